# The program's sources, shared by every preset. The portable modules are one
# list for every target system; the operating-system code is the folder of the
# target system under src/platform/, each folder implementing the same headers
# (src/platform/*.h).

set(QV_PORTABLE_MODULES
  api config content_type errors fs json live log net page_request platform_cmdline
  platform_ui_server proxy scan syncer text tray_state ui url ws)
set(QV_PORTABLE_SOURCES "")
foreach(module ${QV_PORTABLE_MODULES})
  list(APPEND QV_PORTABLE_SOURCES ${CMAKE_SOURCE_DIR}/src/${module}.cpp)
endforeach()

if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(QV_PLATFORM_DIR ${CMAKE_SOURCE_DIR}/src/platform/windows)
else()
  set(QV_PLATFORM_DIR ${CMAKE_SOURCE_DIR}/src/platform/posix)
endif()
file(GLOB QV_PLATFORM_SOURCES CONFIGURE_DEPENDS ${QV_PLATFORM_DIR}/*.cpp)

# What every target of the program includes from: the portable modules, the
# platform headers, and the chosen platform's own internal headers.
set(QV_INCLUDE_DIRS ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/platform ${QV_PLATFORM_DIR})
