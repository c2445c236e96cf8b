# The CMake front end of hostbuild/probe.sh, the one place where the
# compilers, the store's header and its library are checked (the shell
# ./configure runs it too).  The script is run with CMake's own compilers
# and the flags the build gives store_calls.c (CMAKE_C_FLAGS and the build
# type's, the C standard's switch unless the flags name a -std= of their
# own, a toolchain's sysroot, target and external toolchain; no definition
# of the project's own: the store's header is compiled as the store was,
# with what the C flags give and nothing else), a cross build's emulator
# (CMAKE_CROSSCOMPILING_EMULATOR), through which it runs what it builds,
# its messages spelled as the cache variables, and its results read back:
#
# pdlresctl_probe_store(<what> [ROOT <root> | HEADER <dir>]
#                       TEXT_MEMBER <name> [HARDENING]
#                       [FALLBACK_NAMES <handle> <record> <status>])
#   writes ${CMAKE_CURRENT_BINARY_DIR}/<what>/store_types.h and
#   store_includes.h, and sets in the caller PDLRESCTL_<what>_<result> for
#   each line of probe.results (store_cflags, library, libs, shared,
#   run_path_flag, hardening_flags, include_dir, status_type, ...).  Each
#   probe's source and output are kept under
#   ${CMAKE_BINARY_DIR}/CMakeFiles/QuvaskProbe/<what>/, with probes.log;
#   the C compiler's verdict in CMakeFiles/QuvaskProbe/compiler.cache,
#   found again whenever the compiler (its bytes) or its flags change.
#   ROOT takes QUVASK_LIBRARIES, QUVASK_PRE_INCLUDES, QUVASK_STATUS_TYPE,
#   QUVASK_HANDLE_TYPE and QUVASK_RECORD_TYPE from the cache; a
#   PDLRESCTL_C_TYPEOF given (empty: none) stands for the compiler's typeof.
include_guard(GLOBAL)

set(_pdlresctl_probe_script ${CMAKE_CURRENT_LIST_DIR}/../hostbuild/probe.sh)
set(_pdlresctl_probe_helpers ${CMAKE_CURRENT_LIST_DIR}/../hostbuild/helpers.sh)
set(_pdlresctl_tool_dir ${CMAKE_CURRENT_LIST_DIR}/../tools/pdlresctl)

# The build type's C flags for the store calls: CMake's own for the type
# (CMAKE_C_FLAGS_<CONFIG> as CMake sets it) without its -DNDEBUG, a
# definition the store was not built with; flags the administrator gives
# there, as given.  tools/pdlresctl compiles the store calls with them.
string(TOUPPER "${CMAKE_BUILD_TYPE}" _pdlresctl_config)
set(PDLRESCTL_STORE_C_CONFIG_FLAGS "")
if(_pdlresctl_config)
  set(PDLRESCTL_STORE_C_CONFIG_FLAGS "${CMAKE_C_FLAGS_${_pdlresctl_config}}")
  string(STRIP "${CMAKE_C_FLAGS_${_pdlresctl_config}_INIT}" _pdlresctl_init)
  if(PDLRESCTL_STORE_C_CONFIG_FLAGS STREQUAL _pdlresctl_init)
    string(REGEX REPLACE "(^| )[-/]DNDEBUG( |$)" " " PDLRESCTL_STORE_C_CONFIG_FLAGS
      "${PDLRESCTL_STORE_C_CONFIG_FLAGS}")
    string(STRIP "${PDLRESCTL_STORE_C_CONFIG_FLAGS}" PDLRESCTL_STORE_C_CONFIG_FLAGS)
  endif()
endif()
# Whether the C flags name a C mode of their own: then the build's does
# not override it, and the probes judge that one.
set(_pdlresctl_user_c_flags "${CMAKE_C_FLAGS} ${PDLRESCTL_STORE_C_CONFIG_FLAGS}")
if(_pdlresctl_user_c_flags MATCHES "(^| )-std=")
  set(PDLRESCTL_C_FLAGS_NAME_STD ON)
else()
  set(PDLRESCTL_C_FLAGS_NAME_STD OFF)
endif()

