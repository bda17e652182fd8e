# One library per folder of src/, with the folders it may use declared.
#
#   corvane_library(<target> DIR <folder under src/> [DEPS <targets>...]
#                   [WIRE <file stems>...] [WIRE_DEPS <targets>...] [RUNTIME])
#
# WIRE splits the folder's pure wire code (codecs, records: no Asio, no I/O;
# the named .cpp/.h stems and every .proto) into <target>_wire, which the fuzz build links on its own; the rest of the
# folder forms <target> and depends on it. RUNTIME marks a folder that needs
# the asynchronous runtime: the fuzz build leaves it out.
#
# corvane_check_layers() then reads every #include "<folder>/..." of every
# library and fails the configure step when a folder reaches one that its
# declared dependencies (followed transitively) do not name.

set_property(GLOBAL PROPERTY CORVANE_LIBRARIES "")

# Unity builds: each library and each test binary compiles its files in
# batches of eight, one compiler run per batch. The files of one target share
# most of their costly code (Asio's coroutine machinery, fmt, GoogleTest, the
# protocol headers), which a batch instantiates and optimises once instead of
# once per file: a full build takes about 40 % less time. Names in a file's
# anonymous namespace are therefore shared with the rest of its batch. An edit
# to one file recompiles its batch; CORVANE_UNITY=OFF compiles file by file.
option(CORVANE_UNITY "Compile each library's and test binary's files in batches" ON)

