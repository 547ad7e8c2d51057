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

# Section-3 pages of liborbin_api, written at build time from its public headers by
# doc/c_api_manpages.py, so that they follow every change of the headers: a page for each header
# whose first comment opens with "/**", and a link to it for each function it documents. An
# exported function that is neither documented nor marked as an internal step fails the build.
# The event manager's header gives the pages of the calls every client makes beside
# liborbin_api's (evm_create, evm_dispatch, evm_destroy); they go with the stand-in's package,
# which ships that header and library.
file(GLOB orbin_api_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/client_api/include/*.h)
list(APPEND orbin_api_headers ${PROJECT_SOURCE_DIR}/platform/evm/include/evm.h)
set(c_api_man_dir ${PROJECT_BINARY_DIR}/man/man3)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/man3.stamp
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/doc/c_api_manpages.py ${PROJECT_VERSION} ${c_api_man_dir}
          ${orbin_api_headers}
  COMMAND ${CMAKE_COMMAND} -E touch ${PROJECT_BINARY_DIR}/man/man3.stamp
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/c_api_manpages.py ${orbin_api_headers}
  COMMENT "Writing the section-3 manual pages of liborbin_api")
add_custom_target(c_api_manpages ALL DEPENDS ${PROJECT_BINARY_DIR}/man/man3.stamp)
install(DIRECTORY ${c_api_man_dir} DESTINATION ${CMAKE_INSTALL_MANDIR} COMPONENT dev PATTERN "evm*" EXCLUDE)
install(DIRECTORY ${c_api_man_dir} DESTINATION ${CMAKE_INSTALL_MANDIR} COMPONENT standin
        FILES_MATCHING PATTERN "evm*")
