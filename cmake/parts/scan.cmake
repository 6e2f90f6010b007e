# Folder scan: unit tests and the scan benchmark's timer program.
qv_test(scan_test SOURCES tests/scan_test.cpp LABELS scan)
qv_test(scan_linux_test SOURCES tests/linux/scan_linux_test.cpp LABELS scan)

add_executable(scan_bench bench/scan_bench.cpp)
target_compile_options(scan_bench PRIVATE ${QV_WARNINGS})
target_link_libraries(scan_bench PRIVATE qv_core)
