#include "recorder.h"

#include <iterator>

namespace tonarello {
namespace {

HANDLE handle_of(const win_recording_state& r) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(r.wav_handle));
}

void note_error(win_recording_state& r) {
  if (r.wav_error == 0) {
    const DWORD e = GetLastError();
    r.wav_error = e != 0 ? static_cast<int32_t>(e & 0x7FFFFFFF) : ERROR_WRITE_FAULT;
  }
}

bool write_all(HANDLE file, const unsigned char* bytes, size_t count) {
  while (count > 0) {
    DWORD wrote = 0;
    const DWORD n = count < 0x10000000 ? static_cast<DWORD>(count) : 0x10000000;
    if (!WriteFile(file, bytes, n, &wrote, nullptr)) return false;
    if (wrote == 0) {
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
    bytes += wrote;
    count -= wrote;
  }
  return true;
}

bool seek_to(HANDLE file, int64_t at) {
  LARGE_INTEGER to;
  to.QuadPart = at;
  return SetFilePointerEx(file, to, nullptr, FILE_BEGIN) != 0;
}

// The file's position, where the next samples go; -1 when it has none.
int64_t position(HANDLE file) {
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  LARGE_INTEGER at;
  return SetFilePointerEx(file, zero, &at, FILE_CURRENT) ? at.QuadPart : -1;
}

// The samples the file holds after its header; -1 for no disk file.
int64_t samples_held(HANDLE file) {
  LARGE_INTEGER size;
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size)) return -1;
  return wav_samples_in(size.QuadPart);
}

bool append(HANDLE file, const int16_t* samples, size_t count) {
  // Little-endian on disk, converted in blocks on the stack.
  unsigned char block[16384];
  while (count > 0) {
    const size_t n = count < sizeof block / 2 ? count : sizeof block / 2;
    wav_sample_data(samples, n, block);
    if (!write_all(file, block, 2 * n)) return false;
    samples += n;
    count -= n;
  }
  return true;
}

// Rewrites the header's sizes for total_samples samples, the position
// left where it was (the end, where a child's samples go next too). False
// on a failed write; fits false when the sizes were capped.
bool write_sizes(HANDLE file, uint64_t total_samples) {
  const int64_t at = position(file);
  if (at < 0) return false;
  unsigned char riff[4];
  unsigned char data[4];
  wav_sizes(total_samples, riff, data);
  const bool wrote = seek_to(file, wav_riff_size_at) && write_all(file, riff, 4) &&
                     seek_to(file, wav_data_size_at) && write_all(file, data, 4);
  return seek_to(file, at) && wrote;
}

// The header claims the samples up to the file's position, where the last
// ones went. A pipe's header cannot be rewritten; that is no error.
void update_header(win_recording_state& r) {
  HANDLE file = handle_of(r);
  if (GetFileType(file) != FILE_TYPE_DISK) return;
  const int64_t end = position(file);
  if (end < 0) return;
  if (!write_sizes(file, static_cast<uint64_t>(wav_samples_in(end)))) note_error(r);
}

}  // namespace

bool recording_state_valid(const win_recording_state& r) {
  if (r.wav_error < 0) return false;
  if (r.wav_handle == 0) return true;
  // A file the recording can be made to: on a disk, or a pipe, written on
  // without looking back.
  const DWORD type = GetFileType(handle_of(r));
  return (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE) && synth_state_valid(r.synth);
}

bool recording_follows(const win_recording_state& own, const win_recording_state& back) {
  if (back.wav_handle != own.wav_handle || back.wav_error < 0) return false;
  if (own.wav_handle == 0) return true;
  const synth_state& b = back.synth;
  return synth_state_valid(b) && b.rate_hz == own.synth.rate_hz &&
         b.peak_level == own.synth.peak_level && b.speaker == own.synth.speaker &&
         b.rendered >= own.synth.rendered;
}

void record_begin(win_recording_state& r, HANDLE file, float amplitude, speaker_model speaker) {
  r.wav_handle = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(file));
  synth_reset(r.synth, amplitude, sample_rate_hz, speaker);
  // A file that cannot seek (a pipe) gets a header whose sizes say the
  // length is unknown.
  const bool seeks = GetFileType(file) == FILE_TYPE_DISK;
  unsigned char h[wav_header_bytes];
  wav_header(h, seeks);
  if ((seeks && !seek_to(file, 0)) || !write_all(file, h, sizeof h)) note_error(r);
}