# _pdlresctl_toolchain_flags(<var> <lang>): appends to <var> the switches
# CMake gives the <lang> compiler for the toolchain's sysroot, target and
# external toolchain.
function(_pdlresctl_toolchain_flags var lang)
  set(flags "${${var}}")
  if(CMAKE_SYSROOT AND CMAKE_${lang}_COMPILE_OPTIONS_SYSROOT)
    string(APPEND flags " ${CMAKE_${lang}_COMPILE_OPTIONS_SYSROOT}${CMAKE_SYSROOT}")
  endif()
  if(CMAKE_${lang}_COMPILER_TARGET AND CMAKE_${lang}_COMPILE_OPTIONS_TARGET)
    string(APPEND flags " ${CMAKE_${lang}_COMPILE_OPTIONS_TARGET}${CMAKE_${lang}_COMPILER_TARGET}")
  endif()
  if(CMAKE_${lang}_COMPILER_EXTERNAL_TOOLCHAIN AND CMAKE_${lang}_COMPILE_OPTIONS_EXTERNAL_TOOLCHAIN)
    string(APPEND flags " ${CMAKE_${lang}_COMPILE_OPTIONS_EXTERNAL_TOOLCHAIN}${CMAKE_${lang}_COMPILER_EXTERNAL_TOOLCHAIN}")
  endif()
  set(${var} "${flags}" PARENT_SCOPE)
endfunction()

# _pdlresctl_c_flags(<var>): the flags the build compiles the store calls
# with, before their own.
function(_pdlresctl_c_flags var)
  set(flags "${_pdlresctl_user_c_flags}")
  if(NOT PDLRESCTL_C_FLAGS_NAME_STD)
    string(APPEND flags " ${CMAKE_C99_EXTENSION_COMPILE_OPTION}")
  endif()
  _pdlresctl_toolchain_flags(flags C)
  set(${var} "${flags}" PARENT_SCOPE)
endfunction()

# _pdlresctl_link_flags(<cxx_var> <ld_var>): the C++ compiler's flags as
# it links the tool, and the link flags.
function(_pdlresctl_link_flags cxx_var ld_var)
  set(flags "${CMAKE_CXX_FLAGS}")
  set(ld "${CMAKE_EXE_LINKER_FLAGS}")
  if(_pdlresctl_config)
    string(APPEND flags " ${CMAKE_CXX_FLAGS_${_pdlresctl_config}}")
    string(APPEND ld " ${CMAKE_EXE_LINKER_FLAGS_${_pdlresctl_config}}")
  endif()
  _pdlresctl_toolchain_flags(flags CXX)
  set(${cxx_var} "${flags}" PARENT_SCOPE)
  set(${ld_var} "${ld}" PARENT_SCOPE)
endfunction()

