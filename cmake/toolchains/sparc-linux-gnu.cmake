# 32-bit SPARC, the print server host's likely ABI (big-endian, strict
# alignment, 32-bit), built with Debian's SPARC cross compiler
# (g++-sparc64-linux-gnu) and -m32 on its 32-bit libraries
# (libc6-dev-sparc-sparc64-cross, lib32stdc++-12-dev-sparc64-cross,
# lib32gcc-12-dev-sparc64-cross), and run here by user-mode emulation
# (qemu-sparc32plus).  The emulator's library prefix is a folder in the
# build tree whose lib is the compiler's 32-bit library folder and whose
# etc/ld.so.cache is empty: given /usr/sparc64-linux-gnu instead, the
# loader /lib/ld-linux.so.2 is not found there and the emulator takes this
# machine's i386 one.  Nothing machine-wide is set.  GoogleTest is built for
# the target from /usr/src/googletest.
#   cmake -S . -B build-sparc -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/sparc-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR sparc)
set(CMAKE_C_COMPILER sparc64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER sparc64-linux-gnu-g++)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_FIND_ROOT_PATH /usr/sparc64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The emulator's library prefix, made once per build tree (a compile check
# runs nothing and needs none).
get_property(in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT in_try_compile)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -m32 -print-file-name=libc.so.6
    OUTPUT_VARIABLE sparc32_libc OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(sparc32_lib ${sparc32_libc} DIRECTORY)
  get_filename_component(sparc32_lib ${sparc32_lib} REALPATH)
  if(NOT EXISTS ${sparc32_lib}/ld-linux.so.2)
    message(FATAL_ERROR "no 32-bit SPARC loader in ${sparc32_lib}: install libc6-dev-sparc-sparc64-cross")
  endif()
  set(sparc32_root ${CMAKE_BINARY_DIR}/sparc32-root)
  file(REMOVE ${sparc32_root}/lib)
  file(MAKE_DIRECTORY ${sparc32_root}/etc)
  file(CREATE_LINK ${sparc32_lib} ${sparc32_root}/lib SYMBOLIC)
  file(WRITE ${sparc32_root}/etc/ld.so.cache "")
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-sparc32plus -L ${sparc32_root})
endif()
