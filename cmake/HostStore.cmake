# The print server's own store under QUVASK_ROOT: <root>/include/quvask.h
# and <root>/lib/libquvask (.a, .so, or only a .so.N named by its soname),
# as the imported target `quvask`.  Configuring stops, naming what is
# missing, if the header does not declare the six operations the tool calls
# or the library does not define them.  Whether the types meet the tool's
# needs (a 32-bit status word, a pointer-sized handle, the text member named
# by QUVASK_TEXT_MEMBER) is checked when the tool is compiled.

include(CheckCXXSourceCompiles)

# A fresh look on every configure: QUVASK_ROOT may have changed.
unset(QUVASK_INCLUDE_DIR CACHE)
unset(QUVASK_LIBRARY CACHE)
find_path(QUVASK_INCLUDE_DIR quvask.h PATHS ${QUVASK_ROOT}/include
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_library(QUVASK_LIBRARY quvask PATHS ${QUVASK_ROOT}/lib
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT QUVASK_LIBRARY)
  file(GLOB quvask_versioned ${QUVASK_ROOT}/lib/libquvask.so.*)
  if(quvask_versioned)
    list(GET quvask_versioned 0 quvask_versioned)
    set(QUVASK_LIBRARY ${quvask_versioned} CACHE FILEPATH "" FORCE)
  endif()
endif()
if(NOT QUVASK_INCLUDE_DIR)
  message(FATAL_ERROR "QUVASK_ROOT=${QUVASK_ROOT}: there is no include/quvask.h")
endif()
if(NOT QUVASK_LIBRARY)
  message(FATAL_ERROR "QUVASK_ROOT=${QUVASK_ROOT}: there is no lib/libquvask.a or lib/libquvask.so*")
endif()

set(quvask_operations QV_OpenFile QV_GetValue QV_EncodeString QV_PutValue
  QV_FreeVal QV_CloseFile)
set(CMAKE_REQUIRED_INCLUDES ${QUVASK_INCLUDE_DIR})
set(CMAKE_REQUIRED_QUIET ON)
foreach(op IN LISTS quvask_operations)
  string(CONCAT probe "extern \"C\" {\n#include \"quvask.h\"\n}\n"
    "decltype(&${op}) volatile op = &${op};\n"
    "int main() { return op == nullptr; }\n")
  unset(QUVASK_DECLARES_${op} CACHE)
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)  # compile only
  check_cxx_source_compiles("${probe}" QUVASK_DECLARES_${op})
  unset(CMAKE_TRY_COMPILE_TARGET_TYPE)
  if(NOT QUVASK_DECLARES_${op})
    message(FATAL_ERROR "${QUVASK_INCLUDE_DIR}/quvask.h does not declare ${op}")
  endif()
  set(CMAKE_REQUIRED_LIBRARIES ${QUVASK_LIBRARY})
  unset(QUVASK_DEFINES_${op} CACHE)
  check_cxx_source_compiles("${probe}" QUVASK_DEFINES_${op})
  unset(CMAKE_REQUIRED_LIBRARIES)
  if(NOT QUVASK_DEFINES_${op})
    message(FATAL_ERROR "${QUVASK_LIBRARY} does not define ${op}")
  endif()
endforeach()
unset(CMAKE_REQUIRED_INCLUDES)
unset(CMAKE_REQUIRED_QUIET)

if(QUVASK_LIBRARY MATCHES "\\.a$")
  add_library(quvask STATIC IMPORTED)
  set(QUVASK_SHARED OFF)
else()
  add_library(quvask SHARED IMPORTED)
  set(QUVASK_SHARED ON)
endif()
set_target_properties(quvask PROPERTIES
  IMPORTED_LOCATION ${QUVASK_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${QUVASK_INCLUDE_DIR})
message(STATUS "Using the store in ${QUVASK_ROOT}: ${QUVASK_LIBRARY}")
