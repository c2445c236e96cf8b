# Big-endian 64-bit SPARC with strict alignment, built with Debian's cross
# compiler (g++-sparc64-linux-gnu) and run here by user-mode emulation
# (qemu-user), which raises SIGBUS on a misaligned load as the hardware
# does.  GoogleTest is built for the target from /usr/src/googletest.
#   cmake -S . -B build-sparc64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/sparc64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR sparc64)
set(CMAKE_C_COMPILER sparc64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER sparc64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/sparc64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-sparc64 -L /usr/sparc64-linux-gnu)
