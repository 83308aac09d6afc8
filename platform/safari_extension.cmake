# The workspace stand-in (opening application bundles), used by the Safari extension.
if(PLOVANE_TESTS)
  plovane_add_gtest(workspace_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/workspace_test.cpp
    LIBS plovane_platform
    LABELS unit)
endif()
