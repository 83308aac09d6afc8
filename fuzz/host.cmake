# The native messaging host's parsers of outside input: browser frames, extension messages,
# desktop responses (and the descriptor, which shares the response decoder's rules).
plovane_add_fuzzer(fuzz_host_frame ${CMAKE_CURRENT_LIST_DIR}/host_frame.cpp plovane_host plovane_system_calls)
plovane_add_fuzzer(fuzz_host_request ${CMAKE_CURRENT_LIST_DIR}/host_request.cpp plovane_host Boost::json plovane_system_calls)
plovane_add_fuzzer(fuzz_host_response ${CMAKE_CURRENT_LIST_DIR}/host_response.cpp plovane_host plovane_system_calls)
plovane_add_fuzzer(fuzz_host_json_loops ${CMAKE_CURRENT_LIST_DIR}/host_json_loops.cpp plovane_host_json_compare plovane_system_calls)
