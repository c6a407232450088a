# The Debian package: `cmake --build BUILD --target package` (or `cpack` in
# the build directory) turns the build directory into BUILD/dodode_<version>_<arch>.deb.
# The version is the project's, the architecture the build machine's (a cross
# build's: its target's, DODODE_DEB_ARCH), and the library dependencies come
# from the binaries (dpkg-shlibdeps).
#
# The package takes the program's own install (component Unspecified: the
# binaries and the telnet launcher) and the files of component "deb", which
# only a package has: the manual pages gzipped, the documentation, the
# service. A plain `cmake --install` leaves component "deb" out.

set(DODODE_MAINTAINER "DODODE maintainers <maintainers@users.noreply.c-seed-0e398431.example>")
set(DODODE_DOC_DIR share/doc/dodode)
set(DODODE_PACKAGE_FILES ${CMAKE_BINARY_DIR}/package-files)

# The changelog's date is that of the configure run (or SOURCE_DATE_EPOCH).
string(TIMESTAMP DODODE_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${DODODE_PACKAGE_FILES}/changelog @ONLY)

# Debian keeps manual pages and changelogs gzipped at the highest level and
# without a time stamp, so the same sources give the same package.
set(DODODE_GZIPPED)
foreach(source docs/dodode.1 docs/dodode-tool.1 docs/dodode-telnetd.1 ${DODODE_PACKAGE_FILES}/changelog)
  get_filename_component(name ${source} NAME)
  get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
  add_custom_command(OUTPUT ${DODODE_PACKAGE_FILES}/${name}.gz
    COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" gzip ${source} ${DODODE_PACKAGE_FILES}/${name}.gz
    DEPENDS ${source} VERBATIM)
  list(APPEND DODODE_GZIPPED ${DODODE_PACKAGE_FILES}/${name}.gz)
endforeach()
add_custom_target(dodode_package_files ALL DEPENDS ${DODODE_GZIPPED})

list(FILTER DODODE_GZIPPED INCLUDE REGEX "\\.1\\.gz$")
install(FILES ${DODODE_GZIPPED} DESTINATION share/man/man1 COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES docs/sysop-guide.md docs/main-area.png docs/slot-machine.png
              packaging/copyright ${DODODE_PACKAGE_FILES}/changelog.gz
        DESTINATION ${DODODE_DOC_DIR} COMPONENT deb EXCLUDE_FROM_ALL)
# Debian 12 keeps system units in /lib/systemd/system.
install(FILES packaging/dodode-telnetd.service DESTINATION /lib/systemd/system COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES packaging/dodode-telnetd.default DESTINATION /etc/default
        RENAME dodode-telnetd COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dodode)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})  # the one place: project(... VERSION)
set(CPACK_PACKAGE_VENDOR "The DODODE developers")
set(CPACK_PACKAGE_CONTACT ${DODODE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kelmoor Casino, a door for bulletin-board systems")
set(CPACK_PACKAGE_DESCRIPTION "A casino add-on for the door game Kelmoor: a caller plays one of the host
game's characters and bets the gold it carries at roulette, at a
progressive-jackpot slot machine and at blackjack, or moves gold between
purse and bank. The door speaks code page 437 with ANSI colours on
standard input/output, an inherited socket, a TCP or Unix socket or a
serial line.

The package holds the door (dodode), the sysop's tool for its files and
running nodes (dodode-tool), and a telnet launcher for trying it without a
BBS (dodode-telnetd), with a systemd service for the launcher that is not
enabled.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};dodode;Unspecified;/"
    "${CMAKE_BINARY_DIR};dodode;deb;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The telnet launcher is a Python script (os.waitstatus_to_exitcode: 3.9);
# its web page, whose terminal the build bundled, draws in the PC's
# text-mode font.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3 (>= 3.9), fonts-pc")
if(DODODE_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${DODODE_DEB_ARCH})
endif()
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps knows only the build machine's libraries (the cross
  # toolchain's are other packages): a cross build names the libraries its
  # programs load, as the Debian 12 versions it was linked against.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libc6 (>= 2.36), libgcc-s1 (>= 3.3), libstdc++6 (>= 12)")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/conffiles
    ${CMAKE_SOURCE_DIR}/packaging/postinst
    ${CMAKE_SOURCE_DIR}/packaging/prerm
    ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
