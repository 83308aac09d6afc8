find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Boost.JSON is linked statically so that the programs carry it with them.
set(Boost_USE_STATIC_LIBS ON)
find_package(Boost 1.81 REQUIRED COMPONENTS json)

pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
find_package(OpenSSL REQUIRED)

if(PLOVANE_TESTS)
  find_package(GTest REQUIRED)
endif()
if(PLOVANE_BENCH)
  find_package(benchmark QUIET)
endif()

# plovane_link_runtime_statically(TARGET): the C++ runtime linked into a program that a browser
# starts per connection, so that start-up does not wait for the dynamic loader to map and
# relocate it (about half of the start-up time here). GNU toolchain outside sanitizer builds.
function(plovane_link_runtime_statically target)
  if(NOT APPLE AND NOT PLOVANE_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# plovane_add_gtest(NAME SOURCES... LIBS ...): one GoogleTest binary, registered with CTest.
function(plovane_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} plovane_test_support GTest::gtest GTest::gtest_main GTest::gmock plovane_warnings)
  target_compile_definitions(${name} PRIVATE PLOVANE_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
