// What the speaker recording holds: the tune players and a whole run of the
// menu program recorded under the virtual clock into a WAV file. The tones
// the file should hold are worked out from the trace of the same run; the
// samples must start and stop each tone on its millisecond and sound each
// stretch at the pitch the PC timer would give it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/pty_session.h"
#include "support/wav_file.h"
#include "synth.h"

namespace {

constexpr double kSamplesPerMs = support::wav_rate_hz / 1000;
constexpr double kTimerClockHz = 1193181;
// A band-limited edge rings for well under a millisecond on either side.
constexpr double kEdgeReachSamples = kSamplesPerMs;
// Kept clear of a stretch's ends when measuring its pitch, so that no
// half-period straddles a change.
constexpr double kPitchMarginMs = 3;

// The pitch the speaker really sounds: the timer divides its clock by a
// whole number.
double speaker_hz(unsigned freq_hz) { return kTimerClockHz / std::floor(kTimerClockHz / freq_hz); }

unsigned divisor(unsigned freq_hz) { return static_cast<unsigned>(kTimerClockHz / freq_hz); }

// One pitch between two calls.
struct Stretch {
  double start_ms = 0;
  double end_ms = 0;
  unsigned freq_hz = 0;
};

// A tone from a sound after silence to the next nosound, with the pitch
// changes in it.
struct Tone {
  std::string program;  // the one whose sound call started it
  std::vector<Stretch> stretches;
  double start_ms() const { return stretches.front().start_ms; }
  double end_ms() const { return stretches.back().end_ms; }
};

// The tones a trace asks for. A sound at the pitch already sounding changes
// nothing, nor does one the timer cannot make (18 Hz and below).
std::vector<Tone> tones_of_trace(const std::string& path) {
  std::ifstream file(path);
  std::vector<Tone> tones;
  unsigned sounding_hz = 0;
  for (std::string line; std::getline(file, line);) {
    std::istringstream words(line);
    double time_ms = 0;
    std::string program;
    std::string call;
    unsigned argument = 0;
    words >> time_ms >> program >> call >> argument;
    if (call == "sound" && argument > 18) {
      if (sounding_hz == 0) {
        tones.push_back(Tone{program, {}});
      } else if (divisor(argument) == divisor(sounding_hz)) {
        continue;
      } else {
        tones.back().stretches.back().end_ms = time_ms;
      }
      tones.back().stretches.push_back(Stretch{time_ms, time_ms, argument});
      sounding_hz = argument;
    } else if (call == "nosound" && sounding_hz != 0) {
      tones.back().stretches.back().end_ms = time_ms;
      sounding_hz = 0;
    }
  }
  return tones;
}

// The sounding stretches of the samples, pitch changes joined up: only where
// silence begins and ends is measured here.
struct Heard {
  double start_sample = 0;
  double end_sample = 0;
};

std::vector<Heard> heard_tones(const std::vector<int16_t>& samples) {
  std::vector<Heard> heard;
  for (const support::tone_segment& segment : support::tone_segments(samples)) {
    if (!heard.empty() && segment.start_sample - heard.back().end_sample < 1.0) {
      heard.back().end_sample = segment.end_sample;
    } else {
      heard.push_back(Heard{segment.start_sample, segment.end_sample});
    }
  }
  return heard;
}

// The pitch of samples [from, to) from the spacing of their zero crossings.
double measured_hz(const std::vector<int16_t>& samples, double from, double to) {
  const size_t first = static_cast<size_t>(std::max(0.0, std::ceil(from)));
  const size_t last = std::min(samples.size(), static_cast<size_t>(std::floor(to)));
  if (last <= first + 2) return 0;
  int peak = 0;
  for (size_t i = first; i < last; ++i) peak = std::max(peak, std::abs(int{samples[i]}));
  const std::vector<double> crossings =
      support::zero_crossings(samples.data() + first, last - first, peak / 2.0);
  if (crossings.size() < 3) return 0;
  const double half_period = (crossings.back() - crossings.front()) / (crossings.size() - 1);
  return support::wav_rate_hz / (2 * half_period);
}

struct Figures {
  size_t boundaries = 0;
  double worst_boundary_samples = 0;
  size_t stretches = 0;
  double worst_pitch_error = 0;  // relative
};

// Tones that touch, a nosound and a sound at one instant, leave no silence
// between them to hear: under the virtual clock a wait for a key takes no
// time, so a note held until Esc runs straight into what follows.
std::vector<Tone> heard_as(const std::vector<Tone>& tones) {
  std::vector<Tone> out;
  for (const Tone& tone : tones) {
    if (!out.empty() && out.back().end_ms() == tone.start_ms()) {
      out.back().stretches.insert(out.back().stretches.end(), tone.stretches.begin(),
                                  tone.stretches.end());
    } else {
      out.push_back(tone);
    }
  }
  return out;
}

// Compares the samples with the tones one by one: each start and stop within
// a sample of its millisecond (those at the very start of the file are left
// to their own test, see StartsTheFirstToneOnTheFirstSample), each stretch's
// pitch within 1 %, and nothing but zeros between the tones.
void expect_recording_matches(const std::vector<int16_t>& samples, const std::vector<Tone>& traced,
                              Figures& figures) {
  const std::vector<Tone> tones = heard_as(traced);
  const std::vector<Heard> heard = heard_tones(samples);
  if (heard.size() != tones.size()) {
    size_t i = 0;
    while (i < heard.size() && i < tones.size() &&
           std::abs(heard[i].start_sample - tones[i].start_ms() * kSamplesPerMs) < kSamplesPerMs)
      ++i;
    FAIL() << heard.size() << " tones heard, " << tones.size()
           << " in the trace; they part at tone " << i << ": heard from "
           << (i < heard.size() ? heard[i].start_sample / kSamplesPerMs : -1.0)
           << " ms, traced from " << (i < tones.size() ? tones[i].start_ms() : -1.0) << " ms";
  }
  for (size_t i = 0; i < tones.size(); ++i) {
    const Tone& tone = tones[i];
    SCOPED_TRACE(tone.program + " tone " + std::to_string(i) + " from " +
                 std::to_string(tone.start_ms()) + " ms to " + std::to_string(tone.end_ms()) +
                 " ms");
    const double start = std::round(tone.start_ms() * kSamplesPerMs);
    const double end = std::round(tone.end_ms() * kSamplesPerMs);
    const double start_error = heard[i].start_sample - start;
    const double end_error = heard[i].end_sample - end;
    EXPECT_LE(std::abs(start_error), 1.0) << "starts at sample " << heard[i].start_sample;
    figures.worst_boundary_samples =
        std::max(figures.worst_boundary_samples, std::abs(start_error));
    ++figures.boundaries;
    EXPECT_LE(std::abs(end_error), 1.0) << "stops at sample " << heard[i].end_sample;
    figures.worst_boundary_samples = std::max(figures.worst_boundary_samples, std::abs(end_error));
    ++figures.boundaries;

    for (const Stretch& stretch : tone.stretches) {
      const double want_hz = speaker_hz(stretch.freq_hz);
      const double got_hz =
          measured_hz(samples, (stretch.start_ms + kPitchMarginMs) * kSamplesPerMs,
                      (stretch.end_ms - kPitchMarginMs) * kSamplesPerMs);
      const double error = std::abs(got_hz - want_hz) / want_hz;
      EXPECT_LE(error, 0.01) << stretch.freq_hz << " Hz from " << stretch.start_ms << " to "
                             << stretch.end_ms << " ms sounds at " << got_hz << " Hz, not "
                             << want_hz;
      figures.worst_pitch_error = std::max(figures.worst_pitch_error, error);
      ++figures.stretches;
    }
  }

  // Silence is exact zero once an edge's ringing is over.
  double silent_from = 0;
  for (size_t i = 0; i <= tones.size(); ++i) {
    const double silent_to = i < tones.size() ? tones[i].start_ms() * kSamplesPerMs
                                              : static_cast<double>(samples.size());
    const size_t a = static_cast<size_t>(silent_from + (i > 0 ? kEdgeReachSamples : 0));
    const size_t b = static_cast<size_t>(std::max(0.0, silent_to - kEdgeReachSamples));
    for (size_t k = a; k < b && k < samples.size(); ++k) {
      if (samples[k] == 0) continue;
      ADD_FAILURE() << "sample " << k << " is " << samples[k] << " in the silence from "
                    << silent_from / kSamplesPerMs << " ms to " << silent_to / kSamplesPerMs
                    << " ms";
      break;
    }
    if (i < tones.size()) silent_from = tones[i].end_ms() * kSamplesPerMs;
  }
}

void print_figures(const std::string& what, const Figures& figures) {
  std::printf(
      "%s: %zu boundaries, worst %.3f samples off; %zu stretches, worst pitch %.4f %% off\n",
      what.c_str(), figures.boundaries, figures.worst_boundary_samples, figures.stretches,
      100 * figures.worst_pitch_error);
}

// A directory of its own for each recording, removed at the end.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = ::testing::TempDir() + "recording_test.XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchDirectory() {
    if (path_.empty()) return;
    std::remove((path_ + "/trace").c_str());
    std::remove((path_ + "/speaker.wav").c_str());
    rmdir(path_.c_str());
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  bool ok() const { return !path_.empty(); }
  std::string trace() const { return path_ + "/trace"; }
  std::string wav() const { return path_ + "/speaker.wav"; }

