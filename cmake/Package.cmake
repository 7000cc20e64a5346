# Korvelin as a Linux desktop application: `cmake --install` puts the program,
# its desktop entry, its icon in the hicolor theme (the SVG and PNGs rendered
# from it at build time) and its AppStream metainfo under the prefix; CPack
# builds the Debian package from the same rules. The desktop entry, the icon
# and the metainfo are named after the application id, which is also the
# window's class and the single-instance id.
if(NOT KORVEL_GUI)
  return()
endif()

include(GNUInstallDirs)

set(KORVEL_APP_ID app.korvel.desktop)
set(KORVEL_ICON_SVG ${CMAKE_SOURCE_DIR}/frontend/icons/korvelin.svg)
set(KORVEL_ICON_SIZES 16 24 32 48 64 128 256 512)
file(READ ${CMAKE_SOURCE_DIR}/src/startup/embed/version KORVEL_VERSION)
string(STRIP "${KORVEL_VERSION}" KORVEL_VERSION)
# The release date is the build's; SOURCE_DATE_EPOCH pins it for reproducible packages.
string(TIMESTAMP KORVEL_RELEASE_DATE "%Y-%m-%d" UTC)

find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(icon_pngs)
foreach(size ${KORVEL_ICON_SIZES})
  set(png ${CMAKE_BINARY_DIR}/icons/${size}x${size}/${KORVEL_APP_ID}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
    COMMAND ${RSVG_CONVERT} --width=${size} --height=${size} --format=png --output=${png} ${KORVEL_ICON_SVG}
    DEPENDS ${KORVEL_ICON_SVG}
    COMMENT "Rendering the ${size}x${size} application icon"
    VERBATIM)
  list(APPEND icon_pngs ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(korvel_icons ALL DEPENDS ${icon_pngs})

configure_file(${CMAKE_SOURCE_DIR}/packaging/linux/${KORVEL_APP_ID}.metainfo.xml.in
  ${CMAKE_BINARY_DIR}/packaging/${KORVEL_APP_ID}.metainfo.xml @ONLY)

install(TARGETS korvelin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/${KORVEL_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${KORVEL_ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
  RENAME ${KORVEL_APP_ID}.svg)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${KORVEL_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The Debian package. Library dependencies are read from the program itself
# (dpkg-shlibdeps); the desktop database and icon cache are refreshed by the
# triggers of desktop-file-utils and hicolor-icon-theme.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvelin)
set(CPACK_PACKAGE_VERSION ${KORVEL_VERSION})
set(CPACK_PACKAGE_VENDOR Korvelin)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client of the Korvelin AI model site")
set(CPACK_PACKAGE_DESCRIPTION "Sign in to the Korvelin site, see balance and usage, top up, and connect\nthe coding agents and chat applications of this computer to the site's\nmodels in one click.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Korvelin <support@korvel.app>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://korvel.app/)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The session is kept in the Secret Service; links open in the default browser.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager, xdg-utils")
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
include(CPack)
