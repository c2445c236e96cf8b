# 32-bit x86 (-m32), built with Debian's i686 cross compiler
# (g++-i686-linux-gnu, which unlike g++-multilib can stand beside the SPARC
# cross compiler) and run here by user-mode emulation (qemu-user), since
# this machine's kernel runs no 32-bit binary.  The binaries run on the
# system's own 32-bit libraries (libc6-i386, lib32stdc++6): under
# qemu-i386 7.2 a forked child of the cross packages' C library hangs.
# GoogleTest is built for the target from /usr/src/googletest.
#   cmake -S . -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386)
