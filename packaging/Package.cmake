# The Debian package, made by CPack from the same install rules as cmake --install:
#
#   cpack --config build-deb/CPackConfig.cmake      (scripts/package-deb does it all)
#
# Its Depends come from dpkg-shlibdeps on the installed programs, plus the session bus that starts
# the server.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME folio)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Folio developers")
set(CPACK_PACKAGE_CONTACT "${FOLIO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PDF viewer with a separate document server")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "default-dbus-session-bus | dbus-session-bus")
# The window's font (Tahoma, which Wine's fonts provide); without it the toolkit picks another.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wine")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack puts the summary first and indents each line; an empty line becomes Debian's " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Folio shows one PDF document at a time in a small window with buttons to
open a document, page back and forth, zoom to actual size or to the whole
page, and print every page on the default printer.

The documents are opened, drawn and printed by folio-server, which the
D-Bus session bus starts on the first open and which draws each document
in an X window inside the viewer's.")

include(CPack)
