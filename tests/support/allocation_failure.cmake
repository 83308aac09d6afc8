# plovane_allocation_failure_shim: the preloaded library that makes one allocation of a program
# under test fail (allocation_failure_shim.c). Sanitizer builds bring their own allocator, which
# a preloaded one cannot replace, so there the shim is not built and its tests skip.
if(NOT PLOVANE_SANITIZE AND NOT TARGET plovane_allocation_failure_shim)
  add_library(plovane_allocation_failure_shim SHARED ${CMAKE_CURRENT_LIST_DIR}/allocation_failure_shim.c)
  set_target_properties(plovane_allocation_failure_shim PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endif()

# plovane_use_allocation_failure_shim(TEST_TARGET): tells the test binary where the shim is
# (PLOVANE_ALLOCATION_SHIM, empty when there is none).
function(plovane_use_allocation_failure_shim target)
  if(TARGET plovane_allocation_failure_shim)
    add_dependencies(${target} plovane_allocation_failure_shim)
    target_compile_definitions(${target} PRIVATE PLOVANE_ALLOCATION_SHIM="$<TARGET_FILE:plovane_allocation_failure_shim>")
  else()
    target_compile_definitions(${target} PRIVATE PLOVANE_ALLOCATION_SHIM="")
  endif()
endfunction()