void record_until(win_recording_state& r, double pos) {
  // After a failed write the file ends there: samples written later would
  // not follow on from the ones before.
  if (r.wav_handle == 0 || r.wav_error != 0) return;
  int16_t buf[4096];
  for (bool wrote = false;; wrote = true) {
    size_t skip = 0;
    const size_t n = recording_render(r.synth, pos, buf, std::size(buf), skip);
    if (n == 0) {
      if (wrote) update_header(r);
      return;
    }
    if (skip < n && !append(handle_of(r), buf + skip, n - skip)) {
      note_error(r);
      return;
    }
  }
}

void record_change(win_recording_state& r, double pos, uint32_t divisor) {
  if (r.wav_handle == 0) return;
  record_until(r, pos);
  recording_change(r.synth, pos, divisor);
}

void record_close(win_recording_state& r, double end_pos) {
  if (r.wav_handle == 0) return;
  HANDLE file = handle_of(r);
  record_until(r, recording_settled(end_pos));
  int64_t samples = synth_rendered(r.synth) - recording_preroll;
  // The header claims only the samples the file holds: after a write error
  // (a full disk) that is fewer than were rendered; nor does the file hold
  // more than that.
  const int64_t on_disk = samples_held(file);
  if (on_disk >= 0 && on_disk < samples) samples = on_disk;
  if (samples < 0) samples = 0;
  if (on_disk >= 0) {
    if (on_disk > samples &&
        (!seek_to(file, wav_header_bytes + wav_sample_bytes * samples) || !SetEndOfFile(file)))
      note_error(r);
    if (!write_sizes(file, static_cast<uint64_t>(samples))) note_error(r);
  }
  if (!CloseHandle(file)) note_error(r);
  r.wav_handle = 0;
}

void record_take_back(win_recording_state& r, const win_recording_state* back, double ended_pos) {
  if (r.wav_handle == 0) return;
  HANDLE file = handle_of(r);
  if (back && r.wav_error == 0) r.wav_error = back->wav_error;
  const int64_t held = samples_held(file);
  if (held < 0) {
    // A pipe: what went out can be neither looked at nor taken back.
    if (back) r.synth = back->synth;
    return;
  }
  int64_t keep = 0;
  if (recording_goes_on_from_child(back ? recording_samples_written(back->synth) : -1, held,
                                   ended_pos, keep)) {
    r.synth = back->synth;
  } else {
    if (keep < held &&
        (!seek_to(file, wav_header_bytes + wav_sample_bytes * keep) || !SetEndOfFile(file)))
      note_error(r);
    synth_cut(r.synth, keep + recording_preroll);
  }
  // What follows goes where the file now ends, whatever the child left the
  // shared position at.
  if (!seek_to(file, wav_header_bytes + wav_sample_bytes * recording_samples_written(r.synth)))
    note_error(r);
  update_header(r);
}

HANDLE open_recording_file(const std::string& path, bool& made, unsigned long& error) {
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Shared as the trace is, so that the trace opened on the same file is
  // told as such; another run that records into it meets the lock.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherited,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  error = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  made = file != INVALID_HANDLE_VALUE && GetLastError() != ERROR_ALREADY_EXISTS;
  return file;
}

bool lock_recording_file(HANDLE file) {
  if (GetFileType(file) != FILE_TYPE_DISK) return true;
  // A byte far past any WAV file's end (their sizes are 32-bit), so that
  // the lock stands in the way of no write of this run's programs.
  OVERLAPPED past_end{};
  past_end.OffsetHigh = 0x7FFFFFFF;
  return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &past_end) != 0;
}

bool empty_recording_file(HANDLE file) {
  return GetFileType(file) != FILE_TYPE_DISK || (seek_to(file, 0) && SetEndOfFile(file));
}

bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION ia;
  BY_HANDLE_FILE_INFORMATION ib;
  return GetFileInformationByHandle(a, &ia) && GetFileInformationByHandle(b, &ib) &&
         ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

}  // namespace tonarello
