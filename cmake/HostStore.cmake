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
# QUVASK_LIBRARIES names are looked for in <root>/lib first, then left to
# the linker's own path.
#
# Sets QUVASK_STORE_TYPES, the header store_calls.c is built with for this
# store, QUVASK_SHARED, and QUVASK_RUN_PATH_FLAG, the link flag that gives
# the tool a run path to a shared store's directory (checked; empty for a
# static store).

include(${CMAKE_CURRENT_LIST_DIR}/QuvaskHeader.cmake)

set(QUVASK_LIBRARIES "" CACHE STRING
  "Other libraries a static store needs, a list such as socket;nsl (names or paths)")
set(QUVASK_HANDLE_TYPE "" CACHE STRING
  "The store handle's type, what QV_OpenFile returns (only for a C compiler without typeof)")
set(QUVASK_RECORD_TYPE "" CACHE STRING
  "The value record's type, the struct QV_EncodeString returns a pointer to (only for a C compiler without typeof)")
set(QUVASK_STATUS_TYPE "" CACHE STRING
  "The status word's type, that the operations take a pointer to; empty: found from their declarations")
set(QUVASK_PRE_INCLUDES "" CACHE STRING
  "Headers quvask.h needs included before it, besides <sys/types.h> and <stdio.h>: a list such as sys/time.h;netinet/in.h")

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
  RECORD_TYPE "${QUVASK_RECORD_TYPE}" STATUS_TYPE "${QUVASK_STATUS_TYPE}"
  PRE_INCLUDES ${QUVASK_PRE_INCLUDES})
set(_quvask_probe_dir ${QUVASK_PROBE_DIR})

