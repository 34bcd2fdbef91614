# The Debian package (CPack, DEB generator): `scripts/package` builds it in Release.
#
#   /usr/bin/tarvo-agent                              the agent
#   /usr/lib/systemd/system/tarvo-agent.service       the unit
#   /usr/share/doc/tarvo-agent/                       README.md, config.yaml.example, copyright
#   /usr/share/tarvo-agent/prometheus/                the recording and alerting rules
#   /usr/share/tarvo-agent/grafana/                   the dashboard, ready to import
#
# Nothing under /opt/tarvo-agent: postinst creates the directory when missing and never writes
# config.yaml or the database, so install, upgrade and removal leave both as they are.
include(GNUInstallDirs)

install(TARGETS tarvo-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tarvo-agent.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/config.yaml.example
              ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarvo-agent)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/prometheus/tarvo-agent.rules.yml
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/tarvo-agent/prometheus)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/grafana/tarvo-agent.json
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/tarvo-agent/grafana)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvo-agent)
set(CPACK_PACKAGE_VENDOR "TARVO")
set(CPACK_PACKAGE_CONTACT "TARVO operators <ops@tarvo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TARVO node agent for sing-box")
set(CPACK_PACKAGE_DESCRIPTION "Keeps a node's VPN keys, writes and reloads sing-box's \
configuration, accounts traffic per key and domain, samples the server's load and reports to \
the Pelmar panel.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries' packages (libcurl4, libsqlite3-0, libsystemd0, ...) from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "sqlite3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
