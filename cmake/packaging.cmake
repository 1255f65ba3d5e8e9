# Installation and packages.
#
# Linux: `cpack -G DEB` (in the build directory) makes two packages:
# - plovex-print-agent-service_<version>_<arch>.deb: the agent in /usr/bin, its
#   systemd user unit (not enabled) and its manual page. Depends: computed from the
#   agent's shared libraries, plus cups-client (lp, lpstat); no Qt, so a computer
#   without a desktop installs it alone. It takes the agent's files over from the
#   single package of earlier versions (Breaks/Replaces).
# - plovex-print-agent_<version>_<arch>.deb: the tray application, its desktop entry,
#   icon (hicolor, scalable SVG) and manual page. Depends: the service package of the
#   same version, the Qt libraries and the Qt SVG plugins that draw the icon.
#   Recommends: pkexec, through which the in-app update installs both packages.
# Both carry the copyright file and the changelog; no maintainer scripts, and no
# system-wide autostart entry (launch at login is each user's choice in the tray).
#
# macOS: the tray application is a bundle "Plovex Print Agent.app" with the agent beside it
# in Contents/MacOS and AppIcon.icns (made from the same SVG) in Contents/Resources.

include(GNUInstallDirs)

# Compresses a documentation file the way Debian wants it (gzip -9n: no name, no time).
function(plovex_gzip_doc source output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9nc ${source} > ${output}
    DEPENDS ${source} VERBATIM)
endfunction()

if(NOT APPLE)
  set(PLOVEX_PACKAGE_DOCS ${PROJECT_BINARY_DIR}/package-docs)
  file(MAKE_DIRECTORY ${PLOVEX_PACKAGE_DOCS})
  configure_file(packaging/linux/changelog.in ${PLOVEX_PACKAGE_DOCS}/changelog @ONLY)
  plovex_gzip_doc(${PLOVEX_PACKAGE_DOCS}/changelog ${PLOVEX_PACKAGE_DOCS}/changelog.gz)
  foreach(page plovex-print-agent-service plovex-print-agent plovex-print-agent-window)
    plovex_gzip_doc(${PROJECT_SOURCE_DIR}/packaging/linux/man/${page}.1
                    ${PLOVEX_PACKAGE_DOCS}/${page}.1.gz)
  endforeach()
  add_custom_target(plovex_package_docs ALL DEPENDS
    ${PLOVEX_PACKAGE_DOCS}/changelog.gz
    ${PLOVEX_PACKAGE_DOCS}/plovex-print-agent-service.1.gz
    ${PLOVEX_PACKAGE_DOCS}/plovex-print-agent.1.gz
    ${PLOVEX_PACKAGE_DOCS}/plovex-print-agent-window.1.gz)
endif()

if(TARGET plovex-print-agent-service)
  install(TARGETS plovex-print-agent-service RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT service)
