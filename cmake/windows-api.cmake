# The service client on WinHTTP for the Windows build: the portable api
# module over the Windows transport (src/platform/windows/http_winhttp.cpp),
# the environment's and the system's proxy rules, and its tests under wine
# against the Linux-built stand-in service (build/release/quorvex-dev-service,
# started by a CTest fixture on the Linux side).

add_library(qv_windows_api STATIC
  ${CMAKE_SOURCE_DIR}/src/api.cpp
  ${CMAKE_SOURCE_DIR}/src/content_type.cpp
  ${CMAKE_SOURCE_DIR}/src/proxy.cpp
  ${QV_PLATFORM_DIR}/content_types.cpp
  ${QV_PLATFORM_DIR}/http_winhttp.cpp
  ${QV_PLATFORM_DIR}/proxy_system.cpp)
target_compile_options(qv_windows_api PRIVATE ${QV_WIN_WARNINGS})
target_link_libraries(qv_windows_api PUBLIC qv_windows_store winhttp ws2_32 advapi32)
