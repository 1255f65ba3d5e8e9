# Installation and packages.
#
# Linux: `cpack -G DEB` (in the build directory) makes plovex-print-agent_<version>_<arch>.deb:
# both executables in /usr/bin, the desktop entry, the icon (hicolor, scalable SVG) and the
# systemd user unit (not enabled). No maintainer scripts. Depends: computed from the shared
# libraries, plus cups-client (lp, lpstat) and the Qt SVG plugins that draw the icon.
#
# macOS: the tray application is a bundle "Plovex Print Agent.app" with the agent beside it
# in Contents/MacOS and AppIcon.icns (made from the same SVG) in Contents/Resources.

include(GNUInstallDirs)

if(TARGET plovex-print-agent-service)
  install(TARGETS plovex-print-agent-service RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(PLOVEX_BUILD_TRAY AND NOT APPLE)
  install(TARGETS plovex-print-agent plovex-print-agent-window
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES packaging/linux/plovex-print-agent.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES src/menubar/app/tray-icon.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME plovex-print-agent.svg)
endif()
if(NOT APPLE)
  install(FILES packaging/linux/PlovexPrintAgent.service DESTINATION lib/systemd/user)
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
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local print agent for Plovex web applications")
set(CPACK_PACKAGE_DESCRIPTION
    "Gives Plovex web applications in the browser an HTTP API on port 9419 to this computer's\n\
printers (CUPS queues and raw TCP printers), with a tray application that runs and watches it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "cups-client")
if(PLOVEX_BUILD_TRAY)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libqt6svg6")
endif()
set(CPACK_GENERATOR DEB)
include(CPack)

if(NOT APPLE AND PLOVEX_BUILD_TRAY)
  add_test(NAME deb_package_test
    COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/linux/deb_test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(deb_package_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
    ENVIRONMENT "PLOVEX_SOURCE_DIR=${PROJECT_SOURCE_DIR}" RUN_SERIAL TRUE)
endif()
