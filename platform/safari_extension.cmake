# The stand-ins that the Safari extension runs on: the extension runtime (request lines in,
# completion lines out) and the workspace (opening application bundles).

# The pool and scheduler templates of the asynchronous runtime trip this flow-based check inside
# the library's own headers; ours is still checked by every other warning. Set per source so
# that it comes after the shared warning flags.
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/src/extension_runtime_lines.cpp
             APPEND PROPERTY COMPILE_OPTIONS -Wno-null-dereference)

if(PLOVANE_TESTS)
  plovane_add_gtest(workspace_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/workspace_test.cpp
    LIBS plovane_platform
    LABELS unit)
  target_include_directories(workspace_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)

  plovane_add_gtest(extension_runtime_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/extension_runtime_test.cpp
    LIBS plovane_platform
    LABELS unit)
  target_include_directories(extension_runtime_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
  set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/tests/extension_runtime_test.cpp
               APPEND PROPERTY COMPILE_OPTIONS -Wno-null-dereference)
endif()
