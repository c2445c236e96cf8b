# The store's header as tools/pdlresctl/store_calls.c sees it: compiled
# with the C compiler, in its C99 mode with the compiler's own extensions
# (no strict ISO mode and no _POSIX_C_SOURCE, which would hide the system's
# types a host header may use), with the flags the store calls are built
# with, and after <sys/types.h>, <stdio.h> and the headers
# QUVASK_PRE_INCLUDES names.  Probes only compile (and, in HostStore.cmake,
# link); nothing is run, so cross builds are checked the same way.  A
# compile probe runs the compiler itself, by the build's own compile rule;
# each probe's source and output are kept under
# CMakeFiles/QuvaskProbe/<what>/<question>.c and .log.
#
# The questions, in the order they are asked (each one function below):
#   _quvask_c_compiler          does the C compiler compile the standard
#                               headers; which flags make it refuse each
#                               mismatch the type probes rely on (targeted
#                               switches first, -Werror and its vendor
#                               spellings only for what they leave); does it
#                               refuse an array of negative size, ~ on a
#                               double, an assignment to an array (asked
#                               again whenever the compiler or its flags
#                               change)
#   _quvask_c_typeof            the C compiler's typeof keyword (likewise)
#   _quvask_header_compiles     quvask.h compiles as C
#   _quvask_header_declares     it declares the six operations
#   _quvask_packed_layout       where it packs its record: the compiler lays
#                               out a packed record packed
#   _quvask_header_prototypes   how the operations take the status word:
#                               typed, without prototypes, or any pointer
#   _quvask_status_type         the status word's type
#   _quvask_status_width        the status word is an integer of 32 bits
#   _quvask_handle_size         the handle is pointer-sized
#   _quvask_text_member         QUVASK_TEXT_MEMBER is a member after the
#                               first, a pointer to one-byte characters
#
# quvask_header_calls(<types.h> DIR <dir> TEXT_MEMBER <name> [SYSTEM]
#                     [HANDLE_TYPE <type>] [RECORD_TYPE <type>]
#                     [STATUS_TYPE <type>] [PRE_INCLUDES <header>...])
#   asks those questions of <dir>/quvask.h and writes <types.h> with what
#   it found, and store_includes.h beside it with the PRE_INCLUDES.
#   SYSTEM: the header is included as a system header, as the host's is.
#   Stops the configure, naming the cause and the setting to use, where the
#   header does not meet the tool's needs or the compiler cannot tell.
#
# The cache variables through which a build against the host's store names
# what the compiler cannot find out by itself (HostStore.cmake passes them):
#   QUVASK_HANDLE_TYPE, QUVASK_RECORD_TYPE   for a C compiler without typeof
#   QUVASK_STATUS_TYPE                       to override the probe; needed
#                                            where the compiler cannot tell
#                                            a size mismatch
#   QUVASK_PRE_INCLUDES                      headers quvask.h needs first
# and what the configure found of the compiler: PDLRESCTL_C_TYPEOF (empty:
# none), PDLRESCTL_STORE_C_FLAGS, PDLRESCTL_C_TELLS_WIDTH (it refuses a
# pointer to an integer of another size) and PDLRESCTL_C_TELLS_SIGNEDNESS
# (and one of another signedness), found for PDLRESCTL_C_CHECKED, a
# signature of the compiler and its flags.
include_guard(GLOBAL)

set(_quvask_tool_dir ${CMAKE_CURRENT_LIST_DIR}/../tools/pdlresctl)
set(_quvask_probe_root ${CMAKE_BINARY_DIR}/CMakeFiles/QuvaskProbe)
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

