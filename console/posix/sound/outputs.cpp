#include "outputs.h"

#include <iterator>

namespace tonarello {

// Each row is defined in its output's file.
extern const output device_output;
extern const output pcspkr_output;
extern const output recorder_output;
extern const output null_output;

namespace {

// Nothing sounds, and nothing is written.
constexpr output none_output = {"none", false, false, nullptr, nullptr, nullptr, nullptr, nullptr};

// The first row is the default.
const output* const outputs[] = {
    &device_output,    // device.cpp: the audio device, through a module
    &none_output,      // above: silence
    &pcspkr_output,    // pcspkr.cpp: the Linux PC speaker
    &recorder_output,  // recorder.cpp: a WAV file
    &null_output,      // null.cpp: nowhere, the changes counted (for tests)
};

}  // namespace

const output* output_named(const char* value, std::string& path, std::string& why) {
  if (!value || !*value) return outputs[0];
  const std::string v = value;
  std::string words;
  for (size_t i = 0; i < std::size(outputs); ++i) {
    const output& o = *outputs[i];
    const std::string word = o.word;
    if (!o.takes_path && v == word) return &o;
    if (o.takes_path && v.size() > word.size() + 1 &&
        v.compare(0, word.size() + 1, word + ":") == 0) {
      path = v.substr(word.size() + 1);
      return &o;
    }
    words += (i == 0 ? "" : (i + 1 == std::size(outputs) ? " or " : ", ")) + word +
             (o.takes_path ? ":PATH" : "");
  }
  why = "TONARELLO_AUDIO must be " + words + ", not \"" + v + "\"";
  return nullptr;
}

std::unique_ptr<speaker_out> start_speaker(const output_parts& parts, const output* chosen,
                                           bool owns_outputs, const output_setup& setup) {
  if (owns_outputs && chosen && chosen->begin) chosen->begin(parts, setup);
  auto speaker = std::make_unique<speaker_out>(parts.speaker);
  for (const output* o : outputs) {
    if (!o->sink) continue;
    if (std::unique_ptr<speaker_sink> sink =
            o->sink(parts, owns_outputs, owns_outputs && o == chosen))
      speaker->add(std::move(sink));
  }
  return speaker;
}

std::vector<int> output_descriptors(const output_parts& parts) {
  std::vector<int> keep;
  for (const output* o : outputs) {
    const int fd = o->child_keeps ? o->child_keeps(parts) : -1;
    if (fd >= 0) keep.push_back(fd);
  }
  return keep;
}

void silence_outputs_now() {
  for (const output* o : outputs)
    if (o->silence_after_crash) o->silence_after_crash();
}

}  // namespace tonarello
