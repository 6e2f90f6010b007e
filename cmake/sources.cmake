# The program's sources, shared by every preset, in one list. The portable
# modules (src/) are the same for every target system, named here by layer,
# lowest first, so that a build that links a part of the program (the Windows
# test libraries, cmake/windows.cmake) takes whole layers of this list. The
# operating-system code is the folder of the target system under
# src/platform/, each folder implementing the same headers (src/platform/*.h),
# with the portable helpers they share (src/platform/internal/) built for
# every system.

# The vocabulary, the file helpers and path rules, the store, the scan and
# the folder watch.
set(QV_MODULES_BASE config errors file_table fs json log path scan text watch)
# The network layer and the WebSocket client, with the proxy rules.
set(QV_MODULES_NET net proxy url ws)
# The service client and the content types of uploads.
set(QV_MODULES_API api content_type)
# The control page's HTTP server.
set(QV_MODULES_PAGE page_request page_server)
# The sync loop, the live line and the page's handler.
set(QV_MODULES_APP live syncer tray_state ui)
set(QV_PORTABLE_MODULES ${QV_MODULES_BASE} ${QV_MODULES_NET} ${QV_MODULES_API} ${QV_MODULES_PAGE}
    ${QV_MODULES_APP})

# qv_module_sources(OUT module...): the source files of the modules named.
function(qv_module_sources out)
  set(files "")
  foreach(module ${ARGN})
    list(APPEND files ${CMAKE_SOURCE_DIR}/src/${module}.cpp)
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()
qv_module_sources(QV_PORTABLE_SOURCES ${QV_PORTABLE_MODULES})

if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(QV_PLATFORM_DIR ${CMAKE_SOURCE_DIR}/src/platform/windows)
else()
  set(QV_PLATFORM_DIR ${CMAKE_SOURCE_DIR}/src/platform/posix)
endif()
file(GLOB QV_PLATFORM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/internal/*.cpp
     ${QV_PLATFORM_DIR}/*.cpp)

# What every target of the program includes from: the portable modules, the
# platform headers (src/platform/internal/ as "internal/..."), and the chosen
# platform's own internal headers.
set(QV_INCLUDE_DIRS ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/platform ${QV_PLATFORM_DIR})