 private:
  std::string path_;
};

std::vector<std::pair<std::string, std::string>> recording_env(const ScratchDirectory& dir) {
  return {{"TONARELLO_CLOCK", "virtual"},
          {"TONARELLO_AUDIO", "wav:" + dir.wav()},
          {"TONARELLO_TRACE", dir.trace()}};
}

// One player's recording, made once and shared by the tests that look at it.
struct PlayerRecording {
  std::string failure;    // why the run or its trace is unusable; empty if sound
  std::string wav_error;  // why the file could not be read; empty if sound
  std::vector<Tone> tones;
  std::vector<int16_t> samples;
  double silenced_at_ms = 0;  // the end of the last tone
};

const PlayerRecording& record_player(const std::string& program) {
  static std::map<std::string, std::unique_ptr<PlayerRecording>> made;
  std::unique_ptr<PlayerRecording>& slot = made[program];
  if (slot) return *slot;
  slot = std::make_unique<PlayerRecording>();
  PlayerRecording& r = *slot;
  ScratchDirectory dir;
  if (!dir.ok()) {
    r.failure = "no scratch directory";
    return r;
  }
  support::ProcessRequest request;
  request.path = std::string(PROGRAM_DIR) + "/" + program;
  request.environment = recording_env(dir);
  const support::ProcessResult result = support::run_process(request);
  if (!result.exited || result.exit_status != 0) {
    r.failure = support::describe(result);
    return r;
  }
  r.tones = tones_of_trace(dir.trace());
  if (r.tones.empty()) {
    r.failure = "no tones in the trace";
    return r;
  }
  r.silenced_at_ms = r.tones.back().end_ms();
  try {
    r.samples = support::read_wav(dir.wav());
  } catch (const std::exception& e) {
    r.wav_error = e.what();
  }
  return r;
}

