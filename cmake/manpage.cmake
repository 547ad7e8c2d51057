# The manual page of nsferry: relay/man/nsferry.1.in with the version filled in, compressed as
# Debian installs manual pages, for cmake --install and the package alike.
configure_file(${PROJECT_SOURCE_DIR}/relay/man/nsferry.1.in ${PROJECT_BINARY_DIR}/man/nsferry.1 @ONLY)
# -n: no name or time stamp in the header, so the same page gives the same bytes.
execute_process(COMMAND gzip -9n INPUT_FILE ${PROJECT_BINARY_DIR}/man/nsferry.1
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/man/nsferry.1.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${PROJECT_BINARY_DIR}/man/nsferry.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT native)
