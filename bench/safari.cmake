# Safari web-extension handler: bridge round trip and handler throughput (see run-safari.sh).
add_executable(safari_bench ${CMAKE_CURRENT_LIST_DIR}/safari_bench.cpp)
set_target_properties(safari_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_link_libraries(safari_bench PRIVATE plovane_safari plovane_warnings)
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/safari_bench.cpp APPEND PROPERTY COMPILE_OPTIONS -Wno-null-dereference)
