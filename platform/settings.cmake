# Stand-ins used by the Safari settings module: the main bundle, Launch Services, the main
# dispatch queue and Safari's services. The Safari stand-in reads its state file with Boost.JSON.
target_link_libraries(plovane_platform PUBLIC Boost::json)

if(PLOVANE_TESTS)
  plovane_add_gtest(platform_settings_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/launch_services_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/main_queue_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/safari_services_test.cpp
    LIBS plovane_platform
    LABELS unit)
  # The stand-ins' own rules (desktop entries, the serial queue, Safari's state file variable)
  # are private to platform/; only their tests see them.
  target_include_directories(platform_settings_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
endif()
