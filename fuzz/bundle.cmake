# Info.plist, which whoever placed a bundle wrote.
plovane_add_fuzzer(fuzz_bundle_info_plist ${CMAKE_CURRENT_SOURCE_DIR}/bundle_info_plist.cpp plovane_platform)
target_include_directories(fuzz_bundle_info_plist PRIVATE ${PROJECT_SOURCE_DIR}/platform/src)
# The library is built without coverage; the code under test gets it here, so that the fuzzer
# is guided through the shape check and the parser's use of it.
set_source_files_properties(${PROJECT_SOURCE_DIR}/platform/src/plist_nesting.cpp
                            ${PROJECT_SOURCE_DIR}/platform/src/bundle.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/platform
  PROPERTIES COMPILE_OPTIONS -fsanitize=fuzzer-no-link)
