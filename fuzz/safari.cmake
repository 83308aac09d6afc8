# Safari web-extension handler: request construction from arbitrary JSON messages.
plovane_add_fuzzer(fuzz_safari_request ${CMAKE_CURRENT_LIST_DIR}/safari_request.cpp plovane_safari)
