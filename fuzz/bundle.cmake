# Info.plist, which whoever placed a bundle wrote.
plovane_add_fuzzer(fuzz_bundle_info_plist ${CMAKE_CURRENT_SOURCE_DIR}/bundle_info_plist.cpp plovane_platform)
target_include_directories(fuzz_bundle_info_plist PRIVATE ${PROJECT_SOURCE_DIR}/platform/src)
