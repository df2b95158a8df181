# The console layer's pure core, the same for every edition: the terminal
# edition's build (CMakeLists.txt) and the web edition's (web/CMakeLists.txt)
# both compile these, relative to the source tree's root.
set(CONSOLE_CORE_SOURCES
  console/core/change_queue.cpp
  console/core/device_timeline.cpp
  console/core/key_reader.cpp
  console/core/key_record.cpp
  console/core/keys.cpp
  console/core/midi_keys.cpp
  console/core/notice.cpp
  console/core/program_name.cpp
  console/core/render.cpp
  console/core/screen.cpp
  console/core/speaker_out.cpp
  console/core/synth.cpp
  console/core/termcaps.cpp
  console/core/trace_line.cpp
  console/core/viewport.cpp
  console/core/wait_chain.cpp)
