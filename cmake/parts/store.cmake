# Local store, JSON module, error values, file-system layer and path rules.
qv_test(json_test SOURCES tests/json_test.cpp)
qv_test(errors_test SOURCES tests/errors_test.cpp)
qv_test(fs_test SOURCES tests/fs_test.cpp)
qv_test(path_test SOURCES tests/path_test.cpp)
qv_test(file_table_test SOURCES tests/file_table_test.cpp)
qv_test(fs_linux_test SOURCES tests/linux/fs_linux_test.cpp)
qv_test(fs_durability_test SOURCES tests/linux/fs_durability_test.cpp LIBS ${CMAKE_DL_LIBS})
qv_test(config_test SOURCES tests/config_test.cpp TIMEOUT 600)
target_compile_definitions(config_test PRIVATE
                           QV_STORE_GOLDEN_DIR="${CMAKE_SOURCE_DIR}/tests/golden/store")
qv_test(config_linux_test SOURCES tests/linux/config_linux_test.cpp TIMEOUT 600)

# The program behind bench/store.
add_executable(store_bench bench/store_bench.cpp)
target_compile_options(store_bench PRIVATE ${QV_WARNINGS})
target_link_libraries(store_bench PRIVATE qv_core)
