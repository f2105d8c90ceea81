# Run by CPack on the staged files before the package is made, for every installed file whatever
# install rule put it there, as Debian's policy asks:
# - programs stripped of their symbols and of the .comment and .note sections (as dh_strip does);
# - manual pages and the changelog compressed with "gzip -9n" (no name or time stamp inside, so
#   the package is reproducible).
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")

file(GLOB programs "${root}/bin/*")
foreach(f IN LISTS programs)
  file(READ "${f}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")  # not an ELF file: a script is shipped as it is
    continue()
  endif()
  execute_process(COMMAND strip --remove-section=.comment --remove-section=.note --strip-unneeded
                          "${f}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "strip failed on ${f}")
  endif()
endforeach()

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
