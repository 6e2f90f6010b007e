# Start-up, log and the Linux desktop layer.

# The HTTP server library, with the feature macros it was built with (its
# classes differ in layout without them).
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
endif()
target_link_libraries(quorvex-sync PRIVATE PkgConfig::HTTPLIB)

qv_test(log_test SOURCES tests/log_test.cpp)
qv_test(log_linux_test SOURCES tests/linux/log_linux_test.cpp)
qv_test(platform_linux_test SOURCES tests/linux/platform_linux_test.cpp)
target_compile_definitions(platform_linux_test PRIVATE
  QV_TEST_PROGRAM="$<TARGET_FILE:platform_linux_test>")

# Starts the built program from outside, on its fixed port.
qv_test(main_test SOURCES tests/linux/main_test.cpp LIBS PkgConfig::HTTPLIB LOCKS port47321 TIMEOUT 120)
target_compile_definitions(main_test PRIVATE QV_PROGRAM="$<TARGET_FILE:quorvex-sync>")
add_dependencies(main_test quorvex-sync)
