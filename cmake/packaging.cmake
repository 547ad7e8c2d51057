# Debian packages from this build, one per install component of cmake/install.cmake:
#   cpack -G DEB --config <build>/CPackConfig.cmake -B <dir>     (scripts/package does this)
# Dependencies on system libraries come from dpkg-shlibdeps; those between the three packages,
# on Python and on socat are declared here. Each package carries a shlibs file and the ldconfig
# trigger for the libraries it ships, and the copyright file and changelog in
# /usr/share/doc/<package>; the stand-in also byte-compiles its Python tree (cmake/debian/).
set(ORBIN_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/cmake/debian)

# The changelog's newest entry names the version the packages get.
file(STRINGS ${ORBIN_DEBIAN_DIR}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^orbin-native \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog needs an entry for version ${PROJECT_VERSION} at its top")
endif()
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/debian)
execute_process(COMMAND gzip -9n INPUT_FILE ${ORBIN_DEBIAN_DIR}/changelog
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ORBIN_DEBIAN_DIR}/changelog)

set(version ${PROJECT_VERSION})
# The extension modules are built for this interpreter's version only.
math(EXPR next_minor "${Python3_VERSION_MINOR} + 1")
set(python "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), python3 (<< ${Python3_VERSION_MAJOR}.${next_minor})")

# orbin_deb_package(<component> <package name> <section> <dependencies> <summary> <description>)
function(orbin_deb_package component name section depends summary description)
  string(TOUPPER ${component} C)
  set(CPACK_DEBIAN_${C}_PACKAGE_NAME ${name} PARENT_SCOPE)
  set(CPACK_DEBIAN_${C}_PACKAGE_SECTION ${section} PARENT_SCOPE)
  set(CPACK_DEBIAN_${C}_PACKAGE_DEPENDS "${depends}" PARENT_SCOPE)
  set(CPACK_DEBIAN_${C}_DESCRIPTION "${summary}\n${description}" PARENT_SCOPE)
  install(FILES ${ORBIN_DEBIAN_DIR}/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name} COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

# orbin-native needs the router platform's libraries and Python packages, which on a router the
# platform itself installs: it depends on the virtual package orbin-platform, which a package of
# the platform provides, and so does the stand-in.
orbin_deb_package(native orbin-native net
  "orbin-platform, ${python}, socat, adduser"
  "native part of the orbin application manager"
  "nsferry relays a TCP port of a hosted application from one VRF network
namespace to another: it joins the two with a veth pair addressed from a /31
pool, checks the link with ICMP echo and runs socat across it. liborbin_api is
the asynchronous C client library of the manager's request protocol. The
Python extension modules _orbin_api, _tvcl, _delf and _syslog, in the package
mervo.orbin._cmn, give the manager its client, the registration of application
ports with the socket broker, flow binds with the port-arbitration service,
and its system messages.")

# Building a client needs the platform's development files (the headers that liborbin_api's
# headers include, the link names): the virtual package orbin-platform-dev, which the platform's
# development package provides, and so does the stand-in.
orbin_deb_package(dev liborbin-api-dev libdevel
  "orbin-native (= ${version}), orbin-platform-dev"
  "development files of liborbin_api, the orbin manager's client library"
  "Headers, the pkg-config file (orbin_api) and the CMake package
(find_package(orbin_api), target orbin::orbin_api) for building clients of
liborbin_api, the asynchronous C client library of the orbin application
manager's request protocol.")

orbin_deb_package(standin orbin-platform-standin misc
  "orbin-native (= ${version}), ${python}"
  "stand-in for the router platform, for machines without it"
  "Not part of the product, and not for a router: install it only where the
router platform is absent, to run and test orbin-native there. It holds small
working versions of the platform libraries that orbin-native links against
(event manager, asynchronous IPC and service directory, allocation helpers,
and the clients of the socket broker, the port-arbitration service and the
system-message service), with their headers and link names; the platform's
Python package tree mervo; and orbin-server, a reference server of the
manager's request protocol.")

set(CPACK_DEBIAN_STANDIN_PACKAGE_PROVIDES "orbin-platform, orbin-platform-dev")

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL native dev standin)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_PACKAGE_NAME orbin-native)
set(CPACK_PACKAGE_VENDOR "orbin native developers")
set(CPACK_PACKAGE_CONTACT "orbin native maintainers <orbin-native@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE orbin-native)
set(CPACK_DEBIAN_PACKAGE_VERSION ${version})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# System libraries: dpkg-shlibdeps. Our own libraries are found in the build tree and left to
# the declared dependencies above.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The ldconfig trigger for the libraries; the stand-in's Python tree is byte-compiled when
# installed and cleaned before removal.
# liborbin_api's symbols file (the functions of liborbin_api.so.0 and the version each came
# with; client_api/abi/check keeps it in step) goes with the package that ships the library,
# where dpkg-shlibdeps looks for it when a client's package is built.
set(CPACK_DEBIAN_NATIVE_PACKAGE_CONTROL_EXTRA
    ${ORBIN_DEBIAN_DIR}/triggers ${ORBIN_DEBIAN_DIR}/native/postinst ${ORBIN_DEBIAN_DIR}/native/symbols)
set(CPACK_DEBIAN_STANDIN_PACKAGE_CONTROL_EXTRA
    ${ORBIN_DEBIAN_DIR}/triggers ${ORBIN_DEBIAN_DIR}/standin/postinst ${ORBIN_DEBIAN_DIR}/standin/prerm)
set(CPACK_PROJECT_CONFIG_FILE ${ORBIN_DEBIAN_DIR}/cpack_options.cmake)
include(CPack)

# cpack runs the preinstall target first; the packages are made from what is built already,
# so that it never rebuilds the tree (the package test runs inside ctest).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

if(NOT ORBIN_SANITIZE)
  add_test(NAME debian_packages COMMAND ${PROJECT_SOURCE_DIR}/tests/package_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(debian_packages PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)
endif()
