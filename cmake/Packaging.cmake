# Debian packages with CPack, from one build (scripts/package):
#   lumafen-setup         the installer, its helpers and core library, the manual page
#   lumafen-setup-window  the window module, its desktop entry and icons
# Dependencies come from dpkg-shlibdeps; the window's package also needs the
# installer's of the same version.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumafen-setup)
set(CPACK_PACKAGE_VENDOR "Lumafen")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${LUMAFEN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_COMPONENTS_ALL installer)
if(LUMAFEN_WINDOW)
  list(APPEND CPACK_COMPONENTS_ALL window)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE "${LUMAFEN_PACKAGE_RELEASE}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LUMAFEN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE lumafen-setup)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://lumafen.app")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The core library is private to the installer (in its libexec folder): shlibdeps
# finds it there when it reads the programs that use it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${LUMAFEN_LIBEXEC_DIR}")

set(CPACK_DEBIAN_INSTALLER_PACKAGE_NAME lumafen-setup)
# CPack indents the description's further lines itself.
set(CPACK_DEBIAN_INSTALLER_DESCRIPTION "installer for the Lumafen app
Lumafen Setup asks the Lumafen Store for the current release of the Lumafen
app, downloads it, checks its SHA-256 checksum and puts it into an
Applications folder in place of any earlier copy. This package holds the
command-line installer (lumafen-setup --headless) and its helpers; the
window comes with lumafen-setup-window.")

set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME lumafen-setup-window)
set(CPACK_DEBIAN_WINDOW_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "lumafen-setup (= ${PROJECT_VERSION}-${LUMAFEN_PACKAGE_RELEASE})")
set(CPACK_DEBIAN_WINDOW_DESCRIPTION "installer for the Lumafen app - window
Lumafen Setup asks the Lumafen Store for the current release of the Lumafen
app, downloads it, checks it and puts it into an Applications folder. This
package adds the installer's window (Qt 6) and its menu entry.")

include(CPack)
