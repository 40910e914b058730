# SPDX-License-Identifier: AGPL-3.0-or-later
# One D-Bus interface description file per interface that folio-server answers, written by a small
# program from the interfaces' method lists and texts in Imports/, so that programs in any language
# can read what the server offers (gdbus-codegen, D-Bus browsers). Installed where such files go,
# share/dbus-1/interfaces.
add_executable(folio-make-interface-files ${CMAKE_CURRENT_LIST_DIR}/make_interface_files.cpp)
target_link_libraries(folio-make-interface-files PRIVATE folio_interfaces)
folio_warnings(folio-make-interface-files)

# The stamp's folder is made here: Ninja makes the folders of a rule's outputs itself, Make does not.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/dbus)
set(FOLIO_BUILD_INTERFACE_DIR "${CMAKE_BINARY_DIR}/share/dbus-1/interfaces")
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/dbus/interface-files.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${FOLIO_BUILD_INTERFACE_DIR}
  COMMAND folio-make-interface-files ${FOLIO_BUILD_INTERFACE_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/packaging/dbus/interface-files.stamp
  DEPENDS folio-make-interface-files
  COMMENT "Writing the D-Bus interface files of the server's interfaces"
  VERBATIM)
add_custom_target(folio-interface-files ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/dbus/interface-files.stamp)
install(DIRECTORY ${FOLIO_BUILD_INTERFACE_DIR}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/interfaces
  FILES_MATCHING PATTERN "*.xml")
