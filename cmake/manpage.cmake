# Manual pages: <name>.1.in with the version filled in, compressed as Debian installs manual
# pages, for cmake --install and the packages alike.
# orbin_manpage(<source .1.in> <install component>)
function(orbin_manpage source component)
  get_filename_component(page ${source} NAME_WLE)
  configure_file(${source} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  # -n: no name or time stamp in the header, so the same page gives the same bytes.
  execute_process(COMMAND gzip -9n INPUT_FILE ${PROJECT_BINARY_DIR}/man/${page}
                  OUTPUT_FILE ${PROJECT_BINARY_DIR}/man/${page}.gz COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${PROJECT_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()

orbin_manpage(${PROJECT_SOURCE_DIR}/relay/man/nsferry.1.in native)
orbin_manpage(${PROJECT_SOURCE_DIR}/platform/orbin_server/man/orbin-server.1.in standin)
