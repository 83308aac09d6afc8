# The code-requirement compiler.
plovane_add_fuzzer(fuzz_codesign_requirement ${CMAKE_CURRENT_SOURCE_DIR}/codesign_requirement_fuzz.cpp
  plovane_platform)
target_include_directories(fuzz_codesign_requirement PRIVATE ${PROJECT_SOURCE_DIR}/platform/src)
