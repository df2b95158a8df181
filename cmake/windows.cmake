# The Windows console edition: the same programs, console calls and core,
# over the Windows platform folder (console/windows/), linked statically so
# that no DLL but Windows' own is needed beside them. Included by
# CMakeLists.txt when the target is Windows (cmake/mingw-w64-x86_64.cmake).

add_compile_options(-Wall -Wextra)
if(TONARELLO_WERROR)
  add_compile_options(-Werror)
endif()
# The C and C++ runtimes and the threads library inside each program.
add_link_options(-static -static-libgcc -static-libstdc++)

include(cmake/console_core.cmake)
add_library(console_core STATIC ${CONSOLE_CORE_SOURCES})
target_include_directories(console_core PUBLIC ${CMAKE_SOURCE_DIR}/console/core)

# Score time is what the native editions share (console/native/score_clock.cpp);
# the monotonic clock is the terminal edition's (console/posix/clock.cpp), the C
# runtime's clock_gettime, which is QueryPerformanceCounter on Windows.
set(WINDOWS_SOURCES
  console/native/score_clock.cpp
  console/native/wav.cpp
  console/posix/clock.cpp
  console/windows/console_io.cpp
  console/windows/console_run.cpp
  console/windows/display.cpp
  console/windows/launch.cpp
  console/windows/recorder.cpp
  console/windows/segment.cpp
  console/windows/settings.cpp
  console/windows/trace.cpp
  console/windows/wasapi.cpp
  console/windows/wait.cpp)
add_library(console STATIC console/console.cpp console/toupper.cpp ${WINDOWS_SOURCES})
target_include_directories(console PUBLIC ${CMAKE_SOURCE_DIR}/console
                                          ${CMAKE_SOURCE_DIR}/console/native
                                          ${CMAKE_SOURCE_DIR}/console/windows)
# ole32: the COM calls that open the audio device.
target_link_libraries(console PUBLIC console_core ole32)

set(PROGRAM_DIR ${CMAKE_BINARY_DIR}/bin)
add_executable(tonarela menu/tonarela.cpp)
add_executable(opentune tunes/opentune.cpp)
add_executable(exittune tunes/exittune.cpp)
foreach(program tonarela opentune exittune)
  target_link_libraries(${program} PRIVATE console)
  set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROGRAM_DIR})
endforeach()

# The zip a Windows user downloads: the three programs, the README for
# Windows and the licence, in one folder.
set(WINDOWS_ZIP_NAME tonarello-${PROJECT_VERSION}-windows-x86_64)
set(WINDOWS_ZIP ${CMAKE_BINARY_DIR}/${WINDOWS_ZIP_NAME}.zip)
set(WINDOWS_ZIP_DIR ${CMAKE_BINARY_DIR}/zip/${WINDOWS_ZIP_NAME})
add_custom_command(
  OUTPUT ${WINDOWS_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/zip
  COMMAND ${CMAKE_COMMAND} -E make_directory ${WINDOWS_ZIP_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tonarela> $<TARGET_FILE:opentune>
          $<TARGET_FILE:exittune> ${WINDOWS_ZIP_DIR}
  COMMAND ${CMAKE_STRIP} ${WINDOWS_ZIP_DIR}/tonarela.exe ${WINDOWS_ZIP_DIR}/opentune.exe
          ${WINDOWS_ZIP_DIR}/exittune.exe
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/share/windows/README.txt
          ${WINDOWS_ZIP_DIR}/README.txt
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/LICENSE ${WINDOWS_ZIP_DIR}/LICENSE.txt
  COMMAND ${CMAKE_COMMAND} -E rm -f ${WINDOWS_ZIP}
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/zip
          ${CMAKE_COMMAND} -E tar cf ${WINDOWS_ZIP} --format=zip --mtime=2026-12-22
          ${WINDOWS_ZIP_NAME}
  DEPENDS tonarela opentune exittune ${CMAKE_SOURCE_DIR}/share/windows/README.txt
          ${CMAKE_SOURCE_DIR}/LICENSE
  VERBATIM)
add_custom_target(windows_zip ALL DEPENDS ${WINDOWS_ZIP})
