# What the Debian package installs (debian/, built with `dpkg-buildpackage`; `scripts/package`
# runs it). dh_auto_install runs these rules with the prefix /usr:
#
#   /usr/bin/tarvo-agent                              the agent
#   /usr/share/doc/tarvo-agent/                       README.md, config.yaml.example
#   /usr/share/tarvo-agent/prometheus/                the recording and alerting rules
#   /usr/share/tarvo-agent/grafana/                   the dashboard, ready to import
#
# debhelper adds the unit /usr/lib/systemd/system/tarvo-agent.service (dh_installsystemd, from
# debian/tarvo-agent.service, a link to packaging/tarvo-agent.service), the copyright, the
# changelog and the manual page tarvo-agent(8) (from docs/tarvo-agent.8.md). Nothing under
# /opt/tarvo-agent: postinst creates the directory when missing and never writes config.yaml or
# the database, so install, upgrade, removal and purge leave both as they are.
include(GNUInstallDirs)

install(TARGETS tarvo-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/config.yaml.example
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarvo-agent)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/prometheus/tarvo-agent.rules.yml
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/tarvo-agent/prometheus)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/grafana/tarvo-agent.json
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/tarvo-agent/grafana)
