# What gets installed beside the three programs, and the Debian package that
# carries them. The programs go into one bin folder (see the top-level
# install rule) because tonarela looks for its players next to itself.

# Debian wants manual pages compressed; where gzip is missing they go in as
# they are, which man reads just as well.
find_program(TONARELLO_GZIP gzip)
set(TONARELLO_MAN_PAGES tonarela.6 opentune.6 exittune.6)
set(TONARELLO_MAN_FILES)
foreach(page ${TONARELLO_MAN_PAGES})
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/man/${page})
  if(TONARELLO_GZIP)
    set(packed ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
    # -n: no name or time stamp in the header, so the same page always packs
    # to the same bytes.
    add_custom_command(
      OUTPUT ${packed}
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${CMAKE_CURRENT_BINARY_DIR}/man/${page}
      COMMAND ${TONARELLO_GZIP} -9 -n -f ${CMAKE_CURRENT_BINARY_DIR}/man/${page}
      DEPENDS ${source}
      VERBATIM)
    list(APPEND TONARELLO_MAN_FILES ${packed})
  else()
    list(APPEND TONARELLO_MAN_FILES ${source})
  endif()
endforeach()
add_custom_target(man_pages ALL DEPENDS ${TONARELLO_MAN_FILES})

# The changelog, compressed as Debian wants it, the same way.
set(TONARELLO_CHANGELOG ${CMAKE_CURRENT_SOURCE_DIR}/share/changelog)
if(TONARELLO_GZIP)
  set(TONARELLO_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz)
  add_custom_command(
    OUTPUT ${TONARELLO_CHANGELOG}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/share/changelog
            ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog
    COMMAND ${TONARELLO_GZIP} -9 -n -f ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/share/changelog
    VERBATIM)
endif()
add_custom_target(changelog ALL DEPENDS ${TONARELLO_CHANGELOG})

install(FILES ${TONARELLO_MAN_FILES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man6)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/share/tonarello.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/share/invalid.tonarello.tonarello.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# The icon: the drawing, and the PNGs rendered from it once with
# rsvg-convert (for n in 16 22 24 32 48 64 128 256; do rsvg-convert -w $n
# -h $n scalable/apps/tonarello.svg -o ${n}x$n/apps/tonarello.png; done, in
# share/icons/hicolor), so that building needs no renderer.
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/share/icons/hicolor
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/share/copyright ${TONARELLO_CHANGELOG}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Stripped for the package, also of the compiler's notes that nothing reads
# (CPack's strip leaves them), as Debian's own packages are.
if(CMAKE_STRIP)
  set(TONARELLO_STRIPPED
      ${CMAKE_INSTALL_BINDIR}/tonarela ${CMAKE_INSTALL_BINDIR}/opentune
      ${CMAKE_INSTALL_BINDIR}/exittune)
  foreach(file ${AUDIO_MODULE_FILES})
    list(APPEND TONARELLO_STRIPPED ${CMAKE_INSTALL_LIBDIR}/tonarello/${file})
  endforeach()
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(file ${TONARELLO_STRIPPED})
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
                                --remove-section=.note
                                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${file}\")
      endforeach()
    endif()")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tonarello)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "TONARELLO developers")
set(CPACK_PACKAGE_CONTACT "TONARELLO developers <dev@tonarello.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The build keeps its debugging symbols; the package does not need them.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "keyboard piano and Christmas carol sheet music for the terminal")
# Kept in lines of under 80 columns: dpkg shows them as they are.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "TONARELLO turns the computer keyboard into a one-voice piano that sounds\n"
  "like a PC speaker, shows sheet music for nine Christmas carols written in\n"
  "the keys that play them, and plays an opening and a closing tune.\n"
  "Everything is drawn on an 80x25 colour text screen in the terminal.\n"
  "\n"
  "The menu program tonarela runs the two tune players, opentune and\n"
  "exittune; each player also runs by itself and can record its tune to a\n"
  "WAV file.")

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "TONARELLO developers <dev@tonarello.invalid>")
# The programs live in /usr/bin beside each other, where Debian keeps
# section sound; section games would want them in /usr/games.
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The run-time dependencies (SDL2, PulseAudio's client library, the C and
# C++ libraries) are read off the programs and modules themselves by
# dpkg-shlibdeps, when cpack runs (cmake/deb_depends.cmake). CPack's own
# reading of them would also see the audio modules as shared libraries in
# /usr/lib and add ldconfig calls to the package for them, which a private
# module loaded by its path does not need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
# The audio modules this build made (the table's rows, AUDIO_MODULE_FILES).
set(CPACK_TONARELLO_ELF_FILES ${PROGRAM_DIR}/tonarela ${PROGRAM_DIR}/opentune
                              ${PROGRAM_DIR}/exittune)
foreach(file ${AUDIO_MODULE_FILES})
  list(APPEND CPACK_TONARELLO_ELF_FILES ${PROGRAM_DIR}/${AUDIO_MODULE_RELDIR}/${file})
endforeach()
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/deb_depends.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

include(CPack)
