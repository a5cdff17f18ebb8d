# The Debian package, built by scripts/package with CPack: the binaries, the systemd units, the
# README and the documents it links to, the copyright, a changelog and a manual page, and
# maintainer scripts that make the service's user and its state directory and enable the unit.
# The runtime libraries it depends on are computed by dpkg-shlibdeps, not written here.
# The logbook's pictures are drawn by carwatch-draw, which carwatch finds beside itself.
install(TARGETS carwatch carwatch-draw carwatch-stream RUNTIME DESTINATION bin)
# The maker's product CAs, which the car's certificate must chain to unless TELEMETRY_CAR_CA
# names another bundle.
install(FILES deploy/maker-product-ca.pem DESTINATION share/carwatch)
# Debian 12 keeps the units of packages in /lib/systemd/system.
install(FILES deploy/carwatch.service deploy/carwatch@.service DESTINATION /lib/systemd/system)
# The README links to docs/, so the documents keep the same places beside it.
install(FILES README.md deploy/copyright DESTINATION share/doc/carwatch)
# The one lintian warning that was weighed and kept, with its reason.
install(FILES deploy/lintian/carwatch DESTINATION share/lintian/overrides)
file(GLOB PACKAGE_DOCS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/*.md
     ${CMAKE_CURRENT_SOURCE_DIR}/docs/*.png)
install(FILES ${PACKAGE_DOCS} DESTINATION share/doc/carwatch/docs)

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
if(TARGET carwatch-draw)
  # The helper's manual is carwatch's, which says what it is for.
  file(CREATE_LINK carwatch.1.gz ${CMAKE_CURRENT_BINARY_DIR}/package/carwatch-draw.1.gz SYMBOLIC)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package/carwatch-draw.1.gz DESTINATION share/man/man1)
endif()
# carwatch-stream's manual is carwatch's too.
file(CREATE_LINK carwatch.1.gz ${CMAKE_CURRENT_BINARY_DIR}/package/carwatch-stream.1.gz SYMBOLIC)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package/carwatch-stream.1.gz DESTINATION share/man/man1)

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
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "carwatch watches one car through the maker's Fleet API or owner API and talks
to its owner through a Telegram bot, in Korean: deep sleep and wake, drives
and charges, alerts, a logbook with its picture, a 22:00 reminder and 12-volt
battery protection. It runs as a systemd service in /var/lib/carwatch (one
instance per car with carwatch@NAME); put config.json there, check it with
'carwatch check', then 'systemctl restart carwatch'.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser for the maintainer scripts. ca-certificates because every request is HTTPS and
# libcurl only recommends the bundle it verifies the hosts with: without it nothing works.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, ca-certificates")
# The Korean labels of the logbook's picture; without the fonts they come out as boxes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-nanum")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/deploy/debian/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/deploy/debian/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

