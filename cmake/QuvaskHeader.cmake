# The store's header as tools/pdlresctl/store_calls.c sees it: compiled
# with the C compiler, in its C99 mode with the compiler's own extensions
# (no strict ISO mode and no _POSIX_C_SOURCE, which would hide the system's
# types a host header may use), and with the flags the store calls are
# built with.  Probes only compile (and, in HostStore.cmake, link); nothing
# is run, so cross builds are checked the same way.
#
# The questions, in the order they are asked (each one function below):
#   _quvask_c_refuses_mismatches  does the C compiler, with the store calls'
#                                 flags, refuse each mismatch the type probes
#                                 rely on; if not, with which switch that
#                                 makes warnings errors (once per build tree)
#   _quvask_c_typeof              the C compiler's typeof keyword (once)
#   _quvask_header_compiles       quvask.h compiles as C
#   _quvask_header_declares       it declares the six operations
#   _quvask_header_prototypes     it declares them with prototypes
#   _quvask_status_type           the status word's type
#   _quvask_status_width          the status word is an integer of 32 bits
#   _quvask_handle_size           the handle is pointer-sized
#   _quvask_text_member           QUVASK_TEXT_MEMBER is a member after the
#                                 first, a pointer to one-byte characters
#
# quvask_header_calls(<types.h> DIR <dir> TEXT_MEMBER <name> [SYSTEM]
#                     [HANDLE_TYPE <type>] [RECORD_TYPE <type>]
#                     [STATUS_TYPE <type>])
#   asks those questions of <dir>/quvask.h and writes <types.h> with what
#   it found.  SYSTEM: the header is included as a system header, as the
#   host's is.  Stops the configure, naming the cause and the setting to
#   use, where the header does not meet the tool's needs or the compiler
#   cannot tell.
#
# The cache variables through which a build against the host's store names
# what the compiler cannot find out by itself (HostStore.cmake passes them):
#   QUVASK_HANDLE_TYPE, QUVASK_RECORD_TYPE   for a C compiler without typeof
#   QUVASK_STATUS_TYPE                       to override the probe; needed
#                                            where the compiler cannot tell
# and what the configure found of the compiler: PDLRESCTL_C_TYPEOF (empty:
# none), PDLRESCTL_C_REFUSES_MISMATCHES and PDLRESCTL_STORE_C_FLAGS.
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

