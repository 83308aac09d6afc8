# One warning set for everything we compile: programs, tests, benchmarks and fuzz targets.
add_library(plovane_warnings INTERFACE)
target_compile_options(plovane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wcast-align -Wunused -Wconversion -Wsign-conversion
  -Wnull-dereference -Wno-unused-parameter
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual>)

# CI builds treat every warning as an error (the sanitize preset turns this on).
option(PLOVANE_WERROR "Treat warnings as errors" OFF)
if(PLOVANE_WERROR)
  target_compile_options(plovane_warnings INTERFACE -Werror)
endif()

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
