# cmake --install build --prefix P installs:
#   P/bin/nsferry, P/bin/orbin-server
#   P/lib/liborbin_api.so with its headers in P/include/orbin_api, a pkg-config file
#     (pkg-config --cflags --libs orbin_api) and a CMake package (find_package(orbin_api),
#     target orbin::orbin_api)
#   P/lib/python3/dist-packages/mervo/orbin/_cmn/: the four extension modules and their stubs
# and, so that the installed tree works on a machine without the router platform, the
# platform stand-in's libraries and its mervo package tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ORBIN_INSTALL_PYDIR ${CMAKE_INSTALL_LIBDIR}/python3/dist-packages CACHE PATH
    "Where the Python packages go, under the install prefix")

# Installed libraries find each other next to themselves; modules find them from their package.
set(platform_libs platform_alloc platform_evm platform_ipc platform_tamo platform_paclient platform_tvclient)
foreach(lib orbin_api ${platform_libs})
  set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
endforeach()

set_target_properties(orbin_server PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
install(TARGETS nsferry orbin_server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(TARGETS orbin_api platform_alloc platform_evm platform_ipc EXPORT orbin_apiTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orbin_api)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/client_api/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orbin_api
        FILES_MATCHING PATTERN "*.h")
# The platform headers that the public headers include.
install(FILES ${PROJECT_SOURCE_DIR}/platform/alloc/include/platform_alloc.h
              ${PROJECT_SOURCE_DIR}/platform/evm/include/evm.h
              ${PROJECT_SOURCE_DIR}/platform/ipc/include/ipc.h
              ${PROJECT_SOURCE_DIR}/platform/ipc/include/zarq.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orbin_api)
install(TARGETS platform_tamo platform_paclient platform_tvclient
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(EXPORT orbin_apiTargets NAMESPACE orbin:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orbin_api)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/orbin_apiConfig.cmake.in
  ${PROJECT_BINARY_DIR}/orbin_apiConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orbin_api)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/orbin_apiConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/orbin_apiConfig.cmake ${PROJECT_BINARY_DIR}/orbin_apiConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orbin_api)
configure_file(${PROJECT_SOURCE_DIR}/cmake/orbin_api.pc.in ${PROJECT_BINARY_DIR}/orbin_api.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orbin_api.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Python: the product's modules (with their stubs) and the stand-in's package tree.
set(module_dir ${ORBIN_INSTALL_PYDIR}/mervo/orbin/_cmn)
foreach(mod orbin_api_py orbin_tvcl_py orbin_delf_py orbin_syslog_py)
  set_target_properties(${mod} PROPERTIES INSTALL_RPATH "$ORIGIN/../../../../..")
  install(TARGETS ${mod} LIBRARY DESTINATION ${module_dir})
endforeach()
install(DIRECTORY ${ORBIN_PYTHON_DIR}/mervo/orbin/_cmn/ DESTINATION ${module_dir} FILES_MATCHING PATTERN "*.pyi")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/python/mervo DESTINATION ${ORBIN_INSTALL_PYDIR}
        PATTERN "__pycache__" EXCLUDE)
foreach(mod mervo_evm_py mervo_kerrno_py mervo_sim_ipc_py mervo_sim_tamo_py mervo_sim_pa_py mervo_sim_travin_py)
  get_target_property(subdir ${mod} LIBRARY_OUTPUT_DIRECTORY)
  file(RELATIVE_PATH subdir ${ORBIN_PYTHON_DIR} ${subdir})
  string(REGEX REPLACE "[^/]+" ".." up ${subdir})
  set_target_properties(${mod} PROPERTIES INSTALL_RPATH "$ORIGIN/${up}/../..")
  install(TARGETS ${mod} LIBRARY DESTINATION ${ORBIN_INSTALL_PYDIR}/${subdir})
endforeach()
