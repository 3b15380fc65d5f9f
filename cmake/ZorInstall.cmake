# Install layout and library versioning. Included before the libraries are
# defined, since each of them takes its SONAME and install rules from here.
include(GNUInstallDirs)

# Every header goes under one directory of the project's own: the short names
# (imspudpsocket.h, vazerir/mc_base.h) would collide in a shared include/.
set(ZOR_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/zor_conf_rozivizaz)
set(ZOR_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/zor_conf_rozivizaz)
set(ZOR_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# Wireshark looks for global Lua plugins in <its libdir>/wireshark/plugins;
# with the prefix /usr on Debian that is /usr/lib/<multiarch>/wireshark/plugins.
# Empty follows the libdir, which itself changes with the prefix.
set(ZOR_WIRESHARK_LUA_DIR "" CACHE STRING
    "Where the Wireshark dissector is installed (empty: <libdir>/wireshark/plugins)")
if(ZOR_WIRESHARK_LUA_DIR STREQUAL "")
  set(ZOR_INSTALL_WIRESHARKDIR ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins)
else()
  set(ZOR_INSTALL_WIRESHARKDIR ${ZOR_WIRESHARK_LUA_DIR})
endif()

# While the version is 0.x every minor release may change the ABI, so the
# SONAME and the CMake version check both carry major.minor; from 1.0 on the
# major alone.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(ZOR_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  set(ZOR_VERSION_COMPATIBILITY SameMinorVersion)
else()
  set(ZOR_SOVERSION ${PROJECT_VERSION_MAJOR})
  set(ZOR_VERSION_COMPATIBILITY SameMajorVersion)
endif()

# Installed into /usr (the Debian package), binaries carry no RPATH, as
# Debian requires. Anywhere else they find the project's libraries relative to
# their own location, so an installed tree runs without LD_LIBRARY_PATH and
# may be moved as a whole.
function(zor_set_install_rpath target)
  if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(from ${CMAKE_INSTALL_FULL_BINDIR})
  else()
    set(from ${CMAKE_INSTALL_FULL_LIBDIR})
  endif()
  file(RELATIVE_PATH rel ${from} ${CMAKE_INSTALL_FULL_LIBDIR})
  if(rel STREQUAL "")
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  else()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${rel}")
  endif()
endfunction()

# Windows (mingw): a program or DLL is installed stripped, and its debug
# information apart, in <file>.debug beside it in the component "debug" (the
# second ZIP); the stripped file names that file in its .gnu_debuglink, so
# that gdb and the binutils find it there. The .debug file is made at build
# time; the binary of the build tree keeps its debug information. Call it
# after the install rule that installs the file. Elsewhere: nothing (the
# Debian packages strip by their own means).
#   zor_install_debug_split(TARGET <target> <component>)
#   zor_install_debug_split(FILE <path> <component>)   (a DLL built elsewhere)
function(zor_install_debug_split kind what component)
  if(NOT (WIN32 AND MINGW AND ZOR_INSTALL))
    return()
  endif()
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "objcopy not found: the Windows packages strip their binaries with it")
  endif()
  if(kind STREQUAL "TARGET")
    set(binary $<TARGET_FILE:${what}>)
    set(name $<TARGET_FILE_NAME:${what}>)
    set(debug $<TARGET_FILE:${what}>.debug)
    add_custom_command(TARGET ${what} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${binary} ${debug} VERBATIM)
  else()
    get_filename_component(name ${what} NAME)
    set(debug ${PROJECT_BINARY_DIR}/debug/${name}.debug)
    add_custom_command(OUTPUT ${debug}
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${what} ${debug}
      DEPENDS ${what} VERBATIM)
    add_custom_target(zor_debug_${name} ALL DEPENDS ${debug})
  endif()
  set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${name}")
  install(CODE "
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-all \"--add-gnu-debuglink=${debug}\" \"${installed}\"
                    RESULT_VARIABLE zor_rc)
    if(NOT zor_rc EQUAL 0)
      message(FATAL_ERROR \"objcopy could not strip ${installed}\")
    endif()" COMPONENT ${component})
  install(FILES ${debug} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT debug)
endfunction()

# One of the three shared libraries: its SONAME, its RPATH and its install
# rules, headers included. header_dir is installed below ZOR_INSTALL_INCLUDEDIR
# as it is named (give it a trailing slash to install its contents instead).
function(zor_install_library target header_dir)
  set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${ZOR_SOVERSION})
  # Users of an add_subdirectory() build spell the targets as installed users do.
  add_library(zor_conf_rozivizaz::${target} ALIAS ${target})
  if(NOT ZOR_INSTALL)
    return()
  endif()
  zor_set_install_rpath(${target})
  # Components as the Debian packages split them (cmake/ZorDebian.cmake):
  # the shared library in runtime, what is built against it in dev.
  install(TARGETS ${target} EXPORT zor_conf_rozivizaz_targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  zor_install_debug_split(TARGET ${target} runtime)
  install(DIRECTORY ${header_dir} DESTINATION ${ZOR_INSTALL_INCLUDEDIR} COMPONENT dev FILES_MATCHING PATTERN "*.h")
endfunction()
