# The Debian package (scripts/package.sh runs cpack on the build tree):
#   /usr/bin/harbrook                       the executable
#   /usr/share/harbrook/static/             the console's pages; the executable
#                                           finds them at ../share/harbrook
#   /lib/systemd/system/harbrook*.service   the admin and operator consoles
#   /usr/share/doc/harbrook/                copyright and README
# Only the `harbrook` install component goes in: the exchange simulator, the
# tests and the benchmarks have no install rules in it.

file(STRINGS ${CMAKE_SOURCE_DIR}/src/core/version.h harbrook_release_line REGEX "kReleaseId = \"")
string(REGEX REPLACE ".*kReleaseId = \"([^\"]+)\".*" "\\1" HARBROOK_RELEASE "${harbrook_release_line}")

set(harbrook_packaging ${CMAKE_SOURCE_DIR}/packaging)

install(PROGRAMS $<TARGET_FILE:Harbrook> DESTINATION bin RENAME harbrook COMPONENT harbrook)
# A renamed program is not stripped by install(); cpack asks for it (CPACK_STRIP_FILES).
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/harbrook\"
    COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT harbrook)
# The pages as the source tree holds them, but the joined operator files as the
# build made them (see harbrook_joined_pages).
set(harbrook_joined_excludes)
foreach(page IN LISTS harbrook_joined_pages)
  list(APPEND harbrook_joined_excludes REGEX "/static/${page}$" EXCLUDE)
endforeach()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/static/ DESTINATION share/harbrook/static COMPONENT harbrook
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
  ${harbrook_joined_excludes})
list(TRANSFORM harbrook_joined_pages PREPEND ${CMAKE_BINARY_DIR}/static/ OUTPUT_VARIABLE harbrook_joined_files)
install(FILES ${harbrook_joined_files} DESTINATION share/harbrook/static COMPONENT harbrook
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# Absolute: systemd reads units from /lib/systemd/system whatever the prefix.
install(FILES ${harbrook_packaging}/harbrook.service ${harbrook_packaging}/harbrook-operations.service
  DESTINATION /lib/systemd/system COMPONENT harbrook)
install(FILES ${harbrook_packaging}/copyright ${CMAKE_SOURCE_DIR}/README.md
  DESTINATION share/doc/harbrook COMPONENT harbrook)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME harbrook)
set(CPACK_PACKAGE_VERSION ${HARBROOK_RELEASE})
set(CPACK_PACKAGE_CONTACT "Harbrook developers <harbrook@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "layered martingale trading of OKX swaps and futures, with a web console")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [[
Harbrook trades linear perpetual swaps and dated futures on the OKX exchange,
operated from a local, password-protected web console. The package runs the
admin console (harbrook.service) and the operator console
(harbrook-operations.service) as the system user harbrook on the data
directory /var/lib/harbrook. Starting a console never starts trading.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};Harbrook;harbrook;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries' packages are found by dpkg-shlibdeps; the maintainer
# scripts need adduser and flock (util-linux, essential).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${harbrook_packaging}/postinst ${harbrook_packaging}/prerm ${harbrook_packaging}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
