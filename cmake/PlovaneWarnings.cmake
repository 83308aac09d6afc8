add_library(plovane_warnings INTERFACE)
target_compile_options(plovane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wunused -Woverloaded-virtual -Wconversion -Wsign-conversion -Wnull-dereference
  -Wno-unused-parameter)

# Sanitizer builds: set through the preset's PLOVANE_SANITIZE (e.g. "address,undefined").
set(PLOVANE_SANITIZE "" CACHE STRING "Sanitizers to build with")
if(PLOVANE_SANITIZE)
  add_compile_options(-fsanitize=${PLOVANE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${PLOVANE_SANITIZE})
  # Clang 14 cannot emit the function-type check for coroutine frames ("Cannot represent a
  # difference across sections"); every other undefined-behaviour check stays on.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND PLOVANE_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize=function)
  endif()
endif()
