# What an installed zor_conf_rozivizaz offers its users beyond the libraries
# themselves (their install rules are in zor_install_library): the CMake
# package, pkg-config files, the Wireshark dissector, and the Debian package.
include(CMakePackageConfigHelpers)

install(EXPORT zor_conf_rozivizaz_targets
  FILE zor_conf_rozivizazTargets.cmake
  NAMESPACE zor_conf_rozivizaz::
  DESTINATION ${ZOR_INSTALL_CMAKEDIR}
  COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zor_conf_rozivizazConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zor_conf_rozivizazConfig.cmake
  INSTALL_DESTINATION ${ZOR_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zor_conf_rozivizazConfigVersion.cmake
  COMPATIBILITY ${ZOR_VERSION_COMPATIBILITY})
install(FILES ${PROJECT_BINARY_DIR}/zor_conf_rozivizazConfig.cmake
              ${PROJECT_BINARY_DIR}/zor_conf_rozivizazConfigVersion.cmake
  DESTINATION ${ZOR_INSTALL_CMAKEDIR}
  COMPONENT dev)

# pkg-config: one file per library, each requiring exactly the version it was
# built with, since the three are only ever released together.
function(zor_install_pkgconfig name description requires extra_flags)
  if(IS_ABSOLUTE ${ZOR_INSTALL_PKGCONFIGDIR})
    set(ZOR_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  else()
    file(RELATIVE_PATH to_prefix /${ZOR_INSTALL_PKGCONFIGDIR} /)
    string(REGEX REPLACE "/$" "" to_prefix ${to_prefix})
    set(ZOR_PC_PREFIX "\${pcfiledir}/${to_prefix}")
  endif()
  set(ZOR_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
  if(NOT IS_ABSOLUTE ${ZOR_PC_LIBDIR})
    set(ZOR_PC_LIBDIR "\${prefix}/${ZOR_PC_LIBDIR}")
  endif()
  set(ZOR_PC_INCLUDEDIR ${ZOR_INSTALL_INCLUDEDIR})
  if(NOT IS_ABSOLUTE ${ZOR_PC_INCLUDEDIR})
    set(ZOR_PC_INCLUDEDIR "\${prefix}/${ZOR_PC_INCLUDEDIR}")
  endif()
  set(ZOR_PC_NAME ${name})
  set(ZOR_PC_DESCRIPTION ${description})
  set(ZOR_PC_REQUIRES ${requires})
  set(ZOR_PC_EXTRA_FLAGS ${extra_flags})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/zor_library.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc DESTINATION ${ZOR_INSTALL_PKGCONFIGDIR} COMPONENT dev)
endfunction()
# -pthread: zor_conf_vazerir starts threads, and its headers use <thread>.
zor_install_pkgconfig(zor_conf_vazerir
  "Utility library of zor_conf_rozivizaz: objects, engines, streams, tracing" "" "-pthread")
zor_install_pkgconfig(zor_conf_vedave
  "Network library of zor_conf_rozivizaz: non-blocking UDP sockets on an engine"
  "zor_conf_vazerir = ${PROJECT_VERSION}" "")
zor_install_pkgconfig(zor_conf_rozivizaz
  "MSP UDP transport socket: many conference users over one UDP port"
  "zor_conf_vazerir = ${PROJECT_VERSION}, zor_conf_vedave = ${PROJECT_VERSION}" "")

# The dissector is written apart from the libraries; a tree without it still
# installs and packages.
set(ZOR_DISSECTOR ${PROJECT_SOURCE_DIR}/tools/wireshark/mspudp.lua)
if(EXISTS ${ZOR_DISSECTOR})
  install(FILES ${ZOR_DISSECTOR} DESTINATION ${ZOR_INSTALL_WIRESHARKDIR} COMPONENT tools)
endif()

if(WIN32)
  # Windows: two ZIPs per architecture. The main one holds the DLLs, their
  # import libraries (mingw's .dll.a, and zor_conf_rozivizaz.lib for MSVC),
  # the headers, the CMake package files and mspudp.exe, all stripped, beside
  # the DLLs they load that Windows does not have (the cross-built OpenSSL
  # and libuv; the GCC runtime is linked into each binary), and the license
  # texts of everything it carries from outside the project. The second,
  # -debug, holds the debug information of every binary of the first, as
  # bin/<file>.debug: unpacked over the first, gdb finds it beside each file.
  set(CPACK_VERBATIM_VARIABLES ON)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME zor-conf-rozivizaz)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME windows-x64)
  else()
    set(CPACK_SYSTEM_NAME windows-x86)
  endif()
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "MSP UDP transport socket library, its host libraries, headers and the mspudp tool")
  set(zor_zip_name ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-${CPACK_SYSTEM_NAME})
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime dev tools debug)
  foreach(component runtime dev tools)
    string(TOUPPER ${component} c)
    set(CPACK_COMPONENT_${c}_GROUP main)
  endforeach()
  set(CPACK_COMPONENT_DEBUG_GROUP debug)
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  set(CPACK_ARCHIVE_MAIN_FILE_NAME ${zor_zip_name})
  set(CPACK_ARCHIVE_DEBUG_FILE_NAME ${zor_zip_name}-debug)
  # Both unpack into one folder of the main ZIP's name.
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PACKAGE_FILE_NAME ${zor_zip_name})
  foreach(pattern libcrypto-3*.dll libuv.dll)
    file(GLOB found ${ZOR_WINDOWS_DEPS_PREFIX}/bin/${pattern})
    foreach(dll ${found})
      install(FILES ${dll} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
      zor_install_debug_split(FILE ${dll} runtime)
    endforeach()
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION . COMPONENT runtime)
  # Gathered by scripts/install-windows-deps.sh: OpenSSL, libuv, libpcap
  # (static, in mspudp.exe), the GCC runtime and winpthreads (static, in
  # every binary), CLI11 and nlohmann-json (compiled into mspudp.exe).
  if(IS_DIRECTORY ${ZOR_WINDOWS_DEPS_PREFIX}/share/licenses)
    install(DIRECTORY ${ZOR_WINDOWS_DEPS_PREFIX}/share/licenses/ DESTINATION licenses COMPONENT runtime)
  else()
    message(WARNING "${ZOR_WINDOWS_DEPS_PREFIX}/share/licenses is missing: the ZIP would lack the license texts "
                    "of what it carries; run scripts/install-windows-deps.sh")
  endif()
else()
  include(${PROJECT_SOURCE_DIR}/cmake/ZorDebian.cmake)
endif()

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\.git/" "/build/" "/\\.cache/")
include(CPack)
