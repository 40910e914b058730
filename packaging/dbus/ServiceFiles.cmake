# SPDX-License-Identifier: AGPL-3.0-or-later
# One D-Bus service file per class that folio-server serves: the bus starts the server when a client
# first asks for one of them. A small program built first writes them from the classes' table in
# Imports/ and the transport's names for classes, so that the list of classes is written nowhere
# else. The build tree gets files that start the server just built (a test bus is configured with
# that folder); the installed files start the installed server.
add_executable(folio-make-service-files ${CMAKE_CURRENT_LIST_DIR}/make_service_files.cpp)
target_link_libraries(folio-make-service-files PRIVATE folio_interfaces folio_com_bus)
folio_warnings(folio-make-service-files)

# The stamp's folder is made here: Ninja makes the folders of a rule's outputs itself, Make does not.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/dbus)
set(FOLIO_INSTALL_SERVICE_TEMPLATES ${CMAKE_BINARY_DIR}/packaging/dbus/installed)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/dbus/service-files.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${FOLIO_BUILD_SERVICE_DIR} ${FOLIO_INSTALL_SERVICE_TEMPLATES}
  COMMAND folio-make-service-files ${FOLIO_BUILD_SERVICE_DIR} $<TARGET_FILE:folio-server>
  COMMAND folio-make-service-files ${FOLIO_INSTALL_SERVICE_TEMPLATES} @FOLIO_SERVER_EXEC@
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/packaging/dbus/service-files.stamp
  DEPENDS folio-make-service-files
  COMMENT "Writing the D-Bus service files of the server's classes"
  VERBATIM)
add_custom_target(folio-service-files ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/dbus/service-files.stamp)

# Installed: the server in libexec/folio under the prefix given at install time (cmake --install
# --prefix), which may differ from the one the build was configured with.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBEXECDIR}")
  set(folio_installed_server "${CMAKE_INSTALL_LIBEXECDIR}/folio/folio-server")
else()
  set(folio_installed_server "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/folio/folio-server")
endif()
install(CODE "
  file(GLOB templates \"${FOLIO_INSTALL_SERVICE_TEMPLATES}/*.service\")
  foreach(template \${templates})
    get_filename_component(name \${template} NAME)
    set(service \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/dbus-1/services/\${name}\")
    message(STATUS \"Installing: \${service}\")
    file(READ \${template} text)
    string(REPLACE \"@FOLIO_SERVER_EXEC@\" \"${folio_installed_server}\" text \"\${text}\")
    file(WRITE \"\${service}\" \"\${text}\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${service}\")
  endforeach()")
