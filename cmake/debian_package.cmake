# Install rules and the CPack settings of the Debian package (`make package`).
# Included from CMakeLists.txt; everything here runs at configure time.

set(QV_VERSION 0.1.0 CACHE STRING "Version of the relay, shown in the package and the metrics")
set(QV_DEB_DIR ${CMAKE_SOURCE_DIR}/deploy/debian)
set(QV_DEB_GEN ${CMAKE_BINARY_DIR}/debian)
file(MAKE_DIRECTORY ${QV_DEB_GEN})

# debian/copyright in the machine-readable format, carrying the web font's licence
# (the font is compiled into the binary) as an indented License paragraph.
file(READ ${CMAKE_SOURCE_DIR}/assets/font-license.txt qv_font_licence)
string(REGEX REPLACE "[ \t\r]+\n" "\n" qv_font_licence "${qv_font_licence}")
string(REGEX REPLACE "\n+$" "" qv_font_licence "${qv_font_licence}")
string(REPLACE "\n" "\n " qv_font_licence " ${qv_font_licence}")
string(REPLACE "\n \n" "\n .\n" qv_font_licence "${qv_font_licence}")
string(REPLACE "\n \n" "\n .\n" qv_font_licence "${qv_font_licence}")
file(READ ${QV_DEB_DIR}/copyright.in qv_copyright)
file(WRITE ${QV_DEB_GEN}/copyright "${qv_copyright}${qv_font_licence}\n")

# A changelog is required in every Debian package; this one names the version only.
string(TIMESTAMP qv_build_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${QV_DEB_GEN}/changelog.Debian
  "quorvantis-relay (${QV_VERSION}-1) unstable; urgency=medium\n\n"
  "  * Release ${QV_VERSION}.\n\n"
  " -- Quorvantis relay developers <relay@quorvantis.com>  ${qv_build_date}\n")
execute_process(COMMAND gzip -9nf ${QV_DEB_GEN}/changelog.Debian)

# The manual page, compressed as Debian wants it; its one source is
# deploy/man/quorvantis-relay.1, and a change there reconfigures.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/deploy/man/quorvantis-relay.1)
execute_process(COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/deploy/man/quorvantis-relay.1
                OUTPUT_FILE ${QV_DEB_GEN}/quorvantis-relay.1.gz)

install(TARGETS quorvantis-relay RUNTIME DESTINATION bin)
install(FILES ${QV_DEB_GEN}/quorvantis-relay.1.gz DESTINATION share/man/man1)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/systemd/quorvantis-relay.service
              ${CMAKE_SOURCE_DIR}/deploy/systemd/quorvantis-relay@.service
        DESTINATION lib/systemd/system)
install(FILES ${QV_DEB_DIR}/relay.env DESTINATION /etc/quorvantis-relay)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/operations.md
              ${QV_DEB_GEN}/copyright ${QV_DEB_GEN}/changelog.Debian.gz
        DESTINATION share/doc/quorvantis-relay)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/deploy/nginx ${CMAKE_SOURCE_DIR}/deploy/haproxy
                  ${CMAKE_SOURCE_DIR}/deploy/prometheus
        DESTINATION share/doc/quorvantis-relay/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvantis-relay)
set(CPACK_PACKAGE_VERSION ${QV_VERSION})
# Packaged here rather than upstream: a Debian revision, so the changelog is the
# Debian one.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_CONTACT "Quorvantis relay developers <relay@quorvantis.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WebSocket relay of the Quorvantis browser game platform")
set(CPACK_PACKAGE_DESCRIPTION "The relay keeps a directory of who is online, hosts game rooms with
lobby chat, seats and match settings, starts matches and relays the games'
packets between the players' browsers over one WebSocket, with a reliable
transport that lets a dropped player resume. It runs behind a TLS-terminating
reverse proxy, or serves one household over TLS with its own certificate
authority (home relay mode).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://quorvantis.com/)
# Dependencies come from the shared libraries the binary links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${QV_DEB_DIR}/conffiles ${QV_DEB_DIR}/postinst ${QV_DEB_DIR}/prerm ${QV_DEB_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

# The install/purge test packages this very build, so it knows where the build is.
if(QV_TESTS AND TEST integration.test_package)
  set_property(TEST integration.test_package APPEND PROPERTY ENVIRONMENT "QV_BUILD_DIR=${CMAKE_BINARY_DIR}")
endif()

# The relay reports the same version as the package (--version, the metrics).
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/front/relay_version.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS QV_VERSION="${QV_VERSION}")