function(pdlresctl_probe_store what)
  cmake_parse_arguments(PARSE_ARGV 1 arg "HARDENING" "ROOT;HEADER;TEXT_MEMBER"
    "FALLBACK_NAMES")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${what})
  set(probes ${CMAKE_BINARY_DIR}/CMakeFiles/QuvaskProbe/${what})
  file(REMOVE_RECURSE ${probes})
  _pdlresctl_c_flags(cflags)
  _pdlresctl_link_flags(cxxflags ldflags)
  set(args front=cmake tool=${_pdlresctl_tool_dir} out=${out} probes=${probes} log=${probes}/probes.log
    cache=${CMAKE_BINARY_DIR}/CMakeFiles/QuvaskProbe/compiler.cache
    "cc=${CMAKE_C_COMPILER} ${CMAKE_C_COMPILER_ARG1}" "cflags=${cflags}"
    "cxx=${CMAKE_CXX_COMPILER} ${CMAKE_CXX_COMPILER_ARG1}" "cxxflags=${cxxflags}"
    "ldflags=${ldflags}" "text_member=${arg_TEXT_MEMBER}")
  if(NOT PDLRESCTL_C_FLAGS_NAME_STD)
    list(APPEND args "build_c_mode=${CMAKE_C99_EXTENSION_COMPILE_OPTION}")
  endif()
  if(CMAKE_NM)
    list(APPEND args nm=${CMAKE_NM})
  endif()
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
    list(APPEND args "emulator=${emulator}")
  endif()
  if(arg_ROOT)
    # The host's header, included as the imported target's directories are:
    # as a system directory.
    set(system_flag "${CMAKE_INCLUDE_SYSTEM_FLAG_C}")
    if(NOT system_flag)
      set(system_flag "${CMAKE_INCLUDE_FLAG_C}")
    endif()
    string(REPLACE ";" " " libs "${QUVASK_LIBRARIES}")
    string(REPLACE ";" " " pre "${QUVASK_PRE_INCLUDES}")
    list(APPEND args root=${arg_ROOT} "include_flag=${system_flag}" "libs=${libs}"
      "pre_includes=${pre}" "status_type=${QUVASK_STATUS_TYPE}"
      "handle_type=${QUVASK_HANDLE_TYPE}" "record_type=${QUVASK_RECORD_TYPE}")
  else()
    list(APPEND args header=${arg_HEADER} "include_flag=${CMAKE_INCLUDE_FLAG_C}")
  endif()
  if(DEFINED PDLRESCTL_C_TYPEOF)
    list(APPEND args "typeof=${PDLRESCTL_C_TYPEOF}")
  endif()
  if(arg_HARDENING)
    list(APPEND args hardening=yes)
  endif()
  if(arg_FALLBACK_NAMES)
    list(GET arg_FALLBACK_NAMES 0 handle)
    list(GET arg_FALLBACK_NAMES 1 record)
    list(GET arg_FALLBACK_NAMES 2 status)
    list(APPEND args fallback_handle_type=${handle} fallback_record_type=${record}
      fallback_status_type=${status})
  endif()
  execute_process(COMMAND sh ${_pdlresctl_probe_script} ${args}
    RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    string(STRIP "${error}" error)
    message(FATAL_ERROR "${error}")
  endif()
  file(STRINGS ${out}/probe.results lines)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([a-z_]+)=(.*)$")
      set(PDLRESCTL_${what}_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}" PARENT_SCOPE)
    endif()
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_pdlresctl_probe_script}
    ${_pdlresctl_probe_helpers})
endfunction()

# pdlresctl_host_store(): the print server's own store under QUVASK_ROOT
# as the imported target `quvask`, checked; sets QUVASK_STORE_TYPES,
# QUVASK_SHARED, QUVASK_RUN_PATH_FLAG (a list: the run path and, where the
# linker needs it for a DT_RPATH, --disable-new-dtags) and
# PDLRESCTL_HARDENING_FLAGS.
macro(pdlresctl_host_store)
  pdlresctl_probe_store(quvask-host ROOT ${QUVASK_ROOT} TEXT_MEMBER "${QUVASK_TEXT_MEMBER}"
    HARDENING)
  set(QUVASK_STORE_TYPES ${CMAKE_CURRENT_BINARY_DIR}/quvask-host/store_types.h)
  if(PDLRESCTL_quvask-host_shared STREQUAL "yes")
    add_library(quvask SHARED IMPORTED)
    set(QUVASK_SHARED ON)
  else()
    add_library(quvask STATIC IMPORTED)
    set(QUVASK_SHARED OFF)
  endif()
  separate_arguments(_pdlresctl_libs UNIX_COMMAND "${PDLRESCTL_quvask-host_libs}")
  set_target_properties(quvask PROPERTIES
    IMPORTED_LOCATION ${PDLRESCTL_quvask-host_library}
    INTERFACE_INCLUDE_DIRECTORIES ${PDLRESCTL_quvask-host_include_dir}
    INTERFACE_LINK_LIBRARIES "${_pdlresctl_libs}")
  separate_arguments(QUVASK_RUN_PATH_FLAG UNIX_COMMAND "${PDLRESCTL_quvask-host_run_path_flag}")
  separate_arguments(PDLRESCTL_HARDENING_FLAGS UNIX_COMMAND
    "${PDLRESCTL_quvask-host_hardening_flags}")
  set(PDLRESCTL_STORE_C_FLAGS_LIST "${PDLRESCTL_quvask-host_c_mode}
    ${PDLRESCTL_quvask-host_pic_flag} ${PDLRESCTL_quvask-host_store_cflags}")
endmacro()
