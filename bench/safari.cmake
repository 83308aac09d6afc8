# Safari web-extension handler: bridge round trip and handler throughput (see run-safari.sh).
add_executable(safari_bench ${CMAKE_CURRENT_LIST_DIR}/safari_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/safari_raw_exchange.c)
target_include_directories(safari_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR})
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/safari_raw_exchange.c PROPERTIES COMPILE_OPTIONS -O2)
set_target_properties(safari_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_link_libraries(safari_bench PRIVATE plovane_safari plovane_warnings)
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/safari_bench.cpp APPEND PROPERTY COMPILE_OPTIONS -Wno-null-dereference)
