# Which test program runs on which system: the one table that decides it, read
# by both builds (CMakeLists.txt includes it before it branches to
# cmake/windows.cmake for the windows preset). How a program is built stays with its area (cmake/parts/*,
# cmake/windows*.cmake); whether it is built here is this table's row:
#
# - qv_test builds a program only on the systems its row names, and stops the
#   configure step for a program that has no row;
# - at the end of the configure step (qv_suites_check) a row that names this
#   system but has no build rule stops it too, so that the table and the
#   build cannot drift apart;
# - the Windows build lists every Linux-only row as a disabled CTest entry
#   whose name gives the reason, so that its listing and summary show what did
#   not run there and why.
#
# Sources of Linux-only programs are in tests/linux/, those of Windows-only
# ones in tests/windows/; the portable ones are in tests/.
#
# qv_suite(NAME SYSTEMS linux|windows... [NOT_SANITIZED] [REASON text])
# REASON is required for a program that does not run on Windows (one text: no
# ";", which would make it a CMake list). NOT_SANITIZED:
# the sanitizer builds leave it out.

set(QV_TEST_SYSTEM linux)
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(QV_TEST_SYSTEM windows)
endif()

function(qv_suite name)
  cmake_parse_arguments(S "NOT_SANITIZED" "REASON" "SYSTEMS" ${ARGN})
  if(NOT S_SYSTEMS)
    message(FATAL_ERROR "qv_suite(${name}): no SYSTEMS")
  endif()
  if(NOT "windows" IN_LIST S_SYSTEMS AND NOT S_REASON OR S_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qv_suite(${name}): a program that does not run on Windows needs a REASON, of one text (${S_UNPARSED_ARGUMENTS})")
  endif()
  get_property(known GLOBAL PROPERTY QV_SUITES)
  if(name IN_LIST known)
    message(FATAL_ERROR "qv_suite(${name}): a second row")
  endif()
  set_property(GLOBAL APPEND PROPERTY QV_SUITES ${name})
  set_property(GLOBAL PROPERTY QV_SUITE_SYSTEMS_${name} "${S_SYSTEMS}")
  set_property(GLOBAL PROPERTY QV_SUITE_REASON_${name} "${S_REASON}")
  set_property(GLOBAL PROPERTY QV_SUITE_NOT_SANITIZED_${name} ${S_NOT_SANITIZED})
endfunction()

# Sets out to TRUE when the table says that program name runs in this build,
# FALSE when it does not; stops when the program has no row.
function(qv_suite_here name out)
  get_property(known GLOBAL PROPERTY QV_SUITES)
  if(NOT name IN_LIST known)
    message(FATAL_ERROR "test program ${name} has no row in cmake/test-systems.cmake")
  endif()
  get_property(systems GLOBAL PROPERTY QV_SUITE_SYSTEMS_${name})
  get_property(notSanitized GLOBAL PROPERTY QV_SUITE_NOT_SANITIZED_${name})
  set(here FALSE)
  if(QV_TEST_SYSTEM IN_LIST systems AND NOT (notSanitized AND QV_SANITIZE))
    set(here TRUE)
  endif()
  set(${out} ${here} PARENT_SCOPE)
endfunction()

# The end of the configure step: every row for this build has a program; in
# the Windows build, every Linux-only row becomes a disabled entry.
function(qv_suites_check)
  get_property(known GLOBAL PROPERTY QV_SUITES)
  foreach(name ${known})
    qv_suite_here(${name} here)
    if(here AND NOT TARGET ${name})
      message(FATAL_ERROR "cmake/test-systems.cmake runs ${name} on ${QV_TEST_SYSTEM}, but no build rule makes it")
    endif()
    get_property(systems GLOBAL PROPERTY QV_SUITE_SYSTEMS_${name})
    if(QV_TEST_SYSTEM STREQUAL "windows" AND NOT "windows" IN_LIST systems)
      get_property(reason GLOBAL PROPERTY QV_SUITE_REASON_${name})
      set(entry "${name} (Linux only: ${reason})")
      add_test(NAME "${entry}" COMMAND ${CMAKE_COMMAND} -E false)
      set_tests_properties("${entry}" PROPERTIES DISABLED TRUE LABELS "windows;linux-only")
    endif()
  endforeach()
endfunction()

# ---- The table -----------------------------------------------------------------

# Portable modules, the same sources on both systems.
foreach(name json_test errors_test text_test url_test config_test file_table_test fs_test path_test scan_test log_test
             cmdline_test net_parse_test net_test ws_test proxy_test)
  qv_suite(${name} SYSTEMS linux windows)
endforeach()

# The Linux rules of portable modules, split from their portable suites.
qv_suite(config_linux_test SYSTEMS linux
         REASON "permission bits, XDG_CONFIG_HOME and HOME (the Windows rules are in platform_windows_test), and a saving child process killed with fork and SIGKILL")
qv_suite(fs_linux_test SYSTEMS linux REASON "file and directory permission bits")
qv_suite(log_linux_test SYSTEMS linux REASON "the umask and permission bits")
qv_suite(scan_linux_test SYSTEMS linux
         REASON "names Windows cannot hold (bytes that are not UTF-8 and a backslash), symbolic links and fifos, which wine shows unlike Windows, and folder permission bits")
qv_suite(proxy_linux_test SYSTEMS linux
         REASON "tinyproxy and the stand-in service, Linux programs - HTTPS_PROXY and https_proxy, which are one variable on Windows")
qv_suite(net_tls_linux_test SYSTEMS linux
         REASON "TLS trust from OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR, which this build does not use, against the Boost.Beast TLS server - Schannel's TLS is tls_schannel_test")
qv_suite(ws_interop_linux_test SYSTEMS linux
         REASON "the Boost.Beast WebSocket peer, a Linux library, and tinyproxy - the live line over TLS and through tinyproxy runs here in tls_schannel_test against Linux-side peers")

# Linux facilities.
qv_suite(fs_durability_test SYSTEMS linux REASON "replaces the C library's fsync and rename (dlsym interposition)")
qv_suite(page_server_threads_test SYSTEMS linux REASON "replaces pthread_create")
qv_suite(platform_linux_test SYSTEMS linux REASON "the Linux desktop layer (xdg-open, autostart entry, zenity)")
qv_suite(page_listener_test SYSTEMS linux
         REASON "its connecting peers are POSIX sockets and its server the packaged cpp-httplib - the page server's loop under wine is page_server_test")

# The stand-in service (Boost.Beast) in-process, and the Linux program.
qv_suite(api_test SYSTEMS linux
         REASON "runs the stand-in service (Boost.Beast) in-process - the service client's cases under wine are api_windows_test, against the Linux-built stand-in")
qv_suite(dev_service_test SYSTEMS linux REASON "the stand-in service itself, a Linux program")
foreach(name live_test live_soak_test syncer_test ui_test)
  qv_suite(${name} SYSTEMS linux
           REASON "runs the stand-in service (Boost.Beast) in-process - the .exe's passes, live line and page under wine are wine_program_test")
endforeach()
foreach(name main_test live_program_test syncer_crash_test)
  qv_suite(${name} SYSTEMS linux REASON "starts the Linux program - the .exe under wine is wine_program_test")
endforeach()
# The Windows program started from outside under wine, as the suites above
# start the Linux one: a Linux program (the Windows build's ctest runs the
# release build's copy); the sanitizers do not instrument the .exe under test.
qv_suite(wine_program_test SYSTEMS linux NOT_SANITIZED
         REASON "a Linux program that starts the .exe under wine - the Windows build's ctest runs the release build's copy")

# The icon next to the clock: its decisions on both systems; the Windows
# program's icon on a desktop with a taskbar, started from outside.
qv_suite(tray_state_test SYSTEMS linux windows)
qv_suite(wine_tray_test SYSTEMS linux NOT_SANITIZED
         REASON "a Linux program that starts the .exe under wine on an Xvfb display with a taskbar - the icon window's messages without a taskbar are tray_windows_test")

# The Windows layer, under wine.
foreach(name platform_windows_test stop_windows_test page_server_test api_windows_test tls_schannel_test
             tray_windows_test)
  qv_suite(${name} SYSTEMS windows)
endforeach()

# The folder watch: its rules on both systems, the Windows watch under wine,
# inotify under the sync loop and the Linux program's wake-ups and fall-back.
qv_suite(watch_test SYSTEMS linux windows)
qv_suite(watch_windows_test SYSTEMS windows)
qv_suite(watch_loop_test SYSTEMS linux
         REASON "inotify's watch of every folder under the sync loop and the stand-in service (Boost.Beast) in-process - the Windows watch is watch_windows_test, the .exe's wake-ups wine_program_test")
qv_suite(watch_program_test SYSTEMS linux
         REASON "starts the Linux program, also in a user namespace for its inotify limit - the .exe's wake-ups are wine_program_test's")
