# Linux: the Debian packages, split as Debian splits a library (one CPack DEB
# component each), and the files every install gets beside the libraries.
#   libzor-conf-rozivizaz<SOVERSION>  runtime: the three shared libraries
#   libzor-conf-rozivizaz-dev         dev:     headers, .so links, CMake and pkg-config files
#   mspudp                            tools:   mspudp, its man page, the Wireshark dissector
# and a -dbgsym package with the separated debug symbols of each of the first
# and the last. One runtime package holds the three libraries, as Debian
# allows for libraries of one source whose SONAMEs change together: theirs
# all carry ZOR_SOVERSION and are only ever released together, so three
# packages would always be installed and upgraded as one.
set(ZOR_PACKAGE_CONTACT "zor_conf_rozivizaz maintainers <maintainers@zor-conf-rozivizaz.invalid>"
    CACHE STRING "Maintainer of the Debian packages, \"Name <address>\": set it to the packager's own")
# The date of this release, for the Debian change log (RFC 5322 form).
set(ZOR_RELEASE_DATE "Sun, 03 Jan 2027 12:00:00 +0000")

set(ZOR_DEB_RUNTIME_NAME libzor-conf-rozivizaz${ZOR_SOVERSION})
set(ZOR_DEB_REVISION 1)
set(ZOR_DEB_VERSION ${PROJECT_VERSION}-${ZOR_DEB_REVISION})
set(ZOR_DEB_SOURCE zor-conf-rozivizaz)
set(ZOR_DEB_DATE ${ZOR_RELEASE_DATE})
set(zor_deb_dir ${PROJECT_BINARY_DIR}/debian)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${zor_deb_dir}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.Debian.in ${zor_deb_dir}/changelog.Debian @ONLY)

# Man page and change logs compressed as Debian wants them: gzip -9, with no
# name or time stamp, so that a rebuild gives the same bytes.
find_program(ZOR_GZIP gzip REQUIRED)
set(zor_gz_outputs)
foreach(pair "${PROJECT_SOURCE_DIR}/docs/mspudp.1|mspudp.1.gz" "${zor_deb_dir}/changelog.Debian|changelog.Debian.gz"
             "${PROJECT_SOURCE_DIR}/CHANGELOG.md|changelog.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 in)
  list(GET pair 1 out)
  add_custom_command(OUTPUT ${zor_deb_dir}/${out}
    COMMAND ${ZOR_GZIP} -9nc ${in} > ${zor_deb_dir}/${out}
    DEPENDS ${in} VERBATIM)
  list(APPEND zor_gz_outputs ${zor_deb_dir}/${out})
endforeach()
add_custom_target(zor_packaged_docs ALL DEPENDS ${zor_gz_outputs})
if(TARGET zor_api_html)
  add_dependencies(zor_packaged_docs zor_api_html)
endif()

# The man page goes with the program (a library-only build has none).
if(TARGET mspudp)
  install(FILES ${zor_deb_dir}/mspudp.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
  # Debian's layout: each package's own copyright file and change logs.
  foreach(comp_pkg "runtime|${ZOR_DEB_RUNTIME_NAME}" "dev|libzor-conf-rozivizaz-dev" "tools|mspudp")
    string(REPLACE "|" ";" comp_pkg "${comp_pkg}")
    list(GET comp_pkg 0 comp)
    list(GET comp_pkg 1 pkg)
    install(FILES ${zor_deb_dir}/copyright ${zor_deb_dir}/changelog.Debian.gz ${zor_deb_dir}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg} COMPONENT ${comp})
  endforeach()
  # The API documentation of the public headers (docs/CMakeLists.txt), with
  # the development files it documents.
  # doc-base registers it with the system's documentation browsers. The
  # pages keep Doxygen's own jquery.js, which lintian accepts; they are made
  # without the search page, whose scripts need more.
  if(TARGET zor_api_html)
    install(DIRECTORY ${ZOR_API_HTML_DIR}/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libzor-conf-rozivizaz-dev/html
            COMPONENT dev)
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/libzor-conf-rozivizaz-dev.doc-base
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc-base RENAME libzor-conf-rozivizaz-dev COMPONENT dev)
  endif()
else()
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
endif()

# Values reach CPack as written here, without a second round of escaping.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_PACKAGE_NAME zor-conf-rozivizaz)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ZOR_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZOR_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_SOURCE ${ZOR_DEB_SOURCE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Control files and data with the modes lintian expects, whatever the umask.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ZOR_DEB_RUNTIME_NAME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "MSP UDP transport socket library and its host libraries
One UDP transport socket that carries the traffic of many local conference
users over one local UDP port to a media server, with AES-256-CBC and
AES-256-GCM payloads.
.
This package holds the shared libraries zor_conf_rozivizaz (the transport
socket), zor_conf_vazerir (objects, engines, streams, tracing) and
zor_conf_vedave (non-blocking UDP sockets on an engine).")
# The ldconfig trigger, which Debian prefers to maintainer scripts that run it.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)

