# cmake --install build --prefix P installs (LIB is lib/<multiarch triplet> on Debian, else lib):
#   P/bin/nsferry, P/bin/orbin-server
#   P/LIB/liborbin_api.so.<version> (SONAME liborbin_api.so.<major>) with its headers in
#     P/include/orbin_api, a pkg-config file (pkg-config --cflags --libs orbin_api) and a CMake
#     package (find_package(orbin_api), target orbin::orbin_api)
#   P/lib/python3/dist-packages/mervo/orbin/_cmn/: the four extension modules and their stubs
#   P/share/man/man1/nsferry.1.gz
# and, so that the installed tree works on a machine without the router platform, the
# platform stand-in's libraries, its mervo package tree and P/share/man/man1/orbin-server.1.gz
# (the manual pages: cmake/manpage.cmake).
#
# Every rule names the Debian package its files go to (cmake/packaging.cmake):
#   native   orbin-native            the product at run time
#   dev      liborbin-api-dev        building clients of liborbin_api
#   standin  orbin-platform-standin  the platform stand-in, with what building against it needs

# Debian keeps libraries in lib/<triplet> (multiarch); so does every install from this build,
# whatever its prefix, so that the packages and a plain install have one layout.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Debian's Python looks in lib/python3/dist-packages, which is not per architecture.
set(ORBIN_INSTALL_PYDIR lib/python3/dist-packages CACHE PATH
    "Where the Python packages go, under the install prefix")

# orbin_install_rpath(<target> <install dir>): installed binaries find the installed libraries
# relative to themselves, so the tree works under any prefix without LD_LIBRARY_PATH.
function(orbin_install_rpath target dir)
  file(RELATIVE_PATH up /${dir} /${CMAKE_INSTALL_LIBDIR})
  if(up STREQUAL "")
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  else()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${up}")
  endif()
endfunction()

# Shared libraries carry a SONAME and a version, as Debian's shlibs and ldconfig expect.
set(platform_libs platform_alloc platform_evm platform_ipc platform_tamo platform_paclient platform_tvclient)
foreach(lib orbin_api ${platform_libs})
  set_target_properties(${lib} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  orbin_install_rpath(${lib} ${CMAKE_INSTALL_LIBDIR})
endforeach()

# The product: nsferry, liborbin_api and its development files.
orbin_install_rpath(nsferry ${CMAKE_INSTALL_BINDIR})
install(TARGETS nsferry RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT native)
install(TARGETS orbin_api EXPORT orbin_apiTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT native NAMELINK_COMPONENT dev
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orbin_api)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/client_api/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orbin_api
        COMPONENT dev FILES_MATCHING PATTERN "*.h")

install(EXPORT orbin_apiTargets NAMESPACE orbin:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orbin_api COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/orbin_apiConfig.cmake.in
  ${PROJECT_BINARY_DIR}/orbin_apiConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orbin_api)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/orbin_apiConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/orbin_apiConfig.cmake ${PROJECT_BINARY_DIR}/orbin_apiConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orbin_api COMPONENT dev)
# The pkg-config file finds the prefix from where it lies: this many levels above it. A client
# built against an install under another prefix than /usr gets an rpath to the prefix's
# library directory, so that it runs without LD_LIBRARY_PATH; under /usr (the Debian package,
# or a system install) the loader finds the library by itself. The prefix is known only when
# installing, so both forms are made here and the install picks one.
file(RELATIVE_PATH ORBIN_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
set(ORBIN_PC_RPATH "-Wl,-rpath,\${libdir} ")
configure_file(${PROJECT_SOURCE_DIR}/cmake/orbin_api.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/prefix/orbin_api.pc @ONLY)
set(ORBIN_PC_RPATH "")
configure_file(${PROJECT_SOURCE_DIR}/cmake/orbin_api.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/system/orbin_api.pc @ONLY)
install(CODE "
  string(REGEX REPLACE \"/+$\" \"\" prefix \"\${CMAKE_INSTALL_PREFIX}\")
  if(prefix STREQUAL \"/usr\")
    set(pc_variant system)
  else()
    set(pc_variant prefix)
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
       FILES \"${PROJECT_BINARY_DIR}/pkgconfig/\${pc_variant}/orbin_api.pc\")" COMPONENT dev)

# The product's Python modules (with their stubs), inside the stand-in's mervo.orbin._cmn
# package: the package directory and its Python files belong to the stand-in, only these
# eight files to the product.
if(ORBIN_PYTHON)
  set(module_dir ${ORBIN_INSTALL_PYDIR}/mervo/orbin/_cmn)
  foreach(mod orbin_api_py orbin_tvcl_py orbin_delf_py orbin_syslog_py)
    orbin_install_rpath(${mod} ${module_dir})
    install(TARGETS ${mod} LIBRARY DESTINATION ${module_dir} COMPONENT native)
    get_target_property(name ${mod} OUTPUT_NAME)
    install(FILES ${ORBIN_PYTHON_DIR}/mervo/orbin/_cmn/${name}.pyi DESTINATION ${module_dir} COMPONENT native)
  endforeach()
endif()

# The platform stand-in: its libraries with their link names, the platform headers that the
# public headers of liborbin_api include, orbin-server, and the mervo package tree.
install(TARGETS platform_kerrno platform_alloc platform_evm platform_ipc EXPORT orbin_apiTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT standin)
install(TARGETS platform_tamo platform_paclient platform_tvclient
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT standin)
install(FILES ${PROJECT_SOURCE_DIR}/platform/kerrno/include/kerrno.h
              ${PROJECT_SOURCE_DIR}/platform/alloc/include/platform_alloc.h
              ${PROJECT_SOURCE_DIR}/platform/evm/include/evm.h
              ${PROJECT_SOURCE_DIR}/platform/ipc/include/ipc.h
              ${PROJECT_SOURCE_DIR}/platform/ipc/include/zarq.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orbin_api COMPONENT standin)
orbin_install_rpath(orbin_server ${CMAKE_INSTALL_BINDIR})
install(TARGETS orbin_server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT standin)
if(ORBIN_PYTHON)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/python/mervo DESTINATION ${ORBIN_INSTALL_PYDIR}
          COMPONENT standin PATTERN "__pycache__" EXCLUDE)
  foreach(mod mervo_evm_py mervo_kerrno_py mervo_sim_ipc_py mervo_sim_tamo_py mervo_sim_pa_py mervo_sim_travin_py)
    get_target_property(subdir ${mod} LIBRARY_OUTPUT_DIRECTORY)
    file(RELATIVE_PATH subdir ${ORBIN_PYTHON_DIR} ${subdir})
    orbin_install_rpath(${mod} ${ORBIN_INSTALL_PYDIR}/${subdir})
    install(TARGETS ${mod} LIBRARY DESTINATION ${ORBIN_INSTALL_PYDIR}/${subdir} COMPONENT standin)
  endforeach()
endif()
