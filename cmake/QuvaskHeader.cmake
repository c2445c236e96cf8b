# The store's header as tools/pdlresctl/store_calls.c sees it: compiled
# with the C compiler, in the C99 mode and with the diagnostics the store
# calls are built with.  Probes only compile (and, in HostStore.cmake,
# link); nothing is run, so cross builds are checked the same way.
#
# quvask_header_calls(<types.h> DIR <dir> TEXT_MEMBER <name> [SYSTEM]
#                     [HANDLE_TYPE <type>] [RECORD_TYPE <type>]
#                     [STATUS_TYPE <type>])
#   checks <dir>/quvask.h: that it compiles as C and declares the six
#   operations; finds how store_calls.c reaches the handle, record and
#   status types, unless they are given; writes <types.h> with what it
#   found.  SYSTEM: the header is included as a system header, as the
#   host's is.  Stops the configure, naming the cause, where the header
#   does not meet the tool's needs.
#
# The cache variables through which a build against the host's store names
# what the compiler cannot find out by itself (HostStore.cmake passes them):
#   QUVASK_HANDLE_TYPE, QUVASK_RECORD_TYPE   for a C compiler without typeof
#   QUVASK_STATUS_TYPE                       to override the probe
# and PDLRESCTL_C_TYPEOF, the C compiler's typeof keyword as found (empty:
# none).
include_guard(GLOBAL)

include(CheckCCompilerFlag)

set(_quvask_tool_dir ${CMAKE_CURRENT_LIST_DIR}/../tools/pdlresctl)
set(_quvask_operations QV_OpenFile QV_GetValue QV_EncodeString QV_PutValue
  QV_FreeVal QV_CloseFile)
# Each operation as the tool calls it (0 stands for every argument).
set(_quvask_arguments_QV_OpenFile "0, 0, 0")
set(_quvask_arguments_QV_GetValue "0, 0, 0, 0, 0")
set(_quvask_arguments_QV_EncodeString "0, 0")
set(_quvask_arguments_QV_PutValue "0, 0, 0, 0, 0")
set(_quvask_arguments_QV_FreeVal "0, 0")
set(_quvask_arguments_QV_CloseFile "0, 0")
# The integer types the status word may be, likeliest first.
set(_quvask_status_candidates "int" "long" "unsigned int" "unsigned long"
  "short" "unsigned short" "long long" "unsigned long long" "signed char"
  "unsigned char")

# Diagnostics that must stop a compile of the store's calls: a pointer of
# the wrong type (signedness included), a call of an undeclared function.
check_c_compiler_flag(-pedantic-errors PDLRESCTL_C_TAKES_PEDANTIC_ERRORS)
set(PDLRESCTL_STORE_C_FLAGS "")
if(PDLRESCTL_C_TAKES_PEDANTIC_ERRORS)
  set(PDLRESCTL_STORE_C_FLAGS -pedantic-errors)
else()
  foreach(flag incompatible-pointer-types pointer-sign implicit-function-declaration)
    string(MAKE_C_IDENTIFIER "PDLRESCTL_C_TAKES_WERROR_${flag}" takes)
    check_c_compiler_flag(-Werror=${flag} ${takes})
    if(${takes})
      list(APPEND PDLRESCTL_STORE_C_FLAGS -Werror=${flag})
    endif()
  endforeach()
endif()

