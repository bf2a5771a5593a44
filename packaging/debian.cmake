# Debian packages from the same install rules (CPack DEB), one per install component:
#   libnuvsdk0      runtime  the library; dependencies from dpkg-shlibdeps, and libssl3 by
#                            hand: Qt loads OpenSSL at run time, so no ELF entry names it
#   libnuvsdk-dev   dev      header and constants table, the .so link, pkg-config file, CMake
#                            package, sample settings and example hosts
#   libnuvsdk-java  java     nuvsdk.jar (needs libnuvsdk0 for its native side)
#   nuvsdk-tools    tools    nuvpos and both simulators
# scripts/package configures a build for /usr and runs cpack in it. CPack rather than a
# debian/ source package: the packages come from the install rules every other install uses,
# with no second description of what goes where, and building them needs no debhelper.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nuvsdk)
set(CPACK_PACKAGE_VENDOR Tamrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "nuvsdk maintainers <packaging@tamrix.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev java tools)
if(NOT TARGET nuvsdk_java)
  list(REMOVE_ITEM CPACK_COMPONENTS_ALL java)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Control files (the trigger, the symbols file) as Debian wants them, 0644, whatever the
# checkout's umask gave them: a group-writable one is an error to lintian.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# Binaries are stripped by the install rules; the packages carry no debug info.
set(CPACK_STRIP_FILES ON)
# The tools link libnuvsdk.so.0 of this very build, which no installed package provides yet.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)

set(_deb_version ${PROJECT_VERSION})
set(_deb_control ${PROJECT_BINARY_DIR}/packaging/debian-control)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libnuvsdk0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libssl3")
# The ldconfig trigger (lintian wants it; CPack's own postinst and postrm call ldconfig too,
# which lintian notes as redundant: scripts that do nothing instead would be noted as empty,
# so libnuvsdk0.lintian-overrides says why the call stays).
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/debian/libnuvsdk0.triggers ${_deb_control}/libnuvsdk0/triggers COPYONLY)
# Its symbols file: scripts/package makes it from packaging/debian/libnuvsdk0.symbols with
# dpkg-gensymbols once the library is built, and fails when the library lost or gained a symbol
# of the C interface (the Java binding's methods, a pattern there, come with the constants table).
set(NUVSDK_DEB_SYMBOLS_TEMPLATE ${CMAKE_CURRENT_SOURCE_DIR}/debian/libnuvsdk0.symbols CACHE INTERNAL "")
set(NUVSDK_DEB_SYMBOLS ${_deb_control}/libnuvsdk0/symbols CACHE INTERNAL "")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${_deb_control}/libnuvsdk0/triggers;${NUVSDK_DEB_SYMBOLS}")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "payment SDK for point-of-sale applications (library)
libnuvsdk.so reads cards on an Ingenico iPP3xx pinpad (Bluetooth, or TLS over
TCP), posts card transactions to a payment gateway over HTTPS and completes
the chip exchange on the pinpad. Hosts use its C++ header (libnuvsdk-dev) or
its Java classes (libnuvsdk-java).")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libnuvsdk-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libnuvsdk0 (= ${_deb_version})")
set(CPACK_COMPONENT_DEV_DESCRIPTION "payment SDK for point-of-sale applications (development files)
The C++ header nuvsdk.h and its constants table, the libnuvsdk.so link, a
pkg-config file and a CMake package (find_package(nuvsdk) gives the target
nuvsdk::nuvsdk), a commented sample of every setting and the example hosts.")

set(CPACK_DEBIAN_JAVA_PACKAGE_NAME libnuvsdk-java)
set(CPACK_DEBIAN_JAVA_PACKAGE_SECTION java)
set(CPACK_DEBIAN_JAVA_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_JAVA_PACKAGE_DEPENDS "libnuvsdk0 (>= ${_deb_version})")
set(CPACK_COMPONENT_JAVA_DESCRIPTION "payment SDK for point-of-sale applications (Java classes)
nuvsdk.jar holds the classes com.tamrix.sdk.iNUVManager, iNUVManagerNotify
and nuvJNI, the Java side of libnuvsdk.so.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME nuvsdk-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
# openssl: the pinpad simulator makes its certificates with the openssl command.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libnuvsdk0 (= ${_deb_version}), openssl")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "payment SDK for point-of-sale applications (host tool and simulators)
nuvpos posts requests through libnuvsdk.so and prints the responses;
nuvpos --serve runs a sandbox for one's own host. pinpad-simulator plays an
iPP3xx pinpad over TLS with test cards, gateway-simulator an HTTPS sandbox
gateway.")

# Each package's copyright and changelog, as Debian wants them.
set(_deb_doc ${PROJECT_BINARY_DIR}/packaging/debian-doc)
file(MAKE_DIRECTORY ${_deb_doc})
execute_process(COMMAND gzip -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog
  OUTPUT_FILE ${_deb_doc}/changelog.gz RESULT_VARIABLE _gzip)
if(NOT _gzip EQUAL 0)
  message(FATAL_ERROR "cannot compress packaging/debian/changelog")
endif()
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} _upper)
  set(_package ${CPACK_DEBIAN_${_upper}_PACKAGE_NAME})
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/debian/copyright ${_deb_doc}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_package}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
  # lintian's overrides of the package, each with its reason (debian/<package>.lintian-overrides).
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/debian/${_package}.lintian-overrides)
    install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/debian/${_package}.lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${_package}
      COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endforeach()

include(CPack)
