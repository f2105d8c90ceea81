# Run by CPack on the staged files before the package is made: compresses every manual page and
# the changelog with "gzip -9n" (no name or time stamp inside, so the package is reproducible), as
# Debian's policy asks.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
file(GLOB_RECURSE pages "${root}/share/man/*")
file(GLOB changelogs "${root}/share/doc/*/changelog")
foreach(f IN LISTS pages changelogs)
  if(NOT f MATCHES "\\.gz$" AND NOT IS_SYMLINK "${f}")
    execute_process(COMMAND gzip -9nf "${f}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gzip failed on ${f}")
    endif()
  endif()
endforeach()