struct PlayerCase {
  const char* program;
  double playing_ms;  // from the first tone to the final nosound
};

void PrintTo(const PlayerCase& p, std::ostream* out) { *out << p.program; }

class PlayerFile : public ::testing::TestWithParam<PlayerCase> {};

// read_wav checks the header: PCM, mono, 16 bits, 48000 Hz, and the RIFF and
// data sizes matching the file's length.
TEST_P(PlayerFile, IsACompleteMonoWavOfTheWholeTune) {
  const PlayerRecording& r = record_player(GetParam().program);
  ASSERT_EQ(r.failure, "");
  ASSERT_EQ(r.wav_error, "");
  EXPECT_EQ(r.silenced_at_ms, GetParam().playing_ms);
  // The file runs to the final nosound and the fading of its edge, no
  // further than that by more than a few milliseconds.
  const double end = GetParam().playing_ms * kSamplesPerMs + kEdgeReachSamples;
  EXPECT_GE(static_cast<double>(r.samples.size()), end);
  EXPECT_LE(static_cast<double>(r.samples.size()), end + 10 * kSamplesPerMs);
}

TEST_P(PlayerFile, SoundsEveryToneOnItsMillisecondsAtItsPitch) {
  const PlayerRecording& r = record_player(GetParam().program);
  ASSERT_EQ(r.failure, "");
  ASSERT_EQ(r.wav_error, "");
  Figures figures;
  expect_recording_matches(r.samples, r.tones, figures);
  print_figures(GetParam().program, figures);
}

