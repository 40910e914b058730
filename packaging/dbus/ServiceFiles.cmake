# One D-Bus service file per class that folio-server serves: the bus starts the server when a client
# first asks for one of them. The build tree gets files that start the server just built (a test bus
# is configured with that folder); the installed files start the installed server.
set(FOLIO_CLASSES
  85DE1C45_2C66_101B_B02E_04021C009402   # application
  72498821_3203_101B_B02E_04021C009402   # document view
  FF76CB60_2E68_101B_B02E_04021C009402   # document
  E0E2408B_F751_4C49_8543_A11266600EB6)  # page view

foreach(token ${FOLIO_CLASSES})
  set(FOLIO_CLASS_BUS_NAME "Folio.Class.CLSID_${token}")
  set(FOLIO_SERVER_EXEC "@FOLIO_SERVER_EXEC@")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/folio-class.service.in
    ${CMAKE_BINARY_DIR}/packaging/dbus/${FOLIO_CLASS_BUS_NAME}.service.in @ONLY)
  # Build tree: the server's path is known only at generation time.
  file(READ ${CMAKE_BINARY_DIR}/packaging/dbus/${FOLIO_CLASS_BUS_NAME}.service.in template)
  string(REPLACE "@FOLIO_SERVER_EXEC@" "$<TARGET_FILE:folio-server>" build_text "${template}")
  file(GENERATE OUTPUT ${FOLIO_BUILD_SERVICE_DIR}/${FOLIO_CLASS_BUS_NAME}.service CONTENT "${build_text}")
  # Installed: the server in the bin folder of the prefix given at install time (cmake --install
  # --prefix), which may differ from the one the build was configured with.
  install(CODE "
    set(service \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/dbus-1/services/${FOLIO_CLASS_BUS_NAME}.service\")
    message(STATUS \"Installing: \${service}\")
    string(REPLACE \"@FOLIO_SERVER_EXEC@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/folio-server\" text [[${template}]])
    file(WRITE \"\${service}\" \"\${text}\")")
endforeach()
