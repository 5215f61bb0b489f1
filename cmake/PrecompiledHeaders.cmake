# Precompiled headers: the standard library headers most files include,
# nlohmann/json and the Asio pieces that runtime/runtime.h includes. Parsing
# these is most of the time of a typical file's compile; precompiled once,
# each file only loads them.
#
# Targets share one precompiled header (REUSE_FROM), which needs the same
# compile flags everywhere: the warnings and definitions are set for the whole
# build, and a target whose flags differ fails loudly (-Werror=invalid-pch)
# instead of silently parsing it all again.
set(QUILLMOR_PCH_HEADERS
  <algorithm> <array> <atomic> <charconv> <chrono> <cstddef> <cstdint> <cstdio>
  <cstdlib> <cstring> <deque> <exception> <expected> <filesystem> <fstream>
  <functional> <future> <map> <memory> <mutex> <optional> <set> <span> <sstream>
  <stdexcept> <string> <string_view> <system_error> <thread> <type_traits>
  <unordered_map> <utility> <variant> <vector>
  <nlohmann/json.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/async_result.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/post.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)

# quillmor_precompiled_header(<owner> <extra header>...): a target that only
# compiles the shared headers plus the extra ones, for other targets to reuse.
function(quillmor_precompiled_header owner)
  # The owner needs a source of its own; an empty one will do.
  set(anchor ${CMAKE_CURRENT_BINARY_DIR}/${owner}_anchor.cpp)
  file(CONFIGURE OUTPUT ${anchor} CONTENT "// Compiles the precompiled header of ${owner}.\n")
  add_library(${owner} OBJECT ${anchor})
  target_link_libraries(${owner} PRIVATE nlohmann_json::nlohmann_json Boost::boost)
  target_precompile_headers(${owner} PRIVATE ${QUILLMOR_PCH_HEADERS} ${ARGN})
endfunction()

quillmor_precompiled_header(quillmor_pch)

# quillmor_use_pch_everywhere(): called once every target exists, gives each
# C++ program and static library of the build a shared precompiled header:
# quillmor_test_pch to what links GoogleTest, quillmor_pch to the rest. A
# target that sets precompiled headers of its own keeps them.
function(quillmor_use_pch_everywhere)
  set(folders ${CMAKE_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(own ${target} PRECOMPILE_HEADERS)
      get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
      if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY)$" OR own OR reused)
        continue()
      endif()
      get_target_property(links ${target} LINK_LIBRARIES)
      if(TARGET quillmor_test_pch AND "${links}" MATCHES "GTest::")
        target_precompile_headers(${target} REUSE_FROM quillmor_test_pch)
      else()
        target_precompile_headers(${target} REUSE_FROM quillmor_pch)
      endif()
    endforeach()
  endwhile()
endfunction()
