# The Debian package (scripts/package deb): install rules and CPack settings.
# Only a build configured with -DQV_PACKAGE=ON has them, so that other builds
# neither install nor pack anything.
option(QV_PACKAGE "install rules and CPack settings for the Debian package" OFF)
if(QV_PACKAGE)
  # The package's version: QV_PACKAGE_VERSION (scripts/package sets it), else
  # the program's own AppVersion.
  set(QV_PACKAGE_VERSION "" CACHE STRING "version of the package (default: AppVersion)")
  set(QV_VERSION "${QV_PACKAGE_VERSION}")
  if(NOT QV_VERSION)
    file(STRINGS ${CMAKE_SOURCE_DIR}/src/app.h qv_version_line
         REGEX "AppVersion = \"[0-9.]+\"")
    string(REGEX REPLACE ".*\"([0-9.]+)\".*" "\\1" QV_VERSION "${qv_version_line}")
  endif()
  if(NOT QV_VERSION)
    message(FATAL_ERROR "no AppVersion in src/app.h")
  endif()

  # "cpack" installs what this file names; the test programs are not built.
  set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

  install(TARGETS quorvex-sync RUNTIME DESTINATION bin)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/quorvex-sync.desktop DESTINATION share/applications)
  foreach(size 16 24 32 48 64 128 256)
    install(FILES ${CMAKE_SOURCE_DIR}/assets/icons/quorvex-sync-${size}.png
            DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME quorvex-sync.png)
  endforeach()
  install(FILES ${CMAKE_SOURCE_DIR}/assets/quorvex-sync.svg
          DESTINATION share/icons/hicolor/scalable/apps)

  # The documentation directory as Debian wants it.
  set(qv_doc share/doc/quorvex-sync)
  # The changelog and the manual page are compressed at the highest level
  # without a time stamp, as Debian wants.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
  foreach(name changelog quorvex-sync.1)
    execute_process(COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/${name}
                    OUTPUT_FILE ${CMAKE_BINARY_DIR}/package/${name}.gz RESULT_VARIABLE qv_gzip)
    if(NOT qv_gzip EQUAL 0)
      message(FATAL_ERROR "gzip of packaging/${name} failed")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${CMAKE_SOURCE_DIR}/packaging/${name})
  endforeach()
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/package/changelog.gz
          DESTINATION ${qv_doc})
  install(FILES ${CMAKE_BINARY_DIR}/package/quorvex-sync.1.gz DESTINATION share/man/man1)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME quorvex-sync)
  set(CPACK_PACKAGE_VERSION ${QV_VERSION})
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/cpack)  # CPack's own staging
  set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_SOURCE_DIR}/build/packages)
  set(CPACK_PACKAGE_CONTACT "Quorvex Sync developers <dev@quorvex.example>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "office companion of the Quorvex document service")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Quorvex Sync watches one folder tree of customer files and keeps the\n"
      "Quorvex service's index of it in step once a minute: in copy mode it\n"
      "uploads new and changed files, in office mode it registers them and\n"
      "sends single files when the service asks for them. It is controlled\n"
      "through a small page that it serves on 127.0.0.1:47321 and opens in the\n"
      "browser.")
  string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The runtime libraries, derived from the program by dpkg-shlibdeps.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  include(CPack)
endif()