# _quvask_first_error(<var> <output>): the compiler's or linker's first
# error line in a probe's output.
function(_quvask_first_error var output)
  string(REPLACE ";" "," output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  foreach(line IN LISTS lines)
    # Not make's own summary ("gmake[1]: *** [...] Error 1"), nor the
    # commands the probe ran.
    if(line MATCHES "^[A-Za-z]*make(\\[[0-9]+\\])?: " OR line MATCHES "\\*\\*\\*"
        OR line MATCHES " -o ")
      continue()
    endif()
    # "error" or "fatal", but not in flags such as -Werror; or a file the
    # compiler could not open.
    if(line MATCHES "(^|[^-=A-Za-z])([Ee]rror|[Ff]atal)" OR line MATCHES "[Cc]annot open"
        OR line MATCHES "No such file")
      # Without the caret some compilers put under the source line.
      string(REGEX REPLACE "^[ \t^~]+" "" line "${line}")
      string(STRIP "${line}" line)
      set(${var} "${line}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${var} "(no error line; the whole output is in CMakeFiles/CMakeError.log)" PARENT_SCOPE)
endfunction()

# _quvask_probe(<ok-var> <output-var> <source> [LINK] [SOURCES <file>...]
#               [LIBRARIES <lib>...] [TYPES <types.h>] [COPY <file>]
#               [FLAGS <flag>...] [LINK_OPTIONS <flag>...])
# Compiles <source> (C) against quvask.h in _quvask_dir (a system header if
# _quvask_system), with the store calls' flags (or FLAGS), and store_types.h
# from TYPES; with LINK, links it, with the other SOURCES, into a program.
# COPY: where to copy what was built.
function(_quvask_probe ok_var out_var source)
  cmake_parse_arguments(PARSE_ARGV 3 arg "LINK" "TYPES;COPY"
    "SOURCES;LIBRARIES;FLAGS;LINK_OPTIONS")
  set(dir ${CMAKE_BINARY_DIR}/CMakeFiles/QuvaskProbe)
  file(WRITE ${dir}/probe.c "${source}")
  if(arg_TYPES)
    configure_file(${arg_TYPES} ${dir}/store_types.h COPYONLY)
  endif()
  set(flags ${PDLRESCTL_STORE_C_FLAGS})
  if(DEFINED arg_FLAGS OR "FLAGS" IN_LIST arg_KEYWORDS_MISSING_VALUES)
    set(flags ${arg_FLAGS})
  endif()
  # The flags and the header's directory, for C alone.
  string(REPLACE ";" " " flags "${flags}")
  set(CMAKE_C_FLAGS "${CMAKE_C_FLAGS} ${flags}")
  set(includes ${dir} ${_quvask_tool_dir})
  if(_quvask_system AND CMAKE_INCLUDE_SYSTEM_FLAG_C)
    set(CMAKE_C_FLAGS "${CMAKE_C_FLAGS} ${CMAKE_INCLUDE_SYSTEM_FLAG_C}\"${_quvask_dir}\"")
  elseif(_quvask_dir)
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
    LINK_OPTIONS ${arg_LINK_OPTIONS}
    OUTPUT_VARIABLE output
    C_STANDARD 99 C_EXTENSIONS ON
    ${copy})
  set(${ok_var} ${ok} PARENT_SCOPE)
  set(${out_var} "${output}" PARENT_SCOPE)
endfunction()

# Each mismatch the type probes rely on the compiler to refuse, on its own:
# what it is, and a source that makes it.
set(_quvask_mismatches size sign enum undeclared)
set(_quvask_mismatch_size "a pointer to an integer of another size")
set(_quvask_mismatch_size_source "void probe_f(long long *p);
void probe(void) {\n  int i = 0;\n  probe_f(&i);\n}\n")
set(_quvask_mismatch_sign "a pointer to an integer of another signedness")
set(_quvask_mismatch_sign_source "void probe_f(unsigned int *p);
void probe(void) {\n  int i = 0;\n  probe_f(&i);\n}\n")
# An enum with a negative value is never compatible with unsigned int.
set(_quvask_mismatch_enum "a pointer to an unsigned int for a pointer to a signed enum")
set(_quvask_mismatch_enum_source "enum probe_e { PROBE_NEGATIVE = -1, PROBE_POSITIVE = 1 };
void probe_f(enum probe_e *p);
void probe(void) {\n  unsigned int i = 0;\n  probe_f(&i);\n}\n")
set(_quvask_mismatch_undeclared "a call of an undeclared function")
set(_quvask_mismatch_undeclared_source "void probe(void) {\n  probe_undeclared(0);\n}\n")

# _quvask_c_refuses_mismatches(): the store calls' flags, and whether with
# them the C compiler refuses every mismatch above.  The flags: the
# warnings, and -pedantic-errors (or the -Werror= of each diagnostic) where
# the compiler takes it.  Where that does not refuse them all, the first
# switch that makes warnings errors which the compiler accepts and which
# then does.  Sets PDLRESCTL_STORE_C_FLAGS and
# PDLRESCTL_C_REFUSES_MISMATCHES in the cache.
function(_quvask_c_refuses_mismatches)
  if(DEFINED PDLRESCTL_C_REFUSES_MISMATCHES)
    return()
  endif()
  set(base "")
  foreach(flag -Wall -Wextra)
    string(MAKE_C_IDENTIFIER "PDLRESCTL_C_TAKES${flag}" takes)
    check_c_compiler_flag(${flag} ${takes})
    if(${takes})
      list(APPEND base ${flag})
    endif()
  endforeach()
  check_c_compiler_flag(-pedantic-errors PDLRESCTL_C_TAKES_PEDANTIC_ERRORS)
  if(PDLRESCTL_C_TAKES_PEDANTIC_ERRORS)
    list(APPEND base -pedantic-errors)
  else()
    foreach(flag incompatible-pointer-types pointer-sign implicit-function-declaration)
      string(MAKE_C_IDENTIFIER "PDLRESCTL_C_TAKES_WERROR_${flag}" takes)
      check_c_compiler_flag(-Werror=${flag} ${takes})
      if(${takes})
        list(APPEND base -Werror=${flag})
      endif()
    endforeach()
  endif()

  set(refuses FALSE)
  set(chosen ${base})
  set(most -1)
  foreach(switch "" -Werror -errwarn=%all -errwarn)
    set(flags ${base} ${switch})
    string(REPLACE ";" " " shown "${flags}")
    # Accepted: a clean source compiles with it, and says nothing.
    _quvask_probe(ok output "int probe(void);\nint probe(void) {\n  return 0;\n}\n"
      FLAGS ${flags})
    if(NOT ok OR (NOT switch STREQUAL "" AND output MATCHES "([Uu]nknown|[Uu]nrecognized|[Ii]nvalid|[Ii]llegal|[Ii]gnored) ([a-z]+ )?option"))
      message(STATUS "The C compiler does not take ${switch}")
      continue()
    endif()
    set(refused 0)
    foreach(kind IN LISTS _quvask_mismatches)
      _quvask_probe(ok output "${_quvask_mismatch_${kind}_source}" FLAGS ${flags})
      if(ok)
        message(STATUS "The C compiler (${shown}) refuses ${_quvask_mismatch_${kind}}: no")
      else()
        message(STATUS "The C compiler (${shown}) refuses ${_quvask_mismatch_${kind}}: yes")
        math(EXPR refused "${refused} + 1")
      endif()
    endforeach()
    # Short of all, the store calls are still compiled with the flags that
    # refuse the most.
    if(refused GREATER most)
      set(most ${refused})
      set(chosen ${flags})
    endif()
    list(LENGTH _quvask_mismatches kinds)
    if(refused EQUAL kinds)
      set(refuses TRUE)
      break()
    endif()
  endforeach()
  if(NOT refuses)
    message(STATUS "The C compiler refuses not every mismatch, with any switch tried "
      "(-Werror, -errwarn=%all, -errwarn): it cannot tell the status word's type")
  endif()
  set(PDLRESCTL_STORE_C_FLAGS "${chosen}" CACHE INTERNAL
    "The flags the store calls are compiled with")
  set(PDLRESCTL_C_REFUSES_MISMATCHES ${refuses} CACHE INTERNAL
    "Whether the C compiler, with PDLRESCTL_STORE_C_FLAGS, refuses every mismatch the probes rely on")
endfunction()

set(_quvask_preamble "#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include \"quvask.h\"
")

# The store's types as store_calls.c takes them, from store_types.h.
set(_quvask_types_preamble "${_quvask_preamble}#include \"store_types.h\"
#if defined(QUVASK_HANDLE_TYPE)
typedef QUVASK_HANDLE_TYPE probe_handle;
#else
typedef QUVASK_TYPEOF(QV_OpenFile(0, 0, 0)) probe_handle;
#endif
#if defined(QUVASK_RECORD_TYPE)
typedef QUVASK_RECORD_TYPE probe_record;
#else
typedef QUVASK_TYPEOF(*QV_EncodeString(0, 0)) probe_record;
#endif
")

# The six calls with `st` for the status word's address.
set(_quvask_status_calls "")
foreach(op IN LISTS _quvask_operations)
  string(REGEX REPLACE "0$" "st" args "${_quvask_arguments_${op}}")
  string(APPEND _quvask_status_calls "  (void)${op}(${args});\n")
endforeach()

# _quvask_c_typeof(): the C compiler's typeof, if it has one, as
# PDLRESCTL_C_TYPEOF in the cache.
function(_quvask_c_typeof)
  if(DEFINED PDLRESCTL_C_TYPEOF)
    return()
  endif()
  set(typeof "")
  set(_quvask_dir "")  # no quvask.h needed
  foreach(keyword __typeof__ typeof __typeof)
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
endfunction()

_quvask_c_refuses_mismatches()
_quvask_c_typeof()

# _quvask_header_compiles(): quvask.h compiles as C.
function(_quvask_header_compiles)
  _quvask_probe(ok output "${_quvask_preamble}int probe_header;\n")
  if(NOT ok)
    _quvask_first_error(error "${output}")
    message(FATAL_ERROR "${header} does not compile as C: ${error}")
  endif()
endfunction()

# _quvask_header_declares(): it declares the six operations: a function by
# its address, a macro (perhaps for a versioned symbol) by a call.  Where
# not, asks first whether it compiles at all.
function(_quvask_header_declares)
  set(source "${_quvask_preamble}void probe_declarations(void) {\n")
  foreach(op IN LISTS _quvask_operations)
    string(APPEND source "#ifdef ${op}\n  (void)${op}(${_quvask_arguments_${op}});\n"
      "#else\n  (void)&${op};\n#endif\n")
  endforeach()
  _quvask_probe(ok output "${source}}\n")
  if(ok)
    return()
  endif()
  _quvask_header_compiles()
  foreach(op IN LISTS _quvask_operations)
    string(CONCAT source "${_quvask_preamble}void probe_${op}(void) {\n#ifdef ${op}\n"
      "  (void)${op}(${_quvask_arguments_${op}});\n#else\n  (void)&${op};\n#endif\n}\n")
    _quvask_probe(ok output "${source}")
    if(NOT ok)
      _quvask_first_error(error "${output}")
      message(FATAL_ERROR "${header} does not declare ${op} (${error})")
    endif()
  endforeach()
  _quvask_first_error(error "${output}")
  message(FATAL_ERROR "${header}: the six operations do not compile together (${error})")
endfunction()

# _quvask_header_prototypes(<var>): whether it declares the operations with
# prototypes: a pointer to a struct that no header declares, as the status
# word, is refused, or they have none.  Asked only of a compiler that was
# seen to refuse a mismatch.
function(_quvask_header_prototypes var)
  _quvask_probe(decoy_taken output "${_quvask_preamble}struct pdlresctl_never;
void probe_status(struct pdlresctl_never *st) {\n${_quvask_status_calls}}\n")
  if(decoy_taken)
    set(${var} FALSE PARENT_SCOPE)
  else()
    set(${var} TRUE PARENT_SCOPE)
  endif()
endfunction()

# _quvask_status_type(<var> <given>): the status word's type, the integer
# type every operation takes a pointer to; <given>, QUVASK_STATUS_TYPE,
# wins, checked against the operations where the compiler can.
function(_quvask_status_type var given)
  set(cannot_tell "The C compiler (${CMAKE_C_COMPILER}) cannot tell the status word's "
    "type: even with the switches that make warnings errors, it does not refuse every "
    "mismatch the configure's probes rely on (the lines above say which). Name the type "
    "as ${header} writes it, the type the operations' last parameter points to: "
    "-DQUVASK_STATUS_TYPE=<type>")
  if(NOT PDLRESCTL_C_TYPEOF)
    string(APPEND cannot_tell " (and, for a compiler without typeof, -DQUVASK_HANDLE_TYPE "
      "and -DQUVASK_RECORD_TYPE)")
  endif()
  string(APPEND cannot_tell ". INSTALL.md says how to read them off the header.")
  if(NOT PDLRESCTL_C_REFUSES_MISMATCHES)
    if(NOT given)
      message(FATAL_ERROR ${cannot_tell})
    endif()
    message(STATUS "Status word: ${given} (QUVASK_STATUS_TYPE), which the C compiler "
      "cannot check against ${header}")
    set(${var} "${given}" PARENT_SCOPE)
    return()
  endif()

  _quvask_header_prototypes(prototypes)
  if(NOT prototypes)
    if(given)
      set(status "${given}")
      message(STATUS "Status word: ${status} (QUVASK_STATUS_TYPE) for ${header}, which declares no prototypes")
    else()
      set(status int32_t)
      message(STATUS "Status word: ${header} declares no prototypes, so the status word "
        "is passed as int32_t, the 32-bit integer the tool's contract fixes; "
        "if the header names another type, set QUVASK_STATUS_TYPE to it")
    endif()
  elseif(given)
    set(status "${given}")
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
  set(${var} "${status}" PARENT_SCOPE)
endfunction()

# _quvask_status_width(<status>): the status word is an integer of 32 bits;
# checked by arrays of negative size, which every compiler refuses.
function(_quvask_status_width status)
  _quvask_probe(ok output "${_quvask_preamble}typedef ${status} probe_status;
typedef char probe_integer[sizeof(~(probe_status)0)];\n")
  if(NOT ok)
    message(FATAL_ERROR "${header}: the status word, ${status}, is no integer type; "
      "the status word must be a 32-bit integer")
  endif()
  _quvask_probe(ok output "${_quvask_preamble}typedef ${status} probe_status;
typedef char probe_32_bits[sizeof(probe_status) * CHAR_BIT == 32 ? 1 : -1];\n")
  if(NOT ok)
    message(FATAL_ERROR "${header}: the status word, ${status}, does not have 32 bits; "
      "the status word must be a 32-bit integer")
  endif()
endfunction()

# _quvask_handle_size(<types.h>): the handle QV_OpenFile returns is as wide
# as a pointer.
function(_quvask_handle_size types_file)
  _quvask_probe(ok output "${_quvask_types_preamble}probe_handle probe_h;
probe_record *probe_r;\n" TYPES ${types_file})
  if(NOT ok)
    _quvask_first_error(error "${output}")
    message(FATAL_ERROR "${header}: the store handle and record types do not compile (${error}); "
      "QUVASK_HANDLE_TYPE and QUVASK_RECORD_TYPE must name them as the header writes them")
  endif()
  _quvask_probe(ok output "${_quvask_types_preamble}
typedef char probe_pointer_sized[sizeof(probe_handle) == sizeof(void *) ? 1 : -1];\n"
    TYPES ${types_file})
  if(NOT ok)
    message(FATAL_ERROR "${header}: the handle QV_OpenFile returns is not the size of a "
      "pointer; the store handle must be pointer-sized")
  endif()
endfunction()

# The types a text member may be read as, and others it is named as when it
# is none of them.
set(_quvask_text_types "char *" "unsigned char *" "signed char *" "const char *"
  "const unsigned char *" "const signed char *")
set(_quvask_other_types "int" "unsigned int" "long" "unsigned long" "short"
  "unsigned short" "long long" "unsigned long long" "char" "signed char"
  "unsigned char" "double" "float" "void *" "const void *" "char **" "int *"
  "unsigned int *" "short *" "unsigned short *" "long *" "unsigned long *"
  "wchar_t *")

# _quvask_text_member(<types.h> <member>): the record's text member is a
# member after the first, and a pointer to a one-byte character type
# (char, unsigned char, signed char), which the tool reads through a cast.
# The checks are errors with every compiler: a member the record lacks, an
# array of negative size, ~ on no integer, an assignment to an array.
function(_quvask_text_member types_file member)
  set(named "QUVASK_TEXT_MEMBER=${member}: QUVASK_TEXT_MEMBER must name the record's text "
    "member, its second member, a pointer to char, unsigned char or signed char (in the "
    "struct QV_EncodeString returns a pointer to, in ${header})")
  if(NOT member MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR ${named})
  endif()
  _quvask_probe(ok output "${_quvask_types_preamble}
void probe_member(probe_record *record) {\n  (void)&record->${member};\n}\n"
    TYPES ${types_file})
  if(NOT ok)
    _quvask_first_error(error "${output}")
    message(FATAL_ERROR ${named} "; the record has no member ${member} (${error})")
  endif()
  _quvask_probe(ok output "${_quvask_types_preamble}
typedef char probe_not_first[offsetof(probe_record, ${member}) > 0 ? 1 : -1];\n"
    TYPES ${types_file})
  if(NOT ok)
    message(FATAL_ERROR ${named} "; ${member} is its first member")
  endif()
  _quvask_probe(ok output "${_quvask_types_preamble}
typedef char probe_one_byte[sizeof(*((probe_record *)0)->${member}) == 1 ? 1 : -1];
void probe_text(probe_record *record) {
  (void)~*record->${member};
  record->${member} = 0;
}\n" TYPES ${types_file})
  if(ok)
    return()
  endif()
  # Its type, named where the compiler refuses a mismatch.
  _quvask_first_error(error "${output}")
  set(type "")
  if(PDLRESCTL_C_REFUSES_MISMATCHES)
    foreach(candidate IN LISTS _quvask_other_types)
      _quvask_probe(ok output "${_quvask_types_preamble}
${candidate} *probe_member(probe_record *record) {\n  return &record->${member};\n}\n"
        TYPES ${types_file})
      if(ok)
        set(type "${candidate}")
        break()
      endif()
    endforeach()
  endif()
  if(type)
    message(FATAL_ERROR ${named} "; ${member} is ${type}")
  endif()
  message(FATAL_ERROR ${named} "; ${member} is of another type (${error})")
endfunction()

function(quvask_header_calls types_file)
  cmake_parse_arguments(PARSE_ARGV 1 arg "SYSTEM"
    "DIR;TEXT_MEMBER;HANDLE_TYPE;RECORD_TYPE;STATUS_TYPE" "")
  set(_quvask_dir ${arg_DIR})
  set(_quvask_system ${arg_SYSTEM})
  set(header ${arg_DIR}/quvask.h)

  _quvask_header_declares()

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
        "writes them (INSTALL.md says how to read them off it)")
    endif()
  endforeach()
  if(PDLRESCTL_C_TYPEOF)
    string(APPEND types "#define QUVASK_TYPEOF ${PDLRESCTL_C_TYPEOF}\n")
  endif()

  _quvask_status_type(status "${arg_STATUS_TYPE}")
  string(APPEND types "#define QUVASK_STATUS_TYPE ${status}\n")

  file(WRITE ${types_file}.new "${types}")
  # The status word, the handle and the text member all at once; where they
  # do not hold, each question again on its own, to name the cause.
  set(member ${arg_TEXT_MEMBER})
  if(member MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    _quvask_probe(hold output "${_quvask_types_preamble}typedef ${status} probe_status;
typedef char probe_integer[sizeof(~(probe_status)0)];
typedef char probe_32_bits[sizeof(probe_status) * CHAR_BIT == 32 ? 1 : -1];
typedef char probe_pointer_sized[sizeof(probe_handle) == sizeof(void *) ? 1 : -1];
typedef char probe_not_first[offsetof(probe_record, ${member}) > 0 ? 1 : -1];
typedef char probe_one_byte[sizeof(*((probe_record *)0)->${member}) == 1 ? 1 : -1];
void probe_text(probe_record *record) {
  (void)~*record->${member};
  record->${member} = 0;
}\n" TYPES ${types_file}.new)
  else()
    set(hold FALSE)
  endif()
  if(NOT hold)
    _quvask_status_width("${status}")
    _quvask_handle_size(${types_file}.new)
    _quvask_text_member(${types_file}.new ${member})
    _quvask_first_error(error "${output}")
    message(FATAL_ERROR "${header}: the status word, the handle and the text member "
      "pass each check alone, but not together: ${error}")
  endif()
  configure_file(${types_file}.new ${types_file} COPYONLY)
  file(REMOVE ${types_file}.new)
  set(QUVASK_PROBED_STATUS_TYPE "${status}" PARENT_SCOPE)
endfunction()

# quvask_store_calls_fault(<types.h> DIR <dir> [SYSTEM] OUTPUT <output>):
# after store_calls.c failed to compile with <types.h> (which the questions
# above passed), stops the configure naming the broken promise.
function(quvask_store_calls_fault types_file)
  cmake_parse_arguments(PARSE_ARGV 1 arg "SYSTEM" "DIR;OUTPUT;TEXT_MEMBER;STATUS" "")
  set(header ${arg_DIR}/quvask.h)
  set(output "${arg_OUTPUT}")
  # store_calls.c's own checks name themselves.
  foreach(check the_status_word_must_be_a_32_bit_integer the_status_word_must_be_an_integer
      the_store_handle_must_be_pointer_sized the_text_member_must_not_be_the_records_first
      the_text_member_must_point_to_one_byte_characters)
    if(output MATCHES "${check}")
      string(REPLACE "_" " " promise "${check}")
      message(FATAL_ERROR "${header}: ${promise} (the status word ${arg_STATUS}, "
        "the text member ${arg_TEXT_MEMBER})")
    endif()
  endforeach()
  _quvask_first_error(error "${output}")
  message(FATAL_ERROR "The store's calls (tools/pdlresctl/store_calls.c) do not compile against ${header}: ${error}")
endfunction()
