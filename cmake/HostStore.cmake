# The print server's own store under QUVASK_ROOT: <root>/include/quvask.h
# and <root>/lib/libquvask (.a, .so, or only a .so.N named by its soname),
# as the imported target `quvask`, with QUVASK_LIBRARIES, the other
# libraries a static store may need.  The configure stops, naming the
# cause, if the header does not compile as C or does not declare the six
# operations, if the store's calls do not compile against it (a status word
# that is no 32-bit integer, a handle that is not pointer-sized,
# QUVASK_TEXT_MEMBER not naming the char * text), or if they do not link
# against the library.  Nothing is run: a cross build is checked alike.
#
# Sets QUVASK_STORE_TYPES, the header store_calls.c is built with for this
# store, and QUVASK_SHARED.

include(${CMAKE_CURRENT_LIST_DIR}/QuvaskHeader.cmake)

set(QUVASK_LIBRARIES "" CACHE STRING
  "Other libraries a static store needs, a list such as socket;nsl (names or paths)")
set(QUVASK_HANDLE_TYPE "" CACHE STRING
  "The store handle's type, what QV_OpenFile returns (only for a C compiler without typeof)")
set(QUVASK_RECORD_TYPE "" CACHE STRING
  "The value record's type, the struct QV_EncodeString returns a pointer to (only for a C compiler without typeof)")
set(QUVASK_STATUS_TYPE "" CACHE STRING
  "The status word's type, that the operations take a pointer to; empty: found from their declarations")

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

set(QUVASK_STORE_TYPES ${PROJECT_BINARY_DIR}/quvask-host/store_types.h)
quvask_header_calls(${QUVASK_STORE_TYPES} DIR ${QUVASK_INCLUDE_DIR}
  TEXT_MEMBER ${QUVASK_TEXT_MEMBER} SYSTEM HANDLE_TYPE "${QUVASK_HANDLE_TYPE}"
  RECORD_TYPE "${QUVASK_RECORD_TYPE}" STATUS_TYPE "${QUVASK_STATUS_TYPE}")

# The store's calls, linked with the library into a program as the tool
# is (by the C++ compiler).
set(_quvask_dir ${QUVASK_INCLUDE_DIR})
set(_quvask_system ON)
file(READ ${_quvask_tool_dir}/store_calls.c quvask_calls_source)
set(quvask_main ${PROJECT_BINARY_DIR}/CMakeFiles/QuvaskProbe/probe_main.cc)
file(WRITE ${quvask_main} "#include \"store_calls.h\"
int main() {
  char none[] = \"\";
  if (!pdl_store_open(none, none)) return 1;
  pdl_record* got = pdl_store_get(none, none);
  if (got != 0) {
    pdl_record* encoded = pdl_store_encode(pdl_record_text(got));
    if (!pdl_store_put(none, none, encoded)) pdl_store_free(encoded);
  }
  return pdl_store_close();
}
")
_quvask_probe(linked output "${quvask_calls_source}" LINK
  SOURCES ${quvask_main} LIBRARIES ${QUVASK_LIBRARY} ${QUVASK_LIBRARIES}
  TYPES ${QUVASK_STORE_TYPES})
if(NOT linked)
  _quvask_probe(compiled compile_output "${quvask_calls_source}"
    TYPES ${QUVASK_STORE_TYPES})
  if(NOT compiled)
    quvask_store_calls_fault(${QUVASK_STORE_TYPES} DIR ${QUVASK_INCLUDE_DIR} SYSTEM
      OUTPUT "${compile_output}" TEXT_MEMBER ${QUVASK_TEXT_MEMBER}
      STATUS "${QUVASK_PROBED_STATUS_TYPE}")
  endif()

  # The symbol each operation names, a macro's versioned one included: the
  # preprocessor's expansion of each call, read from the compiled probe.
  set(source "${_quvask_preamble}#define PROBE_TEXT(x) #x
#define PROBE_EXPANDED(x) PROBE_TEXT(x)
const char probe_symbols[] = \"QUVASK_SYMBOLS\"")
  foreach(op IN LISTS _quvask_operations)
    string(APPEND source "\n  \"|${op}=\" PROBE_EXPANDED(${op}(${_quvask_arguments_${op}}))")
  endforeach()
  _quvask_probe(ok symbols_output "${source};\n"
    COPY ${PROJECT_BINARY_DIR}/CMakeFiles/QuvaskProbe/symbols.a)
  set(symbols "")
  if(ok)
    file(STRINGS ${PROJECT_BINARY_DIR}/CMakeFiles/QuvaskProbe/symbols.a symbols
      REGEX "QUVASK_SYMBOLS")
  endif()

  # Which operations the linker found no symbol for; else the first symbol
  # it missed, which another library must define.
  string(REPLACE ";" "," output_lines "${output}")
  string(REPLACE "\n" ";" output_lines "${output_lines}")
  set(missing "")
  set(first_undefined "")
  foreach(op IN LISTS _quvask_operations)
    set(symbol ${op})
    if(symbols MATCHES "\\|${op}=([A-Za-z_][A-Za-z0-9_]*)")
      set(symbol ${CMAKE_MATCH_1})
    endif()
    foreach(line IN LISTS output_lines)
      # Not in flags such as -fsanitize=undefined, nor in the commands.
      if(NOT first_undefined AND line MATCHES "(^|[^-=A-Za-z_])([Uu]ndefined|[Uu]nresolved)"
          AND NOT line MATCHES " -o ")
        string(STRIP "${line}" first_undefined)
      endif()
      # GNU ld, gold and lld name it after "reference to" or "symbol";
      # Solaris and macOS ld at the start of a line of their table.
      if(line MATCHES "(reference to|symbol:?)[ \t]*[`'\"]?_?${symbol}['\"]?([ \t,]|$)"
          OR line MATCHES "^[ \t]*\"?_?${symbol}\"?([ \t,]|$)")
        if(symbol STREQUAL op)
          list(APPEND missing ${op})
        else()
          list(APPEND missing "${op} (as ${symbol})")
        endif()
        break()
      endif()
    endforeach()
  endforeach()
  if(missing)
    string(REPLACE ";" ", " missing "${missing}")
    message(FATAL_ERROR "${QUVASK_LIBRARY} does not define ${missing}")
  elseif(first_undefined)
    message(FATAL_ERROR "${QUVASK_LIBRARY} needs other libraries: ${first_undefined}; "
      "name them with -DQUVASK_LIBRARIES=<libraries> (a list: names such as "
      "\"socket;nsl\", or paths)")
  endif()
  _quvask_first_error(error "${output}")
  message(FATAL_ERROR "${QUVASK_LIBRARY} does not link: ${error}")
endif()

if(QUVASK_LIBRARY MATCHES "\\.a$")
  add_library(quvask STATIC IMPORTED)
  set(QUVASK_SHARED OFF)
else()
  add_library(quvask SHARED IMPORTED)
  set(QUVASK_SHARED ON)
endif()
set_target_properties(quvask PROPERTIES
  IMPORTED_LOCATION ${QUVASK_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${QUVASK_INCLUDE_DIR}
  INTERFACE_LINK_LIBRARIES "${QUVASK_LIBRARIES}")
message(STATUS "Using the store in ${QUVASK_ROOT}: ${QUVASK_LIBRARY} ${QUVASK_LIBRARIES}")
