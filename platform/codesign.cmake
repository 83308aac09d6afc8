# Code signing: the trust anchor setting, the developer tool and the tests.
# (Included from platform/CMakeLists.txt, which lists src/codesign*.cpp in plovane_platform.)

# The root certificate that every signature must chain to. It is compiled in and read at
# verification time; nothing at run time (no environment variable) can point elsewhere.
# The default is the throw-away root that tools/test-pki/make-pki.sh writes for tests and the
# demo; a release build sets a root-owned path here.
if(APPLE)
  set(plovane_default_anchor "")  # the system's own code-signing services are used there
else()
  set(plovane_default_anchor "${CMAKE_BINARY_DIR}/test-pki/root.pem")
endif()
set(PLOVANE_TRUST_ANCHOR "${plovane_default_anchor}" CACHE FILEPATH
    "Root certificate (PEM) that code signatures must chain to")
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/codesign.cpp APPEND PROPERTY
             COMPILE_DEFINITIONS "PLOVANE_TRUST_ANCHOR=\"${PLOVANE_TRUST_ANCHOR}\"")

# The throw-away PKI for tests and the demo. Other areas' tests can depend on it with
# FIXTURES_REQUIRED plovane_test_pki, or run PLOVANE_MAKE_PKI themselves (idempotent, locked).
set(PLOVANE_MAKE_PKI "${PROJECT_SOURCE_DIR}/tools/test-pki/make-pki.sh" CACHE INTERNAL
    "Script that makes the throw-away code-signing PKI")
set(PLOVANE_TEST_PKI_DIR "${CMAKE_BINARY_DIR}/test-pki" CACHE INTERNAL
    "Where the tests' throw-away code-signing PKI lives")

# The developer tool (not a deliverable): sign and verify bundles and executables.
add_executable(plovane-codesign ${CMAKE_CURRENT_SOURCE_DIR}/tools/codesign_main.cpp)
target_link_libraries(plovane-codesign PRIVATE plovane_platform plovane_warnings)

if(PLOVANE_TESTS)
  add_test(NAME codesign_test_pki COMMAND bash ${PLOVANE_MAKE_PKI} ${PLOVANE_TEST_PKI_DIR})
  set_tests_properties(codesign_test_pki PROPERTIES FIXTURES_SETUP plovane_test_pki LABELS unit)

  plovane_add_gtest(codesign_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/codesign_requirement_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/codesign_validity_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/codesign_tool_test.cpp
    LIBS plovane_platform
    LABELS unit)
  target_include_directories(codesign_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  # Each test binary also makes the PKI itself (the script is idempotent and locked), so that
  # it runs on its own as well as under ctest.
  target_compile_definitions(codesign_tests PRIVATE
    PLOVANE_MAKE_PKI="${PLOVANE_MAKE_PKI}" PLOVANE_TEST_PKI_DIR="${PLOVANE_TEST_PKI_DIR}")
  add_dependencies(codesign_tests plovane-codesign)
endif()