// Both tunes begin with a tone at 0 ms, whose rising edge belongs on sample 0.
TEST_P(PlayerFile, StartsTheFirstToneOnTheFirstSample) {
  const PlayerRecording& r = record_player(GetParam().program);
  ASSERT_EQ(r.failure, "");
  ASSERT_EQ(r.wav_error, "");
  ASSERT_EQ(r.tones.front().start_ms(), 0.0);
  const std::vector<Heard> heard = heard_tones(r.samples);
  ASSERT_FALSE(heard.empty());
  EXPECT_LE(std::abs(heard.front().start_sample), 1.0);
}

const PlayerCase kPlayerCases[] = {{"opentune", 42020}, {"exittune", 93800}};

INSTANTIATE_TEST_SUITE_P(Recording, PlayerFile, ::testing::ValuesIn(kPlayerCases),
                         [](const ::testing::TestParamInfo<PlayerCase>& info) {
                           return std::string(info.param.program);
                         });

// The menu program with its players recording one file between them: the
// opening tune, one note played, the closing tune.
TEST(RecordingMenuRun, HoldsBothTunesAndThePlayedNoteAndIsCompleteAtTheEnd) {
  using testing_support::pty_session;
  ScratchDirectory dir;
  ASSERT_TRUE(dir.ok());
  {
    pty_session s(std::string(PROGRAM_DIR) + "/tonarela", recording_env(dir));
    // Past the welcome and its tune, the menu, sheet 1, one note.
    for (const char* key : {"x", "1", "q"}) {
      ASSERT_TRUE(s.settle()) << "before " << key;
      s.send(key);
    }
    ASSERT_TRUE(s.settle());
    // Esc alone is told from the start of a key sequence by the pause after
    // it.
    s.send("\x1b");
    usleep(100000);
    ASSERT_TRUE(s.settle());
    s.send("\x1b");
    ASSERT_TRUE(s.wait_exit(20000));
    ASSERT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 0)
        << "status " << s.exit_status();
  }

  const std::vector<Tone> tones = tones_of_trace(dir.trace());
  const PlayerRecording& opening = record_player("opentune");
  const PlayerRecording& closing = record_player("exittune");
  ASSERT_EQ(opening.failure, "");
  ASSERT_EQ(closing.failure, "");

  // In the trace: the opening tune as it plays alone, then the note, then
  // the closing tune as it plays alone, later by the time before it.
  const size_t tunes_tones = opening.tones.size() + 1 + closing.tones.size();
  ASSERT_EQ(tones.size(), tunes_tones);
  for (size_t i = 0; i < tones.size(); ++i) {
    const bool in_opening = i < opening.tones.size();
    const bool is_note = i == opening.tones.size();
    const Tone& got = tones[i];
    if (is_note) {
      EXPECT_EQ(got.program, "tonarela");
      ASSERT_EQ(got.stretches.size(), 1u);
      EXPECT_EQ(got.stretches[0].freq_hz, 261u);
      // The note key's 30 ms of silence, then the note for at least 110 ms.
      EXPECT_EQ(got.start_ms(), opening.silenced_at_ms + 30);
      EXPECT_GE(got.end_ms() - got.start_ms(), 110);
      continue;
    }
    const Tone& alone = in_opening ? opening.tones[i] : closing.tones[i - opening.tones.size() - 1];
    const double shift_ms =
        in_opening ? 0
                   : tones[opening.tones.size() + 1].start_ms() - closing.tones.front().start_ms();
    EXPECT_EQ(got.program, alone.program);
    ASSERT_EQ(got.stretches.size(), alone.stretches.size()) << got.program << " tone " << i;
    for (size_t k = 0; k < got.stretches.size(); ++k) {
      EXPECT_EQ(got.stretches[k].freq_hz, alone.stretches[k].freq_hz);
      EXPECT_EQ(got.stretches[k].start_ms, alone.stretches[k].start_ms + shift_ms);
      EXPECT_EQ(got.stretches[k].end_ms, alone.stretches[k].end_ms + shift_ms);
    }
  }

  // The file was finished when tonarela ended: read_wav checks its sizes.
  std::vector<int16_t> samples;
  try {
    samples = support::read_wav(dir.wav());
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  EXPECT_GE(static_cast<double>(samples.size()), tones.back().end_ms() * kSamplesPerMs);
  Figures figures;
  expect_recording_matches(samples, tones, figures);

  // The note runs into the closing tune with no silence between them, so its
  // end is where the pitch changes, which is known to within half a period.
  const Tone& note = tones[opening.tones.size()];
  const double note_hz = speaker_hz(note.stretches[0].freq_hz);
  const double half_period = support::wav_rate_hz / (2 * note_hz);
  size_t found = 0;
  for (const support::tone_segment& segment : support::tone_segments(samples)) {
    if (std::abs(segment.start_sample - note.start_ms() * kSamplesPerMs) > 1.0) continue;
    ++found;
    EXPECT_NEAR(segment.freq_hz, note_hz, 0.01 * note_hz);
    EXPECT_NEAR(segment.end_sample, note.end_ms() * kSamplesPerMs, half_period);
    std::printf("the note: %.3f to %.3f samples at %.3f Hz\n", segment.start_sample,
                segment.end_sample, segment.freq_hz);
  }
  EXPECT_EQ(found, 1u) << "tones heard starting with the note";
  print_figures("tonarela with its players", figures);
}