# The other libraries: a name found in <root>/lib is linked by its path
# there; any other name, a path or a flag goes to the linker as it stands.
set(quvask_other_libraries "")
foreach(library IN LISTS QUVASK_LIBRARIES)
  if(library MATCHES "^[A-Za-z0-9_+.-]+$" AND NOT library MATCHES "^-")
    unset(quvask_found CACHE)
    find_library(quvask_found ${library} PATHS ${QUVASK_ROOT}/lib
      NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    if(quvask_found)
      set(library ${quvask_found})
    endif()
    unset(quvask_found CACHE)
  endif()
  list(APPEND quvask_other_libraries ${library})
endforeach()

# _quvask_undefined_symbols(<var> <output>): the symbols a linker's output
# says are undefined: GNU ld and gold ("undefined reference to `x'"), lld
# and tcc ("undefined symbol: x", "undefined symbol 'x'"), macOS ld
# ("\"_x\", referenced from"), and Solaris ld's table (a line "symbol
# ... in file", then one symbol a line).
function(_quvask_undefined_symbols var output)
  string(REPLACE ";" "," output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(symbols "")
  set(table FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES " -o ")
      continue()
    endif()
    if(line MATCHES "(reference to|[Uu]ndefined symbol:?)[ \t]*[`'\"]?([A-Za-z_.$][A-Za-z0-9_.$@]*)")
      list(APPEND symbols ${CMAKE_MATCH_2})
    elseif(line MATCHES "^[ \t]*\"_([A-Za-z_][A-Za-z0-9_]*)\", referenced from")
      list(APPEND symbols ${CMAKE_MATCH_1})
    elseif(line MATCHES "^[ \t]*symbol[ \t]+in file")
      set(table TRUE)
    elseif(table AND line MATCHES "^[ \t]*([A-Za-z_][A-Za-z0-9_.$]*)[ \t]+[^ \t]+[ \t]*$")
      list(APPEND symbols ${CMAKE_MATCH_1})
    else()
      set(table FALSE)
    endif()
  endforeach()
  list(REMOVE_DUPLICATES symbols)
  set(${var} "${symbols}" PARENT_SCOPE)
endfunction()

# The store's calls, linked with the library into a program as the tool
# is (by the C++ compiler).
set(_quvask_dir ${QUVASK_INCLUDE_DIR})
set(_quvask_system ON)
file(READ ${_quvask_tool_dir}/store_calls.c quvask_calls_source)
set(quvask_main ${_quvask_probe_dir}/probe_main.cc)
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
# _quvask_link(<ok-var> <output-var> <name> [LINK_OPTIONS <flag>] [COPY <file>])
macro(_quvask_link ok_var out_var name)
  _quvask_probe(${ok_var} ${out_var} ${name} "${quvask_calls_source}" LINK
    SOURCES ${quvask_main} LIBRARIES ${QUVASK_LIBRARY} ${quvask_other_libraries}
    TYPES ${QUVASK_STORE_TYPES} ${ARGN})
endmacro()

if(QUVASK_LIBRARY MATCHES "\\.a$")
  add_library(quvask STATIC IMPORTED)
  set(QUVASK_SHARED OFF)
else()
  add_library(quvask SHARED IMPORTED)
  set(QUVASK_SHARED ON)
endif()

# For a shared store, the flag that gives the tool, as the C++ compiler
# links it, a run path to the store's directory, so that it finds the store
# in the build tree and installed alike.  CMake's own run path is not
# relied on: it passes the C compiler's run-path flag, which may be empty.
# Taken: the first flag with which the store calls link, and whose program
# (where it is ELF) carries the directory, in DT_RUNPATH or DT_RPATH.  Where
# the first does not link, the store calls are linked without it, to see
# whether they link at all.
set(QUVASK_RUN_PATH_FLAG "")
set(quvask_linked FALSE)
if(QUVASK_SHARED)
  get_filename_component(quvask_dir ${QUVASK_LIBRARY} DIRECTORY)
  set(quvask_program ${_quvask_probe_dir}/run-path-program)
  set(quvask_tried FALSE)
  set(quvask_index 0)
  foreach(flag "-Wl,-rpath,${quvask_dir}" "-Wl,-R,${quvask_dir}" "-R${quvask_dir}")
    math(EXPR quvask_index "${quvask_index} + 1")
    file(REMOVE ${quvask_program})
    _quvask_link(with_flag output run-path-${quvask_index} LINK_OPTIONS ${flag}
      COPY ${quvask_program})
    if(NOT with_flag)
      if(NOT quvask_tried)
        set(quvask_tried TRUE)
        _quvask_link(quvask_linked output link)
        if(NOT quvask_linked)
          break()
        endif()
      endif()
      continue()
    endif()
    set(quvask_linked TRUE)
    if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
      file(READ_ELF ${quvask_program} RPATH rpath RUNPATH runpath CAPTURE_ERROR error)
      string(REPLACE ":" ";" paths "${rpath}:${runpath}")
      if(NOT quvask_dir IN_LIST paths)
        message(STATUS "The C++ compiler links with ${flag}, and the program has no run path to ${quvask_dir}")
        continue()
      endif()
    endif()
    message(STATUS "The tool's run path to the shared store: ${flag}")
    set(QUVASK_RUN_PATH_FLAG ${flag})
    break()
  endforeach()
  if(quvask_linked AND NOT QUVASK_RUN_PATH_FLAG)
    message(FATAL_ERROR "${QUVASK_LIBRARY} is a shared library, and the C++ compiler "
      "(${CMAKE_CXX_COMPILER}) gives no program a run path to ${quvask_dir} with -Wl,-rpath, "
      "-Wl,-R or -R: set the flag that does in CMAKE_EXE_LINKER_FLAGS, or install a static "
      "libquvask.a")
  endif()
else()
  _quvask_link(quvask_linked output link)
endif()

if(NOT quvask_linked)
  _quvask_probe(compiled compile_output store-calls "${quvask_calls_source}"
    TYPES ${QUVASK_STORE_TYPES})
  if(NOT compiled)
    quvask_store_calls_fault(${QUVASK_STORE_TYPES} DIR ${QUVASK_INCLUDE_DIR} SYSTEM
      OUTPUT "${compile_output}" TEXT_MEMBER ${QUVASK_TEXT_MEMBER}
      STATUS "${QUVASK_PROBED_STATUS_TYPE}" NAME store-calls PROBE_DIR ${_quvask_probe_dir})
  endif()

  # The symbol each operation names, whatever renames it (a macro, a
  # pragma, an asm label): what a program making the call, linked without
  # the library, lacks.  An operation whose symbol the linker also lacks
  # with the library is one the library does not define; any other
  # undefined symbol is another library's.  The six calls are linked
  # together first, and each alone only to name an operation.
  _quvask_undefined_symbols(undefined "${output}")
  set(missing "")
  if(undefined)
    set(source "${QUVASK_PROBE_PREAMBLE}int main(void) {\n")
    foreach(op IN LISTS _quvask_operations)
      string(APPEND source "  (void)${op}(${_quvask_arguments_${op}});\n")
    endforeach()
    _quvask_probe(ok all_output symbols "${source}  return 0;\n}\n" LINK)
    _quvask_undefined_symbols(named "${all_output}")
    set(lacking FALSE)
    foreach(symbol IN LISTS named)
      if(symbol IN_LIST undefined)
        set(lacking TRUE)
      endif()
    endforeach()
    if(lacking)
      foreach(op IN LISTS _quvask_operations)
        _quvask_probe(ok op_output symbols-${op} "${QUVASK_PROBE_PREAMBLE}int main(void) {
  (void)${op}(${_quvask_arguments_${op}});\n  return 0;\n}\n" LINK)
        _quvask_undefined_symbols(symbols "${op_output}")
        foreach(symbol IN LISTS symbols)
          if(symbol IN_LIST undefined)
            if(symbol STREQUAL op)
              list(APPEND missing ${op})
            else()
              list(APPEND missing "${op} (as ${symbol})")
            endif()
            break()
          endif()
        endforeach()
      endforeach()
    endif()
  endif()
  if(missing)
    string(REPLACE ";" ", " missing "${missing}")
    message(FATAL_ERROR "${QUVASK_LIBRARY} does not define ${missing}")
  elseif(undefined)
    _quvask_first_line(first_undefined "${output}" "${_quvask_undefined_line}" "")
    message(FATAL_ERROR "${QUVASK_LIBRARY} needs other libraries: ${first_undefined}; "
      "name them with -DQUVASK_LIBRARIES=<libraries> (a list: names such as "
      "\"socket;nsl\", or paths)")
  endif()
  _quvask_fault(error link "${output}")
  message(FATAL_ERROR "${QUVASK_LIBRARY} does not link: ${error}")
endif()

set_target_properties(quvask PROPERTIES
  IMPORTED_LOCATION ${QUVASK_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${QUVASK_INCLUDE_DIR}
  INTERFACE_LINK_LIBRARIES "${quvask_other_libraries}")
message(STATUS "Using the store in ${QUVASK_ROOT}: ${QUVASK_LIBRARY} ${quvask_other_libraries}")
