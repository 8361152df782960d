# Installation and the Debian package.
#
#   cmake --install build [--prefix /usr/local]   programs into sbin, the
#                                                  manual pages, the systemd unit
#   cpack --config build/CPackConfig.cmake -G DEB  dorvan_<version>_amd64.deb
#
# dorvan and its configuration command ifconfig.exe go into the same
# directory: the daemon runs the command from the directory of its own
# program file, so no PATH set-up is needed.
include(GNUInstallDirs)

set(DIST_SOURCE ${CMAKE_SOURCE_DIR}/dist)
set(DIST_BINARY ${CMAKE_BINARY_DIR}/dist)

if(TARGET dorvan)
  install(TARGETS dorvan RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
endif()
if(TARGET ifconfig_exe)
  install(TARGETS ifconfig_exe RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
endif()

# Manual pages and the package's changelog are installed compressed, as
# Debian wants them (-n: no name or time stamp, so builds are repeatable).
set(dist_compressed)
foreach(file dorvan.8 ifconfig.exe.8 changelog)
  add_custom_command(OUTPUT ${DIST_BINARY}/${file}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${DIST_BINARY}
    COMMAND sh -c "gzip -9n -c '${DIST_SOURCE}/${file}' > '${DIST_BINARY}/${file}.gz'"
    DEPENDS ${DIST_SOURCE}/${file} VERBATIM)
  list(APPEND dist_compressed ${DIST_BINARY}/${file}.gz)
endforeach()
add_custom_target(dist_files ALL DEPENDS ${dist_compressed})

install(FILES ${DIST_BINARY}/dorvan.8.gz ${DIST_BINARY}/ifconfig.exe.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${DIST_SOURCE}/copyright ${DIST_BINARY}/changelog.gz ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The systemd units, their generator and the udev rule name programs by
# their installed paths, which are known only when installing (cpack
# installs under /usr whatever the build's prefix). Debian's systemd and
# udev read their own files from /lib; any other prefix gets PREFIX/lib,
# which both read too.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(dorvan_lib \"/lib\")
  else()
    set(dorvan_lib \"\${CMAKE_INSTALL_PREFIX}/lib\")
  endif()
  set(DORVAN_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  set(DORVAN_UNITDIR \"\${dorvan_lib}/systemd/system\")
  set(DORVAN_UDEVDIR \"\${dorvan_lib}/udev\")
  set(DORVAN_LIBEXECDIR \"\${CMAKE_INSTALL_PREFIX}/lib/dorvan\")
  foreach(unit dorvan.service dorvan@.service dorvan-dns@.service)
    configure_file(\"${DIST_SOURCE}/\${unit}.in\" \"${DIST_BINARY}/\${unit}\" @ONLY)
    file(INSTALL \"${DIST_BINARY}/\${unit}\" DESTINATION \"\${DORVAN_UNITDIR}\"
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
  configure_file(\"${DIST_SOURCE}/dorvan-unit.in\" \"${DIST_BINARY}/dorvan-unit\" @ONLY)
  file(INSTALL \"${DIST_BINARY}/dorvan-unit\" \"${DIST_SOURCE}/dorvan-dns\" DESTINATION \"\${DORVAN_LIBEXECDIR}\"
       PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  configure_file(\"${DIST_SOURCE}/dorvan-generator.in\" \"${DIST_BINARY}/dorvan-generator\" @ONLY)
  file(INSTALL \"${DIST_BINARY}/dorvan-generator\" DESTINATION \"\${dorvan_lib}/systemd/system-generators\"
       PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  configure_file(\"${DIST_SOURCE}/85-dorvan.rules.in\" \"${DIST_BINARY}/85-dorvan.rules\" @ONLY)
  file(INSTALL \"${DIST_BINARY}/85-dorvan.rules\" DESTINATION \"\${DORVAN_UDEVDIR}/rules.d\"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(INSTALL \"${DIST_SOURCE}/dorvan-altnames\" DESTINATION \"\${DORVAN_UDEVDIR}\"
       PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  # For the system's own prefix (the package): old logs of the unit's daemon
  # are moved away weekly (the daemon opens its log for every line, so it
  # simply starts a new file), and lintian learns why the manual page
  # quotes misspelt messages.
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    file(INSTALL \"${DIST_SOURCE}/debian/lintian-overrides\"
         DESTINATION \"/usr/${CMAKE_INSTALL_DATADIR}/lintian/overrides\"
         RENAME dorvan PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(INSTALL \"${DIST_SOURCE}/dorvan.logrotate\" DESTINATION \"/etc/logrotate.d\"
         RENAME dorvan PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
")

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dorvan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "dorvan maintainers <maintainers@dorvan.invalid>" CACHE STRING
    "Maintainer of the Debian package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "very simple DHCP client for the interfaces lan0 to lan8")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "dorvan obtains IPv4 leases with DHCP for up to nine network interfaces
named lan0 to lan8, sets their addresses and subnet masks, adds default
routes through the offered routers and writes a resolver file with the
offered name servers. It renews and rebinds each lease before it runs out
and logs every step to a plain log file.
.
One program is both the command (dorvan /req lan0 /wait 30, /rel, /q)
and the daemon that the command starts in the background. A systemd unit
(dorvan@lanN.service) obtains a lease for each interface that is
enabled, at boot or when the interface appears.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS iproute2) # the udev helper reads alternative names with ip
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${DIST_SOURCE}/debian/postinst ${DIST_SOURCE}/debian/prerm ${DIST_SOURCE}/debian/postrm
    ${DIST_SOURCE}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