endif()
if(NOT APPLE)
  install(FILES packaging/linux/PlovexPrintAgent.service DESTINATION lib/systemd/user
          COMPONENT service)
  install(FILES ${PLOVEX_PACKAGE_DOCS}/plovex-print-agent-service.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT service)
  foreach(component_package service:plovex-print-agent-service tray:plovex-print-agent)
    string(REPLACE ":" ";" pair ${component_package})
    list(GET pair 0 component)
    list(GET pair 1 package)
    install(FILES packaging/linux/copyright ${PLOVEX_PACKAGE_DOCS}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  endforeach()
endif()
if(PLOVEX_BUILD_TRAY AND NOT APPLE)
  install(TARGETS plovex-print-agent plovex-print-agent-window
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tray)
  install(FILES packaging/linux/plovex-print-agent.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT tray)
  install(FILES src/menubar/app/tray-icon.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME plovex-print-agent.svg COMPONENT tray)
  install(FILES ${PLOVEX_PACKAGE_DOCS}/plovex-print-agent.1.gz
                ${PLOVEX_PACKAGE_DOCS}/plovex-print-agent-window.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tray)
endif()

if(APPLE AND PLOVEX_BUILD_TRAY)
  # AppIcon.icns is made from tray-icon.svg at release time (iconutil) and placed here.
  set(PLOVEX_APP_ICON ${PROJECT_SOURCE_DIR}/packaging/macos/AppIcon.icns)
  configure_file(packaging/macos/Info.plist.in ${PROJECT_BINARY_DIR}/Info.plist @ONLY)
  set_target_properties(plovex-print-agent PROPERTIES
    MACOSX_BUNDLE TRUE
    MACOSX_BUNDLE_INFO_PLIST ${PROJECT_BINARY_DIR}/Info.plist
    OUTPUT_NAME "Plovex Print Agent")
  # The agent is the bundle's auxiliary executable.
  add_custom_command(TARGET plovex-print-agent POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:plovex-print-agent-service>
            $<TARGET_BUNDLE_CONTENT_DIR:plovex-print-agent>/MacOS/plovex-print-agent-service
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:plovex-print-agent-window>
            $<TARGET_BUNDLE_CONTENT_DIR:plovex-print-agent>/MacOS/plovex-print-agent-window
    COMMAND ${CMAKE_COMMAND} -E copy ${PLOVEX_APP_ICON}
            $<TARGET_BUNDLE_CONTENT_DIR:plovex-print-agent>/Resources/AppIcon.icns)
  install(TARGETS plovex-print-agent BUNDLE DESTINATION Applications)
endif()

set(CPACK_PACKAGE_NAME plovex-print-agent)
set(CPACK_PACKAGE_VERSION ${PLOVEX_VERSION})
set(CPACK_PACKAGE_VENDOR "Plovex")
set(CPACK_PACKAGE_CONTACT "Plovex <support@plovex.com>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://plovex.com/print-agent")

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME plovex-print-agent-service)
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "cups-client")
# Earlier versions shipped the agent in the single package "plovex-print-agent".
set(CPACK_DEBIAN_SERVICE_PACKAGE_BREAKS "plovex-print-agent (<< ${PLOVEX_VERSION})")
set(CPACK_DEBIAN_SERVICE_PACKAGE_REPLACES "plovex-print-agent (<< ${PLOVEX_VERSION})")
set(CPACK_COMPONENT_SERVICE_DESCRIPTION
    "Local print agent for Plovex web applications\n\
Gives Plovex web applications in the browser an HTTP API on port 9419\n\
to this computer's printers: CUPS queues and raw TCP printers. Web\n\
applications pair once with a six-digit code.\n\
\n\
This package holds the agent and its systemd user unit. It runs without\n\
a desktop; the tray application is in the package plovex-print-agent.")

set(CPACK_DEBIAN_TRAY_PACKAGE_NAME plovex-print-agent)
set(CPACK_DEBIAN_TRAY_PACKAGE_DEPENDS
    "plovex-print-agent-service (= ${PLOVEX_VERSION}), libqt6svg6")
# The in-app update installs both packages through pkexec; without it the tray shows the
# command to run in a terminal instead.
set(CPACK_DEBIAN_TRAY_PACKAGE_RECOMMENDS "pkexec | policykit-1")
set(CPACK_COMPONENT_TRAY_DESCRIPTION
    "Tray application of the Plovex Print Agent\n\
Runs the Plovex Print Agent and watches it from the desktop's tray: its\n\
state, the pairing code, the print queue, notifications when a job\n\
fails, the status page, logs, diagnostics and software updates.")

if(PLOVEX_BUILD_TRAY AND NOT APPLE)
  set(CPACK_COMPONENTS_ALL service tray)
else()
  set(CPACK_COMPONENTS_ALL service)
endif()
set(CPACK_GENERATOR DEB)
include(CPack)

# The packages' test (label "packages": `ctest -LE packages` leaves it out). It installs
# the packages on this machine only when PLOVEX_PACKAGE_INSTALL=1 (scripts/test sets it).
if(NOT APPLE AND PLOVEX_BUILD_TRAY)
  add_test(NAME deb_package_test
    COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/linux/deb_test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(deb_package_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900
    ENVIRONMENT "PLOVEX_SOURCE_DIR=${PROJECT_SOURCE_DIR};PLOVEX_HARDENED=${PLOVEX_HARDENED}"
    RUN_SERIAL TRUE LABELS packages)
endif()