// The recording into a pipe, read as it comes: the menu program writes its
// header, and the players it starts go on in the same stream, as into a
// file. Each player takes the pipe as its parent's recording, and so, like
// any player under the menu, asks the terminal nothing (the menu reads the
// terminal meanwhile, and would take the answer).
TEST(RecordingMenuRun, IntoAPipeIsOneStreamAndThePlayersAskTheTerminalNothing) {
  using testing_support::pty_session;
  ScratchDirectory dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(mkfifo(dir.wav().c_str(), 0600), 0);
  const int reader = open(dir.wav().c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // Held open until the run has ended, so that the reader sees the end of
  // the stream only then, whenever the programs open and close the pipe.
  const int holder = open(dir.wav().c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(fcntl(reader, F_SETFL, 0), 0);
  std::string stream;
  std::thread drain([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = read(reader, buf, sizeof buf);
      if (n > 0) {
        stream.append(buf, static_cast<size_t>(n));
      } else if (!(n < 0 && errno == EINTR)) {
        break;
      }
    }
  });
  std::string output;
  bool ended = false;
  int status = -1;
  {
    pty_session s(std::string(PROGRAM_DIR) + "/tonarela",
                  {{"TONARELLO_CLOCK", "virtual"}, {"TONARELLO_AUDIO", "wav:" + dir.wav()}});
    // Past the welcome and its tune, into the menu, and out through the
    // closing tune.
    bool settled = s.settle();
    s.send("x");
    settled = s.settle() && settled;
    s.send("\x1b");
    usleep(100000);
    settled = s.settle() && settled;
    s.send("\x1b");
    ended = s.wait_exit(20000);
    status = s.exit_status();
    output = s.output();
    EXPECT_TRUE(settled);
  }
  close(holder);
  drain.join();
  close(reader);
  ASSERT_TRUE(ended) << "the run did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(output.find("\x1b[6n"), std::string::npos) << "a program asked where the cursor is";
  EXPECT_EQ(stream.rfind("RIFF", 0), 0u) << "the stream starts with a WAV header";
  size_t headers = 0;
  for (size_t at = stream.find("WAVEfmt "); at != std::string::npos;
       at = stream.find("WAVEfmt ", at + 1))
    ++headers;
  EXPECT_EQ(headers, 1u) << "WAV headers in the stream";
  // Both tunes are in it: more than the opening tune recorded alone.
  const PlayerRecording& opening = record_player("opentune");
  ASSERT_EQ(opening.wav_error, "");
  EXPECT_GT(stream.size(), 44 + 2 * opening.samples.size());
}

// ---------------------------------------------------------------------------
// The cone (TONARELLO_SPEAKER=cone)

// A run of one of conprobe's scenarios, recorded, heard through `speaker`
// (nullptr: the variable unset).
struct ProbeRecording {
  std::string failure;  // empty if the run, its trace and its file are sound
  std::string trace;
  std::vector<Tone> tones;  // as the trace has them
  std::vector<int16_t> samples;
};

ProbeRecording record_probe(const char* scenario, const char* speaker,
                            const char* child = nullptr) {
  ProbeRecording r;
  ScratchDirectory dir;
  if (!dir.ok()) {
    r.failure = "no scratch directory";
    return r;
  }
  support::ProcessRequest request;
  request.path = std::string(PROGRAM_DIR) + "/conprobe";
  request.arguments = {scenario};
  request.environment = recording_env(dir);
  if (speaker) request.environment.push_back({"TONARELLO_SPEAKER", speaker});
  if (child) request.environment.push_back({"PROBE_CHILD", child});
  const support::ProcessResult result = support::run_process(request);
  if (!result.exited || result.exit_status != 0) {
    r.failure = support::describe(result);
    return r;
  }
  std::ifstream trace(dir.trace());
  r.trace.assign(std::istreambuf_iterator<char>(trace), std::istreambuf_iterator<char>());
  r.tones = tones_of_trace(dir.trace());
  try {
    r.samples = support::read_wav(dir.wav());
  } catch (const std::exception& e) {
    r.failure = e.what();
  }
  return r;
}

// The lowest, a middle and the highest note of the key chart through the
// cone: each tone's odd harmonics stand to its fundamental as a square
// wave's through the model's two Butterworth filters do. The trace is the
// ideal speaker's, byte for byte (the cone changes the sound only), and the
// ideal speaker is the one heard with the variable unset.
TEST(ConeRecording, ChartTonesFollowTheModelAndTheTraceStaysAsItWas) {
  const ProbeRecording cone = record_probe("chart", "cone");
  const ProbeRecording ideal = record_probe("chart", "ideal");
  const ProbeRecording unset = record_probe("chart", nullptr);
  ASSERT_EQ(cone.failure, "");
  ASSERT_EQ(ideal.failure, "");
  ASSERT_EQ(unset.failure, "");
  EXPECT_EQ(cone.trace, ideal.trace);
  EXPECT_TRUE(ideal.samples == unset.samples) << "ideal is the default";
  EXPECT_FALSE(cone.samples == ideal.samples) << "the cone changes the sound";

  ASSERT_EQ(cone.tones.size(), 3u);
  for (const Tone& tone : cone.tones) {
    const double hz = speaker_hz(tone.stretches.front().freq_hz);
    // Past the cone's start, and clear of the tone's end.
    const size_t from = static_cast<size_t>((tone.start_ms() + 100) * kSamplesPerMs);
    const size_t count = static_cast<size_t>(400 * kSamplesPerMs);
    ASSERT_LE(from + count, cone.samples.size());
    const std::vector<double> off =
        support::cone_harmonics_off_db(cone.samples.data() + from, count, hz, support::wav_rate_hz);
    double worst = 0;
    for (size_t i = 0; i < off.size(); ++i) {
      EXPECT_LE(std::abs(off[i]), 1.5) << tone.stretches.front().freq_hz << " Hz, harmonic "
                                       << 2 * i + 3 << " off by " << off[i] << " dB";
      worst = std::max(worst, std::abs(off[i]));
    }
    std::printf("the cone at %u Hz: harmonics 3 to 9 within %.2f dB of the model\n",
                tone.stretches.front().freq_hz, worst);
  }
}

// A child's part of the recording, through the cone, joins its parent's on
// both sides as one uninterrupted timeline would have it: the whole file is
// sample for sample what one synthesiser renders from the trace's changes,
// the cone ringing on across each join. The child had the cone from its
// parent's recording.
TEST(ConeRecording, AChildsPartJoinsWithoutAStep) {
  const ProbeRecording joined = record_probe("joined", "cone", "high");
  ASSERT_EQ(joined.failure, "");
  auto synth = std::make_unique<tonarello::synth_state>();
  tonarello::synth_reset(*synth, 0.25f, tonarello::sample_rate_hz, tonarello::speaker_model::cone);
  std::istringstream lines(joined.trace);
  int changes = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    double time_ms = 0;
    std::string program;
    std::string call;
    unsigned argument = 0;
    words >> time_ms >> program >> call >> argument;
    if (call != "sound" && call != "nosound") continue;
    const uint32_t divisor = call == "sound" ? tonarello::speaker_divisor(argument) : 0;
    // The file's sample k is the synthesiser's k + synth_lookahead.
    tonarello::synth_change(*synth, time_ms * kSamplesPerMs + tonarello::synth_lookahead, divisor);
    ++changes;
  }
  ASSERT_EQ(changes, 5) << joined.trace;
  std::vector<int16_t> one(joined.samples.size() + tonarello::synth_lookahead);
  tonarello::synth_render(*synth, one.data(), one.size());
  ASSERT_GT(joined.samples.size(), static_cast<size_t>(200 * kSamplesPerMs));
  size_t first_difference = 0;
  while (first_difference < joined.samples.size() &&
         joined.samples[first_difference] == one[first_difference + tonarello::synth_lookahead])
    ++first_difference;
  EXPECT_EQ(first_difference, joined.samples.size())
      << "the file parts from one timeline at " << first_difference / kSamplesPerMs << " ms";
}

// A word that names no model is refused as a wrong TONARELLO_AUDIO is: one
// line, exit status 2, before any file is made.
TEST(ConeRecording, AWordThatNamesNoModelIsRefusedInOneLine) {
  ScratchDirectory dir;
  ASSERT_TRUE(dir.ok());
  support::ProcessRequest request;
  request.path = std::string(PROGRAM_DIR) + "/opentune";
  request.environment = recording_env(dir);
  request.environment.push_back({"TONARELLO_SPEAKER", "horn"});
  const support::ProcessResult result = support::run_process(request);
  ASSERT_TRUE(result.exited) << support::describe(result);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.stderr_text,
            "opentune: TONARELLO_SPEAKER must be ideal or cone, not \"horn\"\n");
  struct stat st;
  EXPECT_NE(stat(dir.wav().c_str(), &st), 0) << "no recording made";
  EXPECT_NE(stat(dir.trace().c_str(), &st), 0) << "no trace made";
}

}  // namespace
