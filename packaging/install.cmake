# What `cmake --install` puts where, and the Debian package CPack makes of it
# (`bash scripts/package.sh`). Paths follow the desktop's conventions: programs in bin/, the
# desktop entry, the icon in the hicolor theme, AppStream metadata, man pages and bash
# completion under share/.
include(GNUInstallDirs)

set(KV52_APP_ID org.example.kv52)
set(pkg ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS kv52ctl kv52-sim kv52d RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Man pages carry the version; Debian keeps them compressed (gzip -n: the same bytes every build).
find_program(GZIP_PROGRAM gzip REQUIRED)
set(man_pages kv52ctl kv52-sim kv52d)
if(KV52_BUILD_APP)
  list(APPEND man_pages kv52)
endif()
set(man_outputs)
foreach(page IN LISTS man_pages)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page}.1.in ${PROJECT_BINARY_DIR}/man/${page}.1 @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.1.gz
    COMMAND ${GZIP_PROGRAM} -9nkf ${PROJECT_BINARY_DIR}/man/${page}.1
    DEPENDS ${PROJECT_BINARY_DIR}/man/${page}.1
    VERBATIM)
  list(APPEND man_outputs ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
endforeach()
add_custom_target(kv52_man_pages ALL DEPENDS ${man_outputs})
install(FILES ${man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${PROJECT_SOURCE_DIR}/completion/kv52ctl
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

if(KV52_BUILD_APP)
  install(TARGETS kv52 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${pkg}/${KV52_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  configure_file(${pkg}/${KV52_APP_ID}.metainfo.xml.in
    ${PROJECT_BINARY_DIR}/packaging/${KV52_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${KV52_APP_ID}.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  install(FILES ${pkg}/icons/${KV52_APP_ID}.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  foreach(size 16 24 32 48 64 128 256)
    install(FILES ${pkg}/icons/${KV52_APP_ID}-${size}.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
      RENAME ${KV52_APP_ID}.png)
  endforeach()
endif()

# kv52d as a service: its systemd unit, its user (sysusers, and the package's postinst), an
# example configuration.
# kv52d.service reads /etc/kv52d/kv52d.toml; the template kv52d@NAME.service, for several
# instances on one machine, /etc/kv52d/NAME.toml.
set(KV52D_PATH ${CMAKE_INSTALL_FULL_BINDIR}/kv52d)
set(KV52D_CONFIG /etc/kv52d/kv52d.toml)
set(KV52D_INSTANCE "")
configure_file(${pkg}/daemon/kv52d.service.in ${PROJECT_BINARY_DIR}/packaging/kv52d.service @ONLY)
set(KV52D_CONFIG /etc/kv52d/%i.toml)
set(KV52D_INSTANCE " %i")
configure_file(${pkg}/daemon/kv52d.service.in ${PROJECT_BINARY_DIR}/packaging/kv52d@.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/kv52d.service
              ${PROJECT_BINARY_DIR}/packaging/kv52d@.service DESTINATION lib/systemd/system)
install(FILES ${pkg}/daemon/kv52d.sysusers DESTINATION lib/sysusers.d RENAME kv52d.conf)
install(FILES ${pkg}/daemon/kv52d.toml DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kv52/examples)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg}/daemon/postinst)

# kv52d's console: its pages and the chart library they load (scripts/web.sh puts it in
# web/vendor/ from the npm lock file). kv52d finds them here unless [web] root says otherwise.
set(web ${PROJECT_SOURCE_DIR}/web)
install(FILES ${web}/index.html ${web}/app.js ${web}/i18n.js ${web}/style.css ${web}/favicon.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/kv52d/web)
install(FILES ${web}/vendor/uPlot.iife.min.js ${web}/vendor/uPlot.min.css ${web}/vendor/uPlot.LICENSE
  DESTINATION ${CMAKE_INSTALL_DATADIR}/kv52d/web/vendor)

# The Debian package: its dependencies come from the programs' shared libraries (shlibdeps).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kv52)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${KV52_MAKER_NAME}")
set(CPACK_PACKAGE_CONTACT "${KV52_MAKER_NAME} <tools@${KV52_MAKER_URL}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "configuration tool for the KV52 temperature transmitter")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "configuration tool for the KV52 temperature transmitter
 The KV52 is a 32-channel temperature transmitter (PT100, PT1000, resistance,
 NTC) that answers as a Modbus RTU slave on a serial line. The package holds
 kv52, a desktop window that reads and sets every value of the module and
 finds the port and rate it answers on; kv52ctl, the same from a shell; and
 kv52-sim, a module simulator on a pseudo-terminal; and kv52d, a service that
 owns each line, polls its modules and publishes the temperatures to MQTT,
 Prometheus and Modbus TCP.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${KV52_MAKER_URL}/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Chinese window needs a font with its glyphs; the icon theme and the completion loader
# are the desktop's own.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "fonts-wqy-zenhei | fonts-noto-cjk, hicolor-icon-theme, bash-completion")
set(CPACK_STRIP_FILES ON)
include(CPack)