# The symbols file: every exported symbol with the first version that had it,
# so that a package built against ours depends on the oldest runtime package
# that has what it uses. cmake/debian/libzor-conf-rozivizaz.symbols is its
# template (demangled C++ names, #PACKAGE# for the package name), written by
# scripts/update-symbols.sh; dpkg-gensymbols turns it into the binary form
# from the built libraries here, and scripts/check-deb.sh fails when the
# packaged libraries export anything else (dpkg-gensymbols -c4).
find_program(ZOR_DPKG_GENSYMBOLS dpkg-gensymbols)
if(ZOR_DPKG_GENSYMBOLS)
  set(zor_symbols_template ${PROJECT_SOURCE_DIR}/cmake/debian/libzor-conf-rozivizaz.symbols)
  set(zor_symbols_libraries)
  foreach(lib zor_conf_vazerir zor_conf_vedave zor_conf_rozivizaz)
    list(APPEND zor_symbols_libraries -e$<TARGET_FILE:${lib}>)
  endforeach()
  # -c0: the package gets what the libraries export, new symbols at this
  # version; the check against the template is check-deb.sh's.
  add_custom_command(OUTPUT ${zor_deb_dir}/symbols
    COMMAND ${ZOR_DPKG_GENSYMBOLS} -q -c0 -p${ZOR_DEB_RUNTIME_NAME} -v${PROJECT_VERSION} -P${zor_deb_dir}/gensymbols
            -I${zor_symbols_template} -O${zor_deb_dir}/symbols ${zor_symbols_libraries}
    DEPENDS ${zor_symbols_template} zor_conf_vazerir zor_conf_vedave zor_conf_rozivizaz
    COMMENT "Debian symbols file of ${ZOR_DEB_RUNTIME_NAME}"
    VERBATIM)
  add_custom_target(zor_deb_symbols ALL DEPENDS ${zor_deb_dir}/symbols)
  list(APPEND CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${zor_deb_dir}/symbols)
else()
  message(STATUS "dpkg-gensymbols not found (Debian: dpkg-dev): the runtime package gets no symbols file")
endif()

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzor-conf-rozivizaz-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "MSP UDP transport socket library: development files
One UDP transport socket that carries the traffic of many local conference
users over one local UDP port to a media server.
.
This package holds the headers, the .so links, the CMake package
(find_package(zor_conf_rozivizaz)) and the pkg-config files of
zor_conf_rozivizaz, zor_conf_vazerir and zor_conf_vedave.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME mspudp)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "MSP UDP relay server, conference demo and client, Wireshark dissector
mspudp runs on the zor_conf_rozivizaz transport library: a reference relay
server, an encrypted conference over loopback that checks every delivery, a
command-line client for a real server and a soak with loss and restarts.
.
The package also holds the Wireshark Lua dissector of the protocol.")
if(EXISTS ${ZOR_DISSECTOR})
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "wireshark | tshark")
endif()

# The -dev package and mspudp need this very build of the libraries.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)

# libc, libstdc++, libssl3 and libuv1 as dpkg-shlibdeps finds them in the
# binaries. mspudp's dependency on the runtime package is the one above:
# dpkg-shlibdeps finds the libraries in the build tree but not their package.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR}/host/vazerir ${PROJECT_BINARY_DIR}/host/vedave ${PROJECT_BINARY_DIR}/src)
# The shlibs file lets packages built against ours depend on it: any later
# build of the same SONAME will do. dpkg-shlibdeps prefers the symbols file
# where both are; shlibs stays for tools that read only it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Stripped binaries; their debug symbols go into <package>-dbgsym.
set(CPACK_DEBIAN_RUNTIME_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_TOOLS_DEBUGINFO_PACKAGE ON)

# The Debian layout (multiarch libdir, no RPATH) is fixed when the build is
# configured, so cpack can only warn about a build made for another prefix.
set(ZOR_CONFIGURED_PREFIX ${CMAKE_INSTALL_PREFIX})
configure_file(${PROJECT_SOURCE_DIR}/cmake/ZorCPackOptions.cmake.in ${PROJECT_BINARY_DIR}/ZorCPackOptions.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/ZorCPackOptions.cmake)
configure_file(${PROJECT_SOURCE_DIR}/cmake/ZorDebPostBuild.cmake.in ${PROJECT_BINARY_DIR}/ZorDebPostBuild.cmake @ONLY)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/ZorDebPostBuild.cmake)
