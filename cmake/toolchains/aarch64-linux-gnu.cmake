# Cross build for arm64 (aarch64) Linux with Debian's g++-aarch64-linux-gnu, its programs run by
# qemu-aarch64-static. scripts/install-arm64-deps.sh installs both and unpacks the arm64
# libraries into a sysroot folder; this file looks there:
#   PLOVANE_ARM64_SYSROOT  the folder (cache variable or environment variable; default
#                          build-arm64-sysroot/ in the repository)
# Headers, libraries, CMake package files and pkg-config files are searched in the sysroot and
# in the compiler's own /usr/aarch64-linux-gnu, never in the machine's folders; programs (the
# build's tools) only on the machine. Test programs run through the emulator, which finds the C
# library in /usr/aarch64-linux-gnu and the unpacked shared libraries through LD_LIBRARY_PATH.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT PLOVANE_ARM64_SYSROOT)
  if(DEFINED ENV{PLOVANE_ARM64_SYSROOT})
    set(PLOVANE_ARM64_SYSROOT "$ENV{PLOVANE_ARM64_SYSROOT}")
  else()
    get_filename_component(PLOVANE_ARM64_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../../build-arm64-sysroot" ABSOLUTE)
  endif()
endif()
set(PLOVANE_ARM64_SYSROOT "${PLOVANE_ARM64_SYSROOT}" CACHE PATH "Unpacked arm64 libraries (scripts/install-arm64-deps.sh)")
# try_compile projects see the folder too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PLOVANE_ARM64_SYSROOT)

set(CMAKE_FIND_ROOT_PATH "${PLOVANE_ARM64_SYSROOT}" /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Debian puts arm64 headers of some packages (OpenSSL's configuration) in a folder per processor.
include_directories(SYSTEM "${PLOVANE_ARM64_SYSROOT}/usr/include/aarch64-linux-gnu" "${PLOVANE_ARM64_SYSROOT}/usr/include")
set(_plovane_arm64_libs "${PLOVANE_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu")
# The shared libraries that the unpacked ones need in turn are found at link time here.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${_plovane_arm64_libs}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${_plovane_arm64_libs}")

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${PLOVANE_ARM64_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${_plovane_arm64_libs}/pkgconfig:${PLOVANE_ARM64_SYSROOT}/usr/share/pkgconfig")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /usr/aarch64-linux-gnu -E "LD_LIBRARY_PATH=${_plovane_arm64_libs}")
