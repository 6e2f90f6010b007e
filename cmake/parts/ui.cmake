# The control page: cpp-httplib and the page template for qv_core, the page's
# tests. Run with -P (ASSET, OUT, SYMBOL set) this file writes the template as
# a C++ source instead.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${ASSET}" bytes HEX)
  string(LENGTH "${bytes}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${bytes}")
  string(REGEX REPLACE "(([^,]*,){16})" "\\1\n  " body "${body}")
  file(WRITE "${OUT}.tmp"
    "// Generated from ${ASSET} by the build; do not edit.\n"
    "#include <string_view>\n"
    "namespace qv {\n"
    "namespace {\n"
    "constexpr char kBytes[${size} + 1] = {\n  ${body}'\\0'};\n"
    "}  // namespace\n"
    "extern const std::string_view ${SYMBOL};\n"
    "const std::string_view ${SYMBOL}(kBytes, ${size});\n"
    "}  // namespace qv\n")
  file(RENAME "${OUT}.tmp" "${OUT}")
  return()
endif()

# The HTTP server library with the feature macros it was built with.
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
endif()
target_link_libraries(qv_core PUBLIC PkgConfig::HTTPLIB)

set(QV_PAGE_ASSET ${CMAKE_SOURCE_DIR}/assets/page.html)
set(QV_PAGE_CPP ${CMAKE_BINARY_DIR}/generated/page_template.cpp)
add_custom_command(
  OUTPUT ${QV_PAGE_CPP}
  COMMAND ${CMAKE_COMMAND} -DASSET=${QV_PAGE_ASSET} -DOUT=${QV_PAGE_CPP} -DSYMBOL=kPageTemplate
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${QV_PAGE_ASSET} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the page template"
  VERBATIM)
target_sources(qv_core PRIVATE ${QV_PAGE_CPP})

if(TARGET qv_dev_service)
  qv_test(ui_test SOURCES tests/linux/ui_test.cpp LIBS qv_dev_service LABELS ui)
endif()

# The page server with thread creation refused (the test program replaces
# pthread_create).
qv_test(page_server_threads_test SOURCES tests/linux/page_server_threads_test.cpp LIBS ${CMAKE_DL_LIBS}
        LABELS ui)

# The single-instance listener: one holder, and the backlog.
qv_test(page_listener_test SOURCES tests/linux/page_listener_test.cpp LABELS ui)