function(corvane_use_unity target)
  if(NOT CORVANE_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # GCC warns of a type that uses the anonymous namespace outside the main
  # file, as it would be in a header that several files include. In a batch
  # every file is outside the main one, yet its types are still compiled once,
  # into the batch alone.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

function(_corvane_add target)
  cmake_parse_arguments(A "" "" "SOURCES;HEADERS;DEPS" ${ARGN})
  set(_cpp ${A_SOURCES})
  list(FILTER _cpp INCLUDE REGEX "\\.(cpp|proto)$")
  if(_cpp)
    add_library(${target} STATIC ${A_SOURCES} ${A_HEADERS})
    set(_scope PUBLIC)
  else()
    add_library(${target} INTERFACE ${A_HEADERS})
    set(_scope INTERFACE)
  endif()
  target_include_directories(${target} ${_scope} ${CMAKE_SOURCE_DIR}/src
                             ${CMAKE_BINARY_DIR}/proto ${CMAKE_BINARY_DIR}/proto/src)
  target_link_libraries(${target} ${_scope} ${A_DEPS})
  set(_protos ${A_SOURCES})
  list(FILTER _protos INCLUDE REGEX "\\.proto$")
  if(_protos)
    # protobuf_generate of CMake 3.25 writes proto/src/<folder>/<name>.pb.h
    # (relative to the source root); proto/src makes "<folder>/<name>.pb.h" resolve.
    protobuf_generate(TARGET ${target} LANGUAGE cpp IMPORT_DIRS ${CMAKE_SOURCE_DIR}/src
                      PROTOC_OUT_DIR ${CMAKE_BINARY_DIR}/proto)
    get_target_property(_all ${target} SOURCES)
    foreach(_src IN LISTS _all)
      if(_src MATCHES "\\.pb\\.cc$")
        # Generated code: compiled on its own, without our warnings.
        set_source_files_properties(${_src} PROPERTIES COMPILE_OPTIONS "-w" SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
  if(_cpp)
    corvane_use_pch(${target})
    corvane_use_unity(${target})
  endif()
  set(_files ${A_SOURCES} ${A_HEADERS})
  set_property(TARGET ${target} PROPERTY CORVANE_FILES "${_files}")
  set_property(TARGET ${target} PROPERTY CORVANE_DEPS "${A_DEPS}")
  set_property(GLOBAL APPEND PROPERTY CORVANE_LIBRARIES ${target})
endfunction()

function(corvane_library target)
  cmake_parse_arguments(A "RUNTIME" "DIR" "DEPS;WIRE;WIRE_DEPS" ${ARGN})
  if(CORVANE_FUZZ AND A_RUNTIME AND NOT A_WIRE)
    return()
  endif()
  set(_dir ${CMAKE_SOURCE_DIR}/src/${A_DIR})
  file(GLOB _sources CONFIGURE_DEPENDS ${_dir}/*.cpp ${_dir}/*.proto)
  file(GLOB _headers CONFIGURE_DEPENDS ${_dir}/*.h)
  list(FILTER _sources EXCLUDE REGEX ".*/main\\.cpp$")
  if(A_WIRE)
    set(_wire_sources)
    set(_wire_headers)
    file(GLOB _wire_sources CONFIGURE_DEPENDS ${_dir}/*.proto)
    foreach(stem IN LISTS A_WIRE)
      if(EXISTS ${_dir}/${stem}.cpp)
        list(APPEND _wire_sources ${_dir}/${stem}.cpp)
      endif()
      if(EXISTS ${_dir}/${stem}.h)
        list(APPEND _wire_headers ${_dir}/${stem}.h)
      endif()
    endforeach()
    list(REMOVE_ITEM _sources ${_wire_sources})
    if(_wire_headers)
      list(REMOVE_ITEM _headers ${_wire_headers})
    endif()
    _corvane_add(${target}_wire SOURCES ${_wire_sources} HEADERS ${_wire_headers} DEPS ${A_WIRE_DEPS})
    if(CORVANE_FUZZ AND A_RUNTIME)
      return()
    endif()
    list(PREPEND A_DEPS ${target}_wire)
  endif()
  _corvane_add(${target} SOURCES ${_sources} HEADERS ${_headers} DEPS ${A_DEPS})
endfunction()

# The library targets that `target` may use: itself and its declared
# dependencies, followed transitively (outside targets such as fmt::fmt are
# skipped).
function(_corvane_reach target out)
  set(_seen ${target})
  set(_todo ${target})
  while(_todo)
    list(POP_FRONT _todo _t)
    get_property(_deps TARGET ${_t} PROPERTY CORVANE_DEPS)
    foreach(d IN LISTS _deps)
      if(TARGET ${d} AND NOT d IN_LIST _seen)
        get_property(_is_ours TARGET ${d} PROPERTY CORVANE_FILES SET)
        if(_is_ours)
          list(APPEND _seen ${d})
          list(APPEND _todo ${d})
        endif()
      endif()
    endforeach()
  endwhile()
  set(${out} ${_seen} PARENT_SCOPE)
endfunction()

function(corvane_check_layers)
  get_property(_libs GLOBAL PROPERTY CORVANE_LIBRARIES)
  # Which library owns each file of src/.
  foreach(lib IN LISTS _libs)
    get_property(_files TARGET ${lib} PROPERTY CORVANE_FILES)
    foreach(f IN LISTS _files)
      file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR}/src ${f})
      string(REGEX REPLACE "\\.proto$" ".pb.h" _rel ${_rel})
      set(_owner_${_rel} ${lib})
    endforeach()
  endforeach()
  set(_errors)
  foreach(lib IN LISTS _libs)
    _corvane_reach(${lib} _allowed)
    get_property(_files TARGET ${lib} PROPERTY CORVANE_FILES)
    foreach(f IN LISTS _files)
      if(f MATCHES "\\.proto$")
        continue()
      endif()
      file(STRINGS ${f} _incs REGEX "^#include \"[^\"]+\"")
      foreach(inc IN LISTS _incs)
        string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" _name "${inc}")
        if(NOT DEFINED _owner_${_name})
          continue()  # not a file of src/ (or one of a left-out folder)
        endif()
        if(NOT _owner_${_name} IN_LIST _allowed)
          file(RELATIVE_PATH _from ${CMAKE_SOURCE_DIR} ${f})
          list(APPEND _errors "  ${_from} (${lib}) includes ${_name} (${_owner_${_name}})")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(_errors)
    list(JOIN _errors "\n" _text)
    message(FATAL_ERROR "A folder reaches a library it does not declare:\n${_text}")
  endif()
endfunction()
