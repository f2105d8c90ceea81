# The Debian package, made by CPack from whatever the install rules install (the programs, their
# manual pages and bash completions, the documentation), so a program that brings its own install
# rules is packaged with the others. Made with "cpack -G DEB" in a build folder, or tools/package.sh.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mapmeld)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Mapmeld developers")
set(CPACK_PACKAGE_CONTACT "Mapmeld developers <mapmeld@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "combine and inspect offline GEMF tile maps")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Console tools for offline raster tile maps kept in GEMF, a big-endian tile\n\
container spread over split files. Mapmeld combines up to ten GEMF maps and\n\
sqlitedb tile databases (as Locus and other Android map applications use)\n\
into one GEMF map, cutting large empty areas out of its ranges. Mapsift\n\
checks a GEMF map: it prints its provider, ranges and size, reads every tile\n\
and counts the PNG, JPEG, empty and unknown tiles. gemf does the same jobs\n\
as one command in the style of Linux tools: gemf combine (any number of\n\
inputs, no intermediate files), gemf info and gemf serve.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Run-time dependencies as dpkg-shlibdeps finds them in the programs' linked libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Programs stripped, manual pages and the changelog compressed: done on the staged files, so
# whatever any install rule installs is covered.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/prepare_staging.cmake)
include(CPack)
