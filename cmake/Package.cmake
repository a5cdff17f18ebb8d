# The Debian package, built by scripts/package with CPack: the binary, the systemd unit, the
# README, the copyright and a manual page, and maintainer scripts that make the service's user and its state
# directory. The runtime libraries it depends on are computed by dpkg-shlibdeps, not written here.
install(TARGETS carwatch carwatch-draw RUNTIME DESTINATION bin)
# Debian 12 keeps the units of packages in /lib/systemd/system.
install(FILES deploy/carwatch.service DESTINATION /lib/systemd/system)
install(FILES README.md deploy/copyright DESTINATION share/doc/carwatch)

# Debian wants the changelog and the manual page compressed, without a time stamp in the gzip
# header.
configure_file(deploy/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/package/changelog @ONLY)
configure_file(deploy/carwatch.1 ${CMAKE_CURRENT_BINARY_DIR}/package/carwatch.1 @ONLY)
foreach(file changelog carwatch.1)
  execute_process(COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/package/${file}
                  RESULT_VARIABLE gzipStatus)
  if(NOT gzipStatus EQUAL 0)
    message(FATAL_ERROR "gzip failed on the package's ${file}")
  endif()
endforeach()
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package/changelog.gz DESTINATION share/doc/carwatch)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package/carwatch.1.gz DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME carwatch)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "carwatch maintainers <maintainers@users.noreply.c-seed-19948411.example>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "watches a Tesla and tells its owner on Telegram")
# CPack puts the summary above this as the Description's first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "carwatch watches one car through the maker's owner API or Fleet API and talks
to its owner through a Telegram bot, in Korean: deep sleep and wake, drives
and charges, a 22:00 reminder and 12-volt battery protection. It runs as a
systemd service in /var/lib/carwatch; put config.json there, check it with
'carwatch check', then 'systemctl enable --now carwatch'.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/deploy/debian/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/deploy/debian/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
