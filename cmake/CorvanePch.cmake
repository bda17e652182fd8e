# Precompiled headers. Most of a file's compile time that is not its own code
# goes into the standard library, fmt and Asio's coroutine machinery, and in
# the tests GoogleTest: each is parsed once per build here and reused by every
# library (corvane_pch) and every test binary (corvane_test_pch) instead of
# once per file.
#
# A precompiled header is only used where the macros its headers read are
# defined as when it was made, so the ones Asio's and fmt's targets set are
# set for every target. CMake compiles with -Winvalid-pch: a header that
# cannot be used shows up (under CORVANE_WERROR, fails the build) instead of
# silently costing the time it was meant to save.
#
# The fuzz build (clang, a few plain parsers) does without.
option(CORVANE_PCH "Precompile the widely used headers" ON)
if(CORVANE_FUZZ)
  set(CORVANE_PCH OFF)
endif()

# With ccache, a file compiled with a precompiled header is cached only under
# these sloppiness settings (the header's .gch is new in each build directory).
if(CORVANE_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(CMAKE_CXX_COMPILER_LAUNCHER env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

set(CORVANE_PCH_HEADERS
  <algorithm> <array> <chrono> <cstddef> <cstdint> <expected> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <span> <string> <string_view> <unordered_map>
  <utility> <variant> <vector>
  <fmt/format.h>
  <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp>
  <asio/io_context.hpp> <asio/ip/udp.hpp> <asio/post.hpp> <asio/steady_timer.hpp>
  <asio/use_awaitable.hpp> <asio/experimental/as_tuple.hpp>
  <asio/experimental/awaitable_operators.hpp> <asio/experimental/concurrent_channel.hpp>)

if(CORVANE_PCH)
  add_compile_definitions(ASIO_STANDALONE ASIO_NO_DEPRECATED)
  get_target_property(_fmt_defs fmt::fmt INTERFACE_COMPILE_DEFINITIONS)
  if(_fmt_defs)
    add_compile_definitions(${_fmt_defs})
  endif()
  add_library(corvane_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(corvane_pch PRIVATE asio fmt::fmt)
  target_precompile_headers(corvane_pch PRIVATE ${CORVANE_PCH_HEADERS})
endif()

# Makes `target` use the libraries' precompiled headers; generated protobuf
# sources go without, they use none of them.
function(corvane_use_pch target)
  if(NOT CORVANE_PCH)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM corvane_pch)
  get_target_property(_srcs ${target} SOURCES)
  foreach(_src IN LISTS _srcs)
    if(_src MATCHES "\\.pb\\.cc$")
      set_source_files_properties(${_src} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# The same for a test binary, with GoogleTest and GoogleMock added (made once,
# on first use, since the tests find GoogleTest late).
function(corvane_use_test_pch target)
  if(NOT CORVANE_PCH)
    return()
  endif()
  if(NOT TARGET corvane_test_pch)
    add_library(corvane_test_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
    target_link_libraries(corvane_test_pch PRIVATE asio fmt::fmt GTest::gtest GTest::gmock)
    # Made with the tests' own flags, or they could not use it.
    target_compile_options(corvane_test_pch PRIVATE ${CORVANE_TEST_COMPILE_OPTIONS})
    target_precompile_headers(corvane_test_pch PRIVATE ${CORVANE_PCH_HEADERS}
                              <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM corvane_test_pch)
endfunction()