# The standard headers every probe and store_calls.c include, and what a
# host header may rely on being included before it (POSIX, on every host).
set(_quvask_standard_headers "#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <stdio.h>
")

# What a compiler's or linker's first error line, or its first line about
# an undefined symbol, looks like: "error" or "fatal", but not in flags
# such as -Werror; a file it could not open; pcc's "file, line N: ..."
# that is not a warning; "undefined", but not in flags such as
# -fsanitize=undefined.
set(_quvask_error_line "(^|[^-=A-Za-z])([Ee]rror|[Ff]atal)|[Cc]annot open|No such file|, line [0-9]+: ([^w]|w[^a])")
set(_quvask_undefined_line "(^|[^-=A-Za-z_])([Uu]ndefined|[Uu]nresolved)")

# _quvask_first_line(<var> <output> <pattern> <fallback>): the first line
# of a probe's output that matches <pattern>, without the caret some
# compilers put under the source line; <fallback> where none does.  Not
# make's own summary ("gmake[1]: *** [...] Error 1"), nor the commands the
# probe ran.
function(_quvask_first_line var output pattern fallback)
  string(REPLACE ";" "," output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[A-Za-z]*make(\\[[0-9]+\\])?: " OR line MATCHES "\\*\\*\\*"
        OR line MATCHES " -o ")
      continue()
    endif()
    if(line MATCHES "${pattern}")
      string(REGEX REPLACE "^[ \t^~]+" "" line "${line}")
      string(STRIP "${line}" line)
      set(${var} "${line}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${var} "${fallback}" PARENT_SCOPE)
endfunction()

# _quvask_fault(<var> <name> <output>): the first error line of the probe
# <name>, and the files that keep its source and its output.
function(_quvask_fault var name output)
  set(files "${_quvask_probe_dir}/${name}.c, its output ${_quvask_probe_dir}/${name}.log")
  _quvask_first_line(line "${output}" "${_quvask_error_line}"
    "no error line; the whole output is in ${_quvask_probe_dir}/${name}.log")
  set(${var} "${line} (the probe: ${files})" PARENT_SCOPE)
endfunction()

# _quvask_c_flags(<var>): the flags the build compiles the store calls
# with, before their own: CMAKE_C_FLAGS and the build type's, the C99 mode
# with extensions, position-independent code, the sysroot and target of a
# cross toolchain, and this directory's definitions.
function(_quvask_c_flags var)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  set(flags "${CMAKE_C_FLAGS}")
  if(config)
    string(APPEND flags " ${CMAKE_C_FLAGS_${config}}")
  endif()
  string(APPEND flags " ${CMAKE_C99_EXTENSION_COMPILE_OPTION} ${CMAKE_C_COMPILE_OPTIONS_PIC}")
  if(CMAKE_SYSROOT AND CMAKE_C_COMPILE_OPTIONS_SYSROOT)
    string(APPEND flags " ${CMAKE_C_COMPILE_OPTIONS_SYSROOT}\"${CMAKE_SYSROOT}\"")
  endif()
  if(CMAKE_C_COMPILER_TARGET AND CMAKE_C_COMPILE_OPTIONS_TARGET)
    string(APPEND flags " ${CMAKE_C_COMPILE_OPTIONS_TARGET}${CMAKE_C_COMPILER_TARGET}")
  endif()
  if(CMAKE_C_COMPILER_EXTERNAL_TOOLCHAIN AND CMAKE_C_COMPILE_OPTIONS_EXTERNAL_TOOLCHAIN)
    string(APPEND flags " ${CMAKE_C_COMPILE_OPTIONS_EXTERNAL_TOOLCHAIN}\"${CMAKE_C_COMPILER_EXTERNAL_TOOLCHAIN}\"")
  endif()
  get_directory_property(definitions COMPILE_DEFINITIONS)
  foreach(definition IN LISTS definitions)
    string(APPEND flags " -D${definition}")
  endforeach()
  set(${var} "${flags}" PARENT_SCOPE)
endfunction()

# _quvask_probe(<ok-var> <output-var> <name> <source> [LINK]
#               [SOURCES <file>...] [LIBRARIES <lib>...] [TYPES <types.h>]
#               [COPY <file>] [FLAGS <flag>...] [LINK_OPTIONS <flag>...])
# Compiles <source> (C), kept as <name>.c in _quvask_probe_dir with its
# output in <name>.log, against quvask.h in _quvask_dir (a system header if
# _quvask_system), with the store calls' flags (or FLAGS), and
# store_types.h and store_includes.h from beside TYPES.  Without LINK it
# runs the compiler itself, by the build's compile rule; with LINK it links
# the object, with the other SOURCES, into a program (try_compile).  COPY:
# where to copy that program.
function(_quvask_probe ok_var out_var name source)
  cmake_parse_arguments(PARSE_ARGV 4 arg "LINK" "TYPES;COPY"
    "SOURCES;LIBRARIES;FLAGS;LINK_OPTIONS")
  set(dir ${_quvask_probe_dir})
  file(WRITE ${dir}/${name}.c "${source}")
  if(arg_TYPES)
    get_filename_component(types_dir ${arg_TYPES} DIRECTORY)
    configure_file(${arg_TYPES} ${dir}/store_types.h COPYONLY)
    configure_file(${types_dir}/store_includes.h ${dir}/store_includes.h COPYONLY)
  endif()
  set(flags ${PDLRESCTL_STORE_C_FLAGS})
  if(DEFINED arg_FLAGS OR "FLAGS" IN_LIST arg_KEYWORDS_MISSING_VALUES)
    set(flags ${arg_FLAGS})
  endif()
  string(REPLACE ";" " " flags "${flags}")
  # The probe's directory and the tool's; quvask.h's first, or as a system
  # directory, after them, where it is the host's.
  set(dirs ${dir} ${_quvask_tool_dir})
  set(system_flag "")
  if(_quvask_dir AND _quvask_system AND CMAKE_INCLUDE_SYSTEM_FLAG_C)
    set(system_flag "${CMAKE_INCLUDE_SYSTEM_FLAG_C}\"${_quvask_dir}\"")
  elseif(_quvask_dir)
    list(INSERT dirs 0 ${_quvask_dir})
  endif()

  if(NOT arg_LINK)
    set(includes "")
    foreach(include_dir IN LISTS dirs)
      string(APPEND includes "${CMAKE_INCLUDE_FLAG_C}\"${include_dir}\" ")
    endforeach()
    string(APPEND includes "${system_flag}")
    _quvask_c_flags(build_flags)
    set(command "${CMAKE_C_COMPILE_OBJECT}")
    string(REPLACE "<CMAKE_C_COMPILER>" "\"${CMAKE_C_COMPILER}\" ${CMAKE_C_COMPILER_ARG1}"
      command "${command}")
    string(REPLACE "<DEFINES>" "" command "${command}")
    string(REPLACE "<INCLUDES>" "${includes}" command "${command}")
    string(REPLACE "<FLAGS>" "${build_flags} ${flags}" command "${command}")
    string(REPLACE "<OBJECT>" "\"${dir}/${name}${CMAKE_C_OUTPUT_EXTENSION}\"" command "${command}")
    string(REPLACE "<SOURCE>" "\"${dir}/${name}.c\"" command "${command}")
    string(REGEX REPLACE "<[A-Z_]+>" "" command "${command}")
    separate_arguments(command UNIX_COMMAND "${command}")
    execute_process(COMMAND ${command} WORKING_DIRECTORY ${dir}
      RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(result STREQUAL "0")
      set(ok TRUE)
    else()
      set(ok FALSE)
    endif()
  else()
    # The flags and the system directory, for C alone.
    set(CMAKE_C_FLAGS "${CMAKE_C_FLAGS} ${flags} ${system_flag}")
    set(copy "")
    if(arg_COPY)
      set(copy COPY_FILE ${arg_COPY})
    endif()
    get_directory_property(definitions COMPILE_DEFINITIONS)
    list(TRANSFORM definitions PREPEND -D)
    try_compile(ok ${dir}/build SOURCES ${dir}/${name}.c ${arg_SOURCES}
      CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${dirs}"
      COMPILE_DEFINITIONS ${definitions}
      LINK_LIBRARIES ${arg_LIBRARIES}
      LINK_OPTIONS ${arg_LINK_OPTIONS}
      OUTPUT_VARIABLE output
      C_STANDARD 99 C_EXTENSIONS ON
      ${copy})
  endif()
  file(WRITE ${dir}/${name}.log "${output}")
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
# What the checks of the types are made of, which the compiler must be
# seen to refuse: what it is, a source that makes it, and what relies on
# it.
set(_quvask_proofs negative-array complement-double assign-array)
set(_quvask_proof_negative-array "an array of negative size")
set(_quvask_proof_negative-array_source
  "typedef char probe_negative[sizeof(char) == 2 ? 1 : -1];\n")
string(CONCAT _quvask_proof_negative-array_use "the checks of the status word's "
  "width, the handle's size and the text member, in the configure and in "
  "store_calls.c, are such arrays")
set(_quvask_proof_complement-double "~ applied to a double")
set(_quvask_proof_complement-double_source
  "typedef char probe_complement[sizeof(~(double)0)];\n")
string(CONCAT _quvask_proof_complement-double_use "the checks that the status word "
  "is an integer and that the text member points to characters apply ~ to them")
set(_quvask_proof_assign-array "an assignment to an array")
set(_quvask_proof_assign-array_source "struct probe_record { char text[4]; };
void probe(struct probe_record *record) {\n  record->text = 0;\n}\n")
string(CONCAT _quvask_proof_assign-array_use "the check that the text member is a "
  "pointer, not an array, assigns to it")
# The switches that make exactly those diagnostics errors (GCC, Clang and
# compilers that follow them), and those that make every warning one.
set(_quvask_targeted_switches -Werror=incompatible-pointer-types -Werror=pointer-sign
  -Werror=implicit-function-declaration)
set(_quvask_blanket_switches -Werror -errwarn=%all -errwarn)

# _quvask_c_signature(<var>): what the compiler's verdict depends on: the
# compiler (its path, the file's time, its identity), its flags for this
# build type and this directory's, the C mode and a cross toolchain's
# sysroot and target.
function(_quvask_c_signature var)
  _quvask_c_flags(flags)
  if(EXISTS "${CMAKE_C_COMPILER}")
    file(TIMESTAMP "${CMAKE_C_COMPILER}" stamp)
  endif()
  string(MD5 signature "${CMAKE_C_COMPILER} ${CMAKE_C_COMPILER_ARG1} ${stamp} ${CMAKE_C_COMPILER_ID} ${CMAKE_C_COMPILER_VERSION} ${flags} ${CMAKE_C_COMPILE_OBJECT}")
  set(${var} ${signature} PARENT_SCOPE)
endfunction()

# _quvask_c_accepts(<ok-var> <name> <flag>...): the C compiler takes the
# flags: a clean source compiles with them, with no word of an unknown
# option.  The source includes the standard headers, and calls a function
# declared with a prototype and one declared without, as a host header
# may declare the operations.
function(_quvask_c_accepts ok_var name)
  _quvask_probe(ok output ${name} "${_quvask_standard_headers}int probe_old();
int probe_new(int n);
int probe(void);
int probe(void) {\n  return probe_old(1) + probe_new(1);\n}\n" FLAGS ${ARGN})
  if(ok AND output MATCHES "([Uu]nknown|[Uu]nrecognized|[Uu]nsupported|[Ii]nvalid|[Ii]llegal|[Ii]gnored) ([a-z]+ )?(option|argument)")
    set(ok FALSE)
  endif()
  set(${ok_var} ${ok} PARENT_SCOPE)
  set(${ok_var}_output "${output}" PARENT_SCOPE)
endfunction()

# _quvask_c_refusals(<var> <label> <flag>...): the mismatches the C
# compiler refuses with those flags, each said in a line; the probes are
# named mismatch-<kind>-<label>.
function(_quvask_c_refusals var label)
  string(REPLACE ";" " " shown "${ARGN}")
  set(refused "")
  foreach(kind IN LISTS _quvask_mismatches)
    _quvask_probe(ok output mismatch-${kind}-${label} "${_quvask_mismatch_${kind}_source}"
      FLAGS ${ARGN})
    if(ok)
      message(STATUS "The C compiler (${shown}) refuses ${_quvask_mismatch_${kind}}: no")
    else()
      message(STATUS "The C compiler (${shown}) refuses ${_quvask_mismatch_${kind}}: yes")
      list(APPEND refused ${kind})
    endif()
  endforeach()
  set(${var} "${refused}" PARENT_SCOPE)
endfunction()

# _quvask_c_refused(<why>): the C compiler cannot build the store calls:
# said now and on every configure until the compiler or its flags change.
macro(_quvask_c_refused why)
  set(PDLRESCTL_C_REFUSED "${why}" CACHE INTERNAL "Why the C compiler cannot build the store calls")
  set(PDLRESCTL_C_CHECKED ${signature} CACHE INTERNAL
    "The compiler and flags the verdict and PDLRESCTL_STORE_C_FLAGS were found for")
  message(FATAL_ERROR "${why}")
endmacro()

# _quvask_c_compiler(): the C compiler's verdict, found again whenever the
# compiler or its flags change (PDLRESCTL_C_CHECKED).
# - A source that includes the standard headers must compile, or the
#   configure stops with the compiler's first error.
# - The store calls' flags: the warnings the compiler takes, the targeted
#   switches where they make a mismatch an error, then, for a mismatch
#   none of them refuses, the first of -Werror, -errwarn=%all, -errwarn
#   (Oracle Developer Studio's spellings), over the compiler's own warnings
#   and then over those, that the compiler takes and that then refuses
#   every mismatch; short of that, the flags that refuse the most.
# - Its verdict: it can tell the status word's width where it refuses a
#   pointer to an integer of another size, and its signedness where it also
#   refuses the sign and enum mismatches.
# - Every width, size and layout check relies on an array of negative size
#   being refused, the checks of an integer and of a text pointer on ~ of a
#   double and an assignment to an array being refused: a compiler that
#   compiles one of them stops the configure.
function(_quvask_c_compiler)
  _quvask_c_signature(signature)
  set(_quvask_probe_dir ${_quvask_probe_root}/compiler)
  if(PDLRESCTL_C_CHECKED STREQUAL signature)
    if(PDLRESCTL_C_REFUSED)
      message(FATAL_ERROR "${PDLRESCTL_C_REFUSED}")
    endif()
    return()
  endif()
  set_property(GLOBAL PROPERTY _quvask_c_rechecked TRUE)
  file(REMOVE_RECURSE ${_quvask_probe_dir})
  file(MAKE_DIRECTORY ${_quvask_probe_dir})
  # Found for this signature once found whole, or refused.
  unset(PDLRESCTL_C_CHECKED CACHE)
  set(PDLRESCTL_C_REFUSED "" CACHE INTERNAL "Why the C compiler cannot build the store calls")

  # The warnings, all at once, and where the compiler does not take them
  # together, each it takes.
  set(warnings -Wall -Wextra)
  _quvask_c_accepts(ok accepts-warnings ${warnings})
  if(NOT ok)
    set(taken "")
    foreach(flag IN LISTS warnings)
      _quvask_c_accepts(ok accepts${flag} ${flag})
      if(ok)
        list(APPEND taken ${flag})
      endif()
    endforeach()
    set(warnings ${taken})
    _quvask_c_accepts(ok accepts-nothing)
    if(NOT ok)
      _quvask_fault(error accepts-nothing "${ok_output}")
      string(CONCAT refused "The C compiler (${CMAKE_C_COMPILER}) does not compile a "
        "source that includes only <limits.h>, <stddef.h>, <stdint.h>, <sys/types.h> and "
        "<stdio.h>: ${error}")
      _quvask_c_refused("${refused}")
    endif()
  endif()

  # The targeted switches, kept where they make a mismatch an error that
  # the warnings alone do not.
  list(LENGTH _quvask_mismatches kinds)
  set(kept "")
  set(chosen ${warnings})
  _quvask_c_accepts(ok accepts-targeted ${warnings} ${_quvask_targeted_switches})
  if(ok)
    _quvask_c_refusals(refused targeted ${warnings} ${_quvask_targeted_switches})
    list(LENGTH refused most)
    if(most EQUAL kinds)
      set(chosen ${warnings} ${_quvask_targeted_switches})
    else()
      _quvask_c_refusals(refused_plain warnings ${warnings})
      list(LENGTH refused_plain plain)
      if(plain LESS most)
        set(kept ${_quvask_targeted_switches})
        set(chosen ${warnings} ${kept})
      else()
        set(refused ${refused_plain})
        set(most ${plain})
      endif()
    endif()
  else()
    _quvask_c_refusals(refused warnings ${warnings})
    list(LENGTH refused most)
  endif()

  # For what they leave, a switch that makes warnings errors: over the
  # compiler's own warnings first, then over the warnings it takes (each
  # warning it adds is one more error a host header may draw).
  if(most LESS kinds)
    foreach(switch IN LISTS _quvask_blanket_switches)
      string(REGEX REPLACE "[^A-Za-z0-9]+" "-" name "${switch}")
      string(REGEX REPLACE "^-" "" name "${name}")
      foreach(over own warnings)
        if(over STREQUAL "own")
          set(flags ${kept} ${switch})
        elseif(warnings)
          set(flags ${warnings} ${kept} ${switch})
        else()
          continue()
        endif()
        string(REPLACE ";" " " shown "${flags}")
        _quvask_c_accepts(ok accepts-${name}-${over} ${flags})
        if(NOT ok)
          message(STATUS "The C compiler does not take ${shown}: a clean source does not "
            "compile with it")
          continue()
        endif()
        _quvask_c_refusals(with_switch ${name}-${over} ${flags})
        list(LENGTH with_switch count)
        if(count GREATER most)
          set(most ${count})
          set(refused ${with_switch})
          set(chosen ${flags})
        endif()
        if(most EQUAL kinds)
          break()
        endif()
      endforeach()
      if(most EQUAL kinds)
        break()
      endif()
    endforeach()
  endif()
  set(PDLRESCTL_STORE_C_FLAGS "${chosen}" CACHE INTERNAL
    "The flags the store calls are compiled with")
  set(width FALSE)
  set(signedness FALSE)
  if("size" IN_LIST refused)
    set(width TRUE)
    if("sign" IN_LIST refused AND "enum" IN_LIST refused)
      set(signedness TRUE)
    endif()
  endif()
  set(PDLRESCTL_C_TELLS_WIDTH ${width} CACHE INTERNAL
    "Whether the C compiler, with PDLRESCTL_STORE_C_FLAGS, refuses a pointer to an integer of another size")
  set(PDLRESCTL_C_TELLS_SIGNEDNESS ${signedness} CACHE INTERNAL
    "Whether it also refuses one of another signedness")
  string(REPLACE ";" " " shown "${chosen}")
  if(NOT width)
    message(STATUS "The C compiler (${shown}) refuses no pointer to an integer of another "
      "size, with any switch tried: it cannot tell the status word's type")
  elseif(NOT signedness)
    message(STATUS "The C compiler (${shown}) tells the status word's width, not its "
      "signedness: a 32-bit word of either signedness is reached through the other")
  endif()

  # What the checks here and in store_calls.c are made of, each proven an
  # error before it is relied on.
  foreach(proof IN LISTS _quvask_proofs)
    _quvask_probe(ok output ${proof} "${_quvask_proof_${proof}_source}" FLAGS ${chosen})
    if(ok)
      string(CONCAT refused "The C compiler (${CMAKE_C_COMPILER}) compiles "
        "${_quvask_proof_${proof}} (${_quvask_probe_dir}/${proof}.c) without an error: "
        "${_quvask_proof_${proof}_use}, so with it a store that breaks them would build. "
        "Use another C compiler (CMAKE_C_COMPILER)")
      _quvask_c_refused("${refused}")
    endif()
  endforeach()
  set(PDLRESCTL_C_CHECKED ${signature} CACHE INTERNAL
    "The compiler and flags the verdict and PDLRESCTL_STORE_C_FLAGS were found for")
endfunction()

# _quvask_c_typeof(): the C compiler's typeof, if it has one, as
# PDLRESCTL_C_TYPEOF in the cache; found again when the compiler's verdict
# was.
function(_quvask_c_typeof)
  get_property(rechecked GLOBAL PROPERTY _quvask_c_rechecked)
  if(DEFINED PDLRESCTL_C_TYPEOF AND NOT rechecked)
    return()
  endif()
  set(_quvask_probe_dir ${_quvask_probe_root}/compiler)
  set(typeof "")
  set(_quvask_dir "")  # no quvask.h needed
  foreach(keyword __typeof__ typeof __typeof)
    _quvask_probe(ok output typeof-${keyword} "int probe_f(void);
${keyword}(probe_f()) probe_int;
${keyword}(*&probe_int) *probe_pointer = &probe_int;
")
    if(ok)
      set(typeof ${keyword})
      break()
    endif()
  endforeach()
  set(PDLRESCTL_C_TYPEOF "${typeof}" CACHE STRING
    "The C compiler's typeof keyword, as found (empty: none)" FORCE)
  if(typeof)
    message(STATUS "The C compiler's typeof: ${typeof}")
  else()
    message(STATUS "The C compiler has no typeof")
  endif()
endfunction()

_quvask_c_compiler()
_quvask_c_typeof()

# _quvask_header_compiles(): quvask.h compiles as C.
function(_quvask_header_compiles)
  _quvask_probe(ok output header-compiles "${_quvask_preamble}int probe_header;\n")
  if(NOT ok)
    _quvask_fault(error header-compiles "${output}")
    message(FATAL_ERROR "${header} does not compile as C: ${error}. It is included "
      "after <limits.h>, <stddef.h>, <stdint.h>, <sys/types.h> and <stdio.h>; name any "
      "other header it needs first with -DQUVASK_PRE_INCLUDES=<header>[;<header>...] "
      "(such as sys/time.h)")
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
  _quvask_probe(ok output declares "${source}}\n")
  if(ok)
    return()
  endif()
  _quvask_header_compiles()
  foreach(op IN LISTS _quvask_operations)
    string(CONCAT source "${_quvask_preamble}void probe_${op}(void) {\n#ifdef ${op}\n"
      "  (void)${op}(${_quvask_arguments_${op}});\n#else\n  (void)&${op};\n#endif\n}\n")
    _quvask_probe(ok output declares-${op} "${source}")
    if(NOT ok)
      _quvask_fault(error declares-${op} "${output}")
      message(FATAL_ERROR "${header} does not declare ${op} (${error})")
    endif()
  endforeach()
  _quvask_fault(error declares "${output}")
  message(FATAL_ERROR "${header}: the six operations do not compile together (${error})")
endfunction()

# _quvask_packed_layout(): where quvask.h packs its records (#pragma pack,
# a packed attribute, as its text shows), the C compiler lays out a packed
# record packed, as the store's library was built; else the tool would read
# the text member where the store did not put it.
function(_quvask_packed_layout)
  file(READ ${header} text)
  set(forms "")
  set(source "")
  if(text MATCHES "#[ \t]*pragma[ \t]+pack" OR text MATCHES "_Pragma[ \t]*\\([ \t]*\"[ \t]*pack")
    list(APPEND forms "#pragma pack")
    string(APPEND source "#pragma pack(1)
struct probe_pragma { char c; int i; };
#pragma pack()
typedef char probe_pragma_packed[sizeof(struct probe_pragma) == 1 + sizeof(int) ? 1 : -1];
")
  endif()
  if(text MATCHES "__attribute__[ \t]*\\(\\([^;]*packed")
    list(APPEND forms "the packed attribute")
    string(APPEND source "struct __attribute__((packed)) probe_attribute { char c; int i; };
typedef char probe_attribute_packed[sizeof(struct probe_attribute) == 1 + sizeof(int) ? 1 : -1];
")
  endif()
  if(NOT forms)
    return()
  endif()
  _quvask_probe(ok output packed-layout "${source}")
  string(REPLACE ";" " and " forms "${forms}")
  if(NOT ok)
    _quvask_fault(error packed-layout "${output}")
    message(FATAL_ERROR "The C compiler (${CMAKE_C_COMPILER}) does not lay out a record "
      "packed by ${forms}, which ${header} uses: the tool would read the record's text "
      "member at another offset than the store's library puts it. Use a C compiler that "
      "packs it (CMAKE_C_COMPILER): ${error}")
  endif()
  message(STATUS "The C compiler packs a record by ${forms}, as ${header} does")
endfunction()

# _quvask_header_prototypes(<var>): how the operations take the status
# word.  "typed": a pointer to a struct that no header declares, as the
# status word, is refused.  Where it is taken: "none" where a call with an
# argument too many also compiles (no prototypes), else "any" (the
# parameter takes any pointer: a macro that casts it, void *).  Asked only
# of a compiler that tells a size mismatch.
function(_quvask_header_prototypes var)
  _quvask_probe(decoy_taken output prototypes-decoy "${_quvask_preamble}struct pdlresctl_never;
void probe_status(struct pdlresctl_never *st) {\n${_quvask_status_calls}}\n")
  if(NOT decoy_taken)
    set(${var} typed PARENT_SCOPE)
    return()
  endif()
  set(source "${_quvask_preamble}void probe_argument_too_many(void) {\n")
  foreach(op IN LISTS _quvask_operations)
    string(APPEND source "  (void)${op}(${_quvask_arguments_${op}}, 0);\n")
  endforeach()
  _quvask_probe(too_many output prototypes-arguments "${source}}\n")
  if(too_many)
    set(${var} none PARENT_SCOPE)
  else()
    set(${var} any PARENT_SCOPE)
  endif()
endfunction()

# _quvask_status_type(<var> <given>): the status word's type, the integer
# type every operation takes a pointer to; <given>, QUVASK_STATUS_TYPE,
# wins, checked against the operations where the compiler can.
function(_quvask_status_type var given)
  set(cannot_tell "The C compiler (${CMAKE_C_COMPILER}) cannot tell the status word's "
    "type: even with the switches that make warnings errors, it does not refuse a pointer "
    "to an integer of another size (the lines above say what it refuses). Name the type "
    "as ${header} writes it, the type the operations' last parameter points to: "
    "-DQUVASK_STATUS_TYPE=<type>")
  if(NOT PDLRESCTL_C_TYPEOF)
    string(APPEND cannot_tell " (and, for a compiler without typeof, -DQUVASK_HANDLE_TYPE "
      "and -DQUVASK_RECORD_TYPE)")
  endif()
  string(APPEND cannot_tell ". INSTALL.md says how to read them off the header.")
  if(NOT PDLRESCTL_C_TELLS_WIDTH)
    if(NOT given)
      message(FATAL_ERROR ${cannot_tell})
    endif()
    message(STATUS "Status word: ${given} (QUVASK_STATUS_TYPE), which the C compiler "
      "cannot check against ${header}")
    set(${var} "${given}" PARENT_SCOPE)
    return()
  endif()

  # Where the header does not show it: the contract's 32-bit integer,
  # which store_calls.c checks after every call at run time.
  string(CONCAT contract "the status word is passed as int32_t, the 32-bit integer the "
    "tool's contract fixes, and store_calls.c ends the run with -1 should the store write "
    "more than 32 bits into it; if the header names another type, set QUVASK_STATUS_TYPE to it")
  _quvask_header_prototypes(prototypes)
  if(NOT prototypes STREQUAL "typed")
    if(prototypes STREQUAL "none")
      set(why "${header} declares no prototypes (a call with an argument too many compiles)")
    else()
      string(CONCAT why "its type cannot be seen from ${header}: the operations' status "
        "parameter takes any pointer (a macro that casts it, void *)")
    endif()
    if(given)
      set(status "${given}")
      message(STATUS "Status word: ${status} (QUVASK_STATUS_TYPE); ${why}")
    else()
      set(status int32_t)
      message(STATUS "Status word: ${why}, so ${contract}")
    endif()
  elseif(given)
    set(status "${given}")
    _quvask_probe(ok output status-given "${_quvask_preamble}void probe_status(${status} *st) {\n${_quvask_status_calls}}\n")
    if(NOT ok)
      _quvask_fault(error status-given "${output}")
      message(FATAL_ERROR "QUVASK_STATUS_TYPE=${status}: the operations in ${header} do not take a pointer to it (${error})")
    endif()
    message(STATUS "Status word: ${status} (QUVASK_STATUS_TYPE)")
  else()
    set(status "")
    foreach(candidate IN LISTS _quvask_status_candidates)
      string(MAKE_C_IDENTIFIER "status-${candidate}" name)
      _quvask_probe(ok output ${name} "${_quvask_preamble}void probe_status(${candidate} *st) {\n${_quvask_status_calls}}\n")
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
    if(PDLRESCTL_C_TELLS_SIGNEDNESS)
      message(STATUS "Status word: ${status}, as the operations in ${header} take it")
    else()
      message(STATUS "Status word: ${status}, as wide as the one the operations in "
        "${header} take (the C compiler does not tell signedness; either reaches the word)")
    endif()
  endif()
  set(${var} "${status}" PARENT_SCOPE)
endfunction()

# _quvask_status_width(<status>): the status word is an integer of 32 bits;
# checked by arrays of negative size, which the compiler was seen to refuse.
function(_quvask_status_width status)
  _quvask_probe(ok output status-integer "${_quvask_preamble}typedef ${status} probe_status;
typedef char probe_integer[sizeof(~(probe_status)0)];\n")
  if(NOT ok)
    message(FATAL_ERROR "${header}: the status word, ${status}, is no integer type; "
      "the status word must be a 32-bit integer")
  endif()
  _quvask_probe(ok output status-width "${_quvask_preamble}typedef ${status} probe_status;
typedef char probe_32_bits[sizeof(probe_status) * CHAR_BIT == 32 ? 1 : -1];\n")
  if(NOT ok)
    message(FATAL_ERROR "${header}: the status word, ${status}, does not have 32 bits; "
      "the status word must be a 32-bit integer")
  endif()
endfunction()

# _quvask_handle_size(<types.h>): the handle QV_OpenFile returns is as wide
# as a pointer.
function(_quvask_handle_size types_file)
  _quvask_probe(ok output handle-types "${_quvask_types_preamble}probe_handle probe_h;
probe_record *probe_r;\n" TYPES ${types_file})
  if(NOT ok)
    _quvask_fault(error handle-types "${output}")
    message(FATAL_ERROR "${header}: the store handle and record types do not compile (${error}); "
      "QUVASK_HANDLE_TYPE and QUVASK_RECORD_TYPE must name them as the header writes them")
  endif()
  _quvask_probe(ok output handle-size "${_quvask_types_preamble}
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
# The checks are errors with every compiler the configure accepts: a member
# the record lacks, an array of negative size, ~ on no integer, an
# assignment to an array.
function(_quvask_text_member types_file member)
  set(named "QUVASK_TEXT_MEMBER=${member}: QUVASK_TEXT_MEMBER must name the record's text "
    "member, its second member, a pointer to char, unsigned char or signed char (in the "
    "struct QV_EncodeString returns a pointer to, in ${header})")
  if(NOT member MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR ${named})
  endif()
  _quvask_probe(ok output member-exists "${_quvask_types_preamble}
void probe_member(probe_record *record) {\n  (void)&record->${member};\n}\n"
    TYPES ${types_file})
  if(NOT ok)
    _quvask_fault(error member-exists "${output}")
    message(FATAL_ERROR ${named} "; the record has no member ${member} (${error})")
  endif()
  _quvask_probe(ok output member-not-first "${_quvask_types_preamble}
typedef char probe_not_first[offsetof(probe_record, ${member}) > 0 ? 1 : -1];\n"
    TYPES ${types_file})
  if(NOT ok)
    message(FATAL_ERROR ${named} "; ${member} is its first member")
  endif()
  _quvask_probe(ok output member-text "${_quvask_types_preamble}
typedef char probe_one_byte[sizeof(*((probe_record *)0)->${member}) == 1 ? 1 : -1];
void probe_text(probe_record *record) {
  (void)~*record->${member};
  record->${member} = 0;
}\n" TYPES ${types_file})
  if(ok)
    return()
  endif()
  # Its type, named where the compiler refuses every mismatch (one blind to
  # signedness would take int for unsigned int).
  _quvask_fault(error member-text "${output}")
  set(type "")
  if(PDLRESCTL_C_TELLS_SIGNEDNESS)
    foreach(candidate IN LISTS _quvask_other_types)
      string(MAKE_C_IDENTIFIER "member-${candidate}" name)
      _quvask_probe(ok output ${name} "${_quvask_types_preamble}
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

# _quvask_make_preamble(<var> <header>...): what a probe of quvask.h
# starts with: the standard headers, then <header>... (QUVASK_PRE_INCLUDES:
# a name such as sys/time.h, or written <...> or "..."), then quvask.h.
function(_quvask_make_preamble var)
  set(includes "")
  foreach(name IN LISTS ARGN)
    if(NOT name MATCHES "^([<\"][^<>\" ]+[>\"]|[A-Za-z0-9_./+-]+)$")
      message(FATAL_ERROR "QUVASK_PRE_INCLUDES=${ARGN}: ${name} is no header name; "
        "name headers as sys/time.h;netinet/in.h")
    endif()
    if(NOT name MATCHES "^[<\"]")
      set(name "<${name}>")
    endif()
    string(APPEND includes "#include ${name}\n")
  endforeach()
  set(${var} "${_quvask_standard_headers}${includes}#include \"quvask.h\"\n" PARENT_SCOPE)
  set(${var}_includes "${includes}" PARENT_SCOPE)
endfunction()

# The six calls with `st` for the status word's address.
set(_quvask_status_calls "")
foreach(op IN LISTS _quvask_operations)
  string(REGEX REPLACE "0$" "st" args "${_quvask_arguments_${op}}")
  string(APPEND _quvask_status_calls "  (void)${op}(${args});\n")
endforeach()

function(quvask_header_calls types_file)
  cmake_parse_arguments(PARSE_ARGV 1 arg "SYSTEM"
    "DIR;TEXT_MEMBER;HANDLE_TYPE;RECORD_TYPE;STATUS_TYPE" "PRE_INCLUDES")
  set(_quvask_dir ${arg_DIR})
  set(_quvask_system ${arg_SYSTEM})
  set(header ${arg_DIR}/quvask.h)
  get_filename_component(types_dir ${types_file} DIRECTORY)
  get_filename_component(what ${types_dir} NAME)
  set(_quvask_probe_dir ${_quvask_probe_root}/${what})
  file(REMOVE_RECURSE ${_quvask_probe_dir})
  file(MAKE_DIRECTORY ${_quvask_probe_dir})

  _quvask_make_preamble(_quvask_preamble ${arg_PRE_INCLUDES})
  file(WRITE ${types_dir}/store_includes.h.new "/* Generated by the configure: what
 * ${header} needs included before it, after <sys/types.h> and <stdio.h>
 * (QUVASK_PRE_INCLUDES). */
${_quvask_preamble_includes}")
  configure_file(${types_dir}/store_includes.h.new ${types_dir}/store_includes.h COPYONLY)
  file(REMOVE ${types_dir}/store_includes.h.new)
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

  _quvask_header_declares()
  _quvask_packed_layout()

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
    _quvask_probe(hold output types-hold "${_quvask_types_preamble}typedef ${status} probe_status;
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
    _quvask_fault(error types-hold "${output}")
    message(FATAL_ERROR "${header}: the status word, the handle and the text member "
      "pass each check alone, but not together: ${error}")
  endif()
  configure_file(${types_file}.new ${types_file} COPYONLY)
  file(REMOVE ${types_file}.new)
  set(QUVASK_PROBED_STATUS_TYPE "${status}" PARENT_SCOPE)
  set(QUVASK_PROBE_PREAMBLE "${_quvask_preamble}" PARENT_SCOPE)
  set(QUVASK_PROBE_DIR "${_quvask_probe_dir}" PARENT_SCOPE)
endfunction()

# quvask_store_calls_fault(<types.h> DIR <dir> [SYSTEM] OUTPUT <output>
#                          NAME <probe> PROBE_DIR <dir>
#                          [TEXT_MEMBER <name>] [STATUS <type>]):
# after store_calls.c failed to compile with <types.h> (which the
# questions above passed) in the probe <name> kept in PROBE_DIR, stops the
# configure naming the broken promise.
function(quvask_store_calls_fault types_file)
  cmake_parse_arguments(PARSE_ARGV 1 arg "SYSTEM"
    "DIR;OUTPUT;TEXT_MEMBER;STATUS;NAME;PROBE_DIR" "")
  set(header ${arg_DIR}/quvask.h)
  set(output "${arg_OUTPUT}")
  set(_quvask_probe_dir ${arg_PROBE_DIR})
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
  _quvask_fault(error ${arg_NAME} "${output}")
  message(FATAL_ERROR "The store's calls (tools/pdlresctl/store_calls.c) do not compile against ${header}: ${error}")
endfunction()
