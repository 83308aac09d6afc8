find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

if(PLOVANE_LIBCXX)
  # The C++ libraries that Debian ships are built for libstdc++: with libc++ (the macOS C++
  # library) Boost.JSON is compiled from its headers and GoogleTest from its sources.
  find_package(Boost 1.81 REQUIRED)
  add_library(plovane_boost_json STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_json.cpp)
  target_link_libraries(plovane_boost_json PUBLIC Boost::headers)
  add_library(Boost::json ALIAS plovane_boost_json)
else()
  # Boost.JSON is linked statically so that the programs carry it with them.
  set(Boost_USE_STATIC_LIBS ON)
  find_package(Boost 1.81 REQUIRED COMPONENTS json)
endif()

pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
find_package(OpenSSL REQUIRED)

if(PLOVANE_TESTS AND PLOVANE_LIBCXX)
  set(PLOVANE_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources (Debian: googletest)")
  if(NOT EXISTS ${PLOVANE_GTEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "no GoogleTest sources in ${PLOVANE_GTEST_SOURCE}: run scripts/install-deps.sh")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Its own build defines GTest::gtest, GTest::gtest_main and GTest::gmock.
  add_subdirectory(${PLOVANE_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
elseif(PLOVANE_TESTS)
  find_package(GTest REQUIRED)
endif()

# plovane_link_runtime_statically(TARGET): the C++ runtime linked into a program that a browser
# starts per connection, so that start-up does not wait for the dynamic loader to map and
# relocate it (about half of the start-up time here). GNU toolchain outside sanitizer builds.
function(plovane_link_runtime_statically target)
  if(NOT APPLE AND NOT PLOVANE_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# plovane_add_gtest(NAME SOURCES... LIBS ... [TEST_PREFIX P]): one GoogleTest binary, registered
# with CTest (its tests' names after P, where two binaries run the same tests).
function(plovane_add_gtest name)
  cmake_parse_arguments(ARG "" "TEST_PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} plovane_test_support GTest::gtest GTest::gtest_main GTest::gmock plovane_warnings)
  target_compile_definitions(${name} PRIVATE PLOVANE_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${ARG_TEST_PREFIX}" PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
