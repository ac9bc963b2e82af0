# The Debian package: quillon_<version>_amd64.deb, installing under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps (dpkg-dev) works out Depends from the programs' libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Added to what it finds: quillon-cli loads libpq with dlopen when a
# PostgreSQL URL is used (records/libpq_loader.cpp), so no program NEEDS it
# and dpkg-shlibdeps cannot see it. 12: the store sets tcp_user_timeout.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpq5 (>= 12)")

install(FILES ${PROJECT_SOURCE_DIR}/res/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Tags that are lintian's mistake, each with its reason.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/deb/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME quillon)
# A native package's changelog; string(TIMESTAMP) honours SOURCE_DATE_EPOCH
# for a reproducible date.
string(TIMESTAMP QUILLON_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/changelog.in ${PROJECT_BINARY_DIR}/deb/changelog
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/deb/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The changelog is installed plain and gzip -9n'd in the staging tree, and
# the programs lose their .comment: only the package changes, a plain
# cmake --install does not.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb/finish-staging.cmake)