# _quvask_first_error(<var> <output>): the compiler's or linker's first
# error line in a probe's output.
function(_quvask_first_error var output)
  string(REPLACE ";" "," output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  foreach(line IN LISTS lines)
    # "error", but not in flags such as -Werror or -pedantic-errors, nor
    # in the commands the probe ran.
    if(line MATCHES "(^|[^-A-Za-z])[Ee]rror" AND NOT line MATCHES " -o ")
      string(STRIP "${line}" line)
      set(${var} "${line}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${var} "(no error line; the whole output is in CMakeFiles/CMakeError.log)" PARENT_SCOPE)
endfunction()

# _quvask_probe(<ok-var> <output-var> <source> [LINK] [SOURCES <file>...]
#               [LIBRARIES <lib>...] [TYPES <types.h>] [COPY <file>])
# Compiles <source> (C) against quvask.h in _quvask_dir (a system header if
# _quvask_system), with the store calls' diagnostics, and store_types.h
# from TYPES; with LINK, links it, with the other SOURCES, into a program.
# COPY: where to copy what was built.
function(_quvask_probe ok_var out_var source)
  cmake_parse_arguments(PARSE_ARGV 3 arg "LINK" "TYPES;COPY" "SOURCES;LIBRARIES")
  set(dir ${CMAKE_BINARY_DIR}/CMakeFiles/QuvaskProbe)
  file(WRITE ${dir}/probe.c "${source}")
  if(arg_TYPES)
    configure_file(${arg_TYPES} ${dir}/store_types.h COPYONLY)
  endif()
  # The diagnostics and the header's directory, for C alone.
  string(REPLACE ";" " " strict "${PDLRESCTL_STORE_C_FLAGS}")
  set(CMAKE_C_FLAGS "${CMAKE_C_FLAGS} ${strict}")
  set(includes ${dir} ${_quvask_tool_dir})
  if(_quvask_system AND CMAKE_INCLUDE_SYSTEM_FLAG_C)
    set(CMAKE_C_FLAGS "${CMAKE_C_FLAGS} ${CMAKE_INCLUDE_SYSTEM_FLAG_C}\"${_quvask_dir}\"")
  else()
    list(INSERT includes 0 ${_quvask_dir})
  endif()
  if(NOT arg_LINK)
    set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  endif()
  set(copy "")
  if(arg_COPY)
    set(copy COPY_FILE ${arg_COPY})
  endif()
  try_compile(ok ${dir}/build SOURCES ${dir}/probe.c ${arg_SOURCES}
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${includes}"
    LINK_LIBRARIES ${arg_LIBRARIES}
    OUTPUT_VARIABLE output
    C_STANDARD 99 C_EXTENSIONS OFF
    ${copy})
  set(${ok_var} ${ok} PARENT_SCOPE)
  set(${out_var} "${output}" PARENT_SCOPE)
endfunction()

set(_quvask_preamble "#define _POSIX_C_SOURCE 200809L
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include \"quvask.h\"
")

# The six calls with `st` for the status word's address.
set(_quvask_status_calls "")
foreach(op IN LISTS _quvask_operations)
  string(REGEX REPLACE "0$" "st" args "${_quvask_arguments_${op}}")
  string(APPEND _quvask_status_calls "  (void)${op}(${args});\n")
endforeach()

# The C compiler's typeof, if it has one.
if(NOT DEFINED PDLRESCTL_C_TYPEOF)
  set(typeof "")
  foreach(keyword __typeof__ typeof __typeof)
    set(_quvask_dir ${CMAKE_CURRENT_LIST_DIR})  # no quvask.h needed
    _quvask_probe(ok output "int probe_f(void);
${keyword}(probe_f()) probe_int;
${keyword}(*&probe_int) *probe_pointer = &probe_int;
")
    if(ok)
      set(typeof ${keyword})
      break()
    endif()
  endforeach()
  set(PDLRESCTL_C_TYPEOF "${typeof}" CACHE STRING
    "The C compiler's typeof keyword, as found (empty: none)")
  if(typeof)
    message(STATUS "The C compiler's typeof: ${typeof}")
  else()
    message(STATUS "The C compiler has no typeof")
  endif()
endif()

function(quvask_header_calls types_file)
  cmake_parse_arguments(PARSE_ARGV 1 arg "SYSTEM"
    "DIR;TEXT_MEMBER;HANDLE_TYPE;RECORD_TYPE;STATUS_TYPE" "")
  set(_quvask_dir ${arg_DIR})
  set(_quvask_system ${arg_SYSTEM})
  set(header ${arg_DIR}/quvask.h)

  # It compiles as C and declares the six operations: a function by its
  # address, a macro (perhaps for a versioned symbol) by a call.
  set(source "${_quvask_preamble}void probe_declarations(void) {\n")
  foreach(op IN LISTS _quvask_operations)
    string(APPEND source "#ifdef ${op}\n  (void)${op}(${_quvask_arguments_${op}});\n"
      "#else\n  (void)&${op};\n#endif\n")
    set(declares_${op} "${_quvask_preamble}void probe_${op}(void) {\n#ifdef ${op}\n"
      "  (void)${op}(${_quvask_arguments_${op}});\n#else\n  (void)&${op};\n#endif\n}\n")
  endforeach()
  _quvask_probe(ok output "${source}}\n")
  if(NOT ok)
    _quvask_probe(ok output "${_quvask_preamble}int probe_header;\n")
    if(NOT ok)
      _quvask_first_error(error "${output}")
      message(FATAL_ERROR "${header} does not compile as C: ${error}")
    endif()
    foreach(op IN LISTS _quvask_operations)
      _quvask_probe(ok output "${declares_${op}}")
      if(NOT ok)
        _quvask_first_error(error "${output}")
        message(FATAL_ERROR "${header} does not declare ${op} (${error})")
      endif()
    endforeach()
  endif()

  if(NOT arg_TEXT_MEMBER MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "QUVASK_TEXT_MEMBER=${arg_TEXT_MEMBER}: QUVASK_TEXT_MEMBER must name the record's char * text member")
  endif()
  set(types "/* Generated by the configure from ${header}: how store_calls.c
 * reaches the store's types (cmake/QuvaskHeader.cmake). */
#define QUVASK_TEXT_MEMBER ${arg_TEXT_MEMBER}
")

  # The handle and the record: by name if named, else by typeof.
  foreach(what HANDLE RECORD)
    if(arg_${what}_TYPE)
      string(APPEND types "#define QUVASK_${what}_TYPE ${arg_${what}_TYPE}\n")
    elseif(NOT PDLRESCTL_C_TYPEOF)
      message(FATAL_ERROR "The C compiler (${CMAKE_C_COMPILER}) has no typeof, "
        "so the store's types must be named: -DQUVASK_HANDLE_TYPE=<the type QV_OpenFile returns> "
        "-DQUVASK_RECORD_TYPE=<the struct QV_EncodeString returns a pointer to>, as ${header} "
        "writes them (the README says how to read them off it)")
    endif()
  endforeach()
  if(PDLRESCTL_C_TYPEOF)
    string(APPEND types "#define QUVASK_TYPEOF ${PDLRESCTL_C_TYPEOF}\n")
  endif()

  # The status word: the integer type every operation takes a pointer to.
  # Only a header with prototypes says which: a pointer to a struct that no
  # header declares must be refused, or the operations have none.
  _quvask_probe(decoy_taken output "${_quvask_preamble}struct pdlresctl_never;
void probe_status(struct pdlresctl_never *st) {\n${_quvask_status_calls}}\n")
  if(decoy_taken)
    if(arg_STATUS_TYPE)
      set(status "${arg_STATUS_TYPE}")
      message(STATUS "Status word: ${status} (QUVASK_STATUS_TYPE) for ${header}, which declares no prototypes")
    else()
      set(status int32_t)
      message(STATUS "Status word: ${header} declares no prototypes, so the status word "
        "is passed as int32_t, the 32-bit integer the tool's contract fixes; "
        "if the header names another type, set QUVASK_STATUS_TYPE to it")
    endif()
  elseif(arg_STATUS_TYPE)
    set(status "${arg_STATUS_TYPE}")
    _quvask_probe(ok output "${_quvask_preamble}void probe_status(${status} *st) {\n${_quvask_status_calls}}\n")
    if(NOT ok)
      _quvask_first_error(error "${output}")
      message(FATAL_ERROR "QUVASK_STATUS_TYPE=${status}: the operations in ${header} do not take a pointer to it (${error})")
    endif()
    message(STATUS "Status word: ${status} (QUVASK_STATUS_TYPE)")
  else()
    set(status "")
    foreach(candidate IN LISTS _quvask_status_candidates)
      _quvask_probe(ok output "${_quvask_preamble}void probe_status(${candidate} *st) {\n${_quvask_status_calls}}\n")
      if(ok)
        set(status "${candidate}")
        break()
      endif()
    endforeach()
    if(NOT status)
      string(REPLACE ";" ", " tried "${_quvask_status_candidates}")
      message(FATAL_ERROR "${header}: the operations do not all take a pointer to one "
        "integer type for the status word (tried ${tried}); the status word must be a "
        "32-bit integer")
    endif()
    message(STATUS "Status word: ${status}, as the operations in ${header} take it")
  endif()
  string(APPEND types "#define QUVASK_STATUS_TYPE ${status}\n")

  file(WRITE ${types_file}.new "${types}")
  configure_file(${types_file}.new ${types_file} COPYONLY)
  file(REMOVE ${types_file}.new)
  set(QUVASK_PROBED_STATUS_TYPE "${status}" PARENT_SCOPE)
endfunction()

# quvask_store_calls_fault(<types.h> DIR <dir> [SYSTEM] OUTPUT <output>):
# after store_calls.c failed to compile with <types.h>, stops the configure
# naming the broken promise.
function(quvask_store_calls_fault types_file)
  cmake_parse_arguments(PARSE_ARGV 1 arg "SYSTEM" "DIR;OUTPUT;TEXT_MEMBER;STATUS" "")
  set(_quvask_dir ${arg_DIR})
  set(_quvask_system ${arg_SYSTEM})
  set(header ${arg_DIR}/quvask.h)
  set(output "${arg_OUTPUT}")
  # store_calls.c's own checks name themselves.
  if(output MATCHES "the_status_word_must_be_a_32_bit_integer")
    message(FATAL_ERROR "${header}: the status word, ${arg_STATUS}, does not have 32 bits; "
      "the status word must be a 32-bit integer")
  elseif(output MATCHES "the_status_word_must_be_an_integer")
    message(FATAL_ERROR "${header}: the status word, ${arg_STATUS}, is no integer type; "
      "the status word must be a 32-bit integer")
  elseif(output MATCHES "the_store_handle_must_be_pointer_sized")
    message(FATAL_ERROR "${header}: the handle QV_OpenFile returns is not the size of a "
      "pointer; the store handle must be pointer-sized")
  endif()
  set(member ${arg_TEXT_MEMBER})
  set(text_message "QUVASK_TEXT_MEMBER=${member}: QUVASK_TEXT_MEMBER must name the record's "
    "char * text member, its second member (the struct QV_EncodeString returns a pointer to, in ${header})")
  if(output MATCHES "the_text_member_must_not_be_the_records_first")
    message(FATAL_ERROR ${text_message})
  endif()
  _quvask_probe(ok text_output "${_quvask_preamble}#include \"store_types.h\"
#ifdef QUVASK_RECORD_TYPE
typedef QUVASK_RECORD_TYPE probe_record;
#else
typedef QUVASK_TYPEOF(*QV_EncodeString(0, 0)) probe_record;
#endif
char **probe_text(probe_record *record) { return &record->${member}; }
" TYPES ${types_file})
  if(NOT ok)
    _quvask_first_error(error "${text_output}")
    message(FATAL_ERROR ${text_message} " (${error})")
  endif()
  _quvask_first_error(error "${output}")
  message(FATAL_ERROR "The store's calls (tools/pdlresctl/store_calls.c) do not compile against ${header}: ${error}")
endfunction()
