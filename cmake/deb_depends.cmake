# Read by cpack before it makes a package: the Debian package's Depends,
# from what the programs and the audio modules in the build tree link
# against (CPACK_TONARELLO_ELF_FILES, set in cmake/packaging.cmake), as
# dpkg-shlibdeps reads it.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(TONARELLO_SHLIBDEPS dpkg-shlibdeps)
  if(NOT TONARELLO_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps is missing (package dpkg-dev): the package's Depends cannot be read")
  endif()
  # dpkg-shlibdeps wants to be run from a source package's top folder.
  string(RANDOM LENGTH 8 tag)
  set(scratch "${CPACK_PACKAGE_DIRECTORY}/_tonarello_shlibdeps_${tag}")
  file(MAKE_DIRECTORY "${scratch}/debian")
  file(WRITE "${scratch}/debian/control" "")
  execute_process(
    COMMAND ${TONARELLO_SHLIBDEPS} -O ${CPACK_TONARELLO_ELF_FILES}
    WORKING_DIRECTORY "${scratch}"
    OUTPUT_VARIABLE shlibdeps
    ERROR_VARIABLE shlibdeps_error
    RESULT_VARIABLE shlibdeps_status)
  file(REMOVE_RECURSE "${scratch}")
  if(NOT shlibdeps_status EQUAL 0)
    message(FATAL_ERROR "dpkg-shlibdeps failed: ${shlibdeps_error}")
  endif()
  string(REGEX MATCH "shlibs:Depends=([^\n]*)" _ "${shlibdeps}")
  if(NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "dpkg-shlibdeps gave no Depends: ${shlibdeps}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
endif()
