#include "wasapi.h"

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <mmreg.h>

#include <vector>

#include "device_timeline.h"

namespace tonarello {
namespace {

// 20 ms: the device's buffer, in the 100 ns units WASAPI counts in.
constexpr REFERENCE_TIME buffer_hns = 200000;

enum class sample_format { int16, float32, other };

// The mix format's samples: 16-bit integers or 32-bit floats, in a plain
// or an extensible header (whose sub-format GUID begins with the tag).
sample_format sample_format_of(const WAVEFORMATEX& f) {
  WORD tag = f.wFormatTag;
  if (tag == WAVE_FORMAT_EXTENSIBLE && f.cbSize >= 22)
    tag = static_cast<WORD>(reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(f).SubFormat.Data1);
  if (tag == WAVE_FORMAT_PCM && f.wBitsPerSample == 16) return sample_format::int16;
  if (tag == WAVE_FORMAT_IEEE_FLOAT && f.wBitsPerSample == 32) return sample_format::float32;
  return sample_format::other;
}

// The speaker's samples into every channel of the device's frames.
void spread(const int16_t* speaker, UINT32 frames, BYTE* out, sample_format kind, int channels) {
  if (kind == sample_format::int16) {
    auto* to = reinterpret_cast<int16_t*>(out);
    for (UINT32 i = 0; i < frames; ++i)
      for (int c = 0; c < channels; ++c) *to++ = speaker[i];
  } else {
    auto* to = reinterpret_cast<float*>(out);
    for (UINT32 i = 0; i < frames; ++i)
      for (int c = 0; c < channels; ++c) *to++ = static_cast<float>(speaker[i]) / 32768.0f;
  }
}

template <typename T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

}  // namespace

bool wasapi_device::start(device_area& area, float amplitude, speaker_model speaker) {
  area_ = &area;
  amplitude_ = amplitude;
  speaker_ = speaker;
  // Changes made before the device runs wait in the queue: the timeline
  // starts the stream with the first of them, the later ones in their
  // places after it.
  area.consumer.store(1, std::memory_order_release);
  thread_ = CreateThread(nullptr, 0, thread_main, this, 0, nullptr);
  if (!thread_) area.consumer.store(0, std::memory_order_release);
  return thread_ != nullptr;
}

DWORD WINAPI wasapi_device::thread_main(void* self) {
  static_cast<wasapi_device*>(self)->play();
  return 0;
}

void wasapi_device::play() {
  const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  IMMDeviceEnumerator* devices = nullptr;
  IMMDevice* device = nullptr;
  IAudioClient* client = nullptr;
  IAudioRenderClient* render = nullptr;
  HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  WAVEFORMATEX* mix = nullptr;
  UINT32 buffer_frames = 0;
  // The stream in the system's own mix format (its rate, its channels,
  // 16-bit or float samples), which every shared-mode device takes: the
  // speaker is rendered at that rate and given to every channel.
  const bool ok =
      com && ready &&
      SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                 __uuidof(IMMDeviceEnumerator),
                                 reinterpret_cast<void**>(&devices))) &&
      SUCCEEDED(devices->GetDefaultAudioEndpoint(eRender, eConsole, &device)) &&
      SUCCEEDED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                 reinterpret_cast<void**>(&client))) &&
      SUCCEEDED(client->GetMixFormat(&mix)) && sample_format_of(*mix) != sample_format::other &&
      SUCCEEDED(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                   buffer_hns, 0, mix, nullptr)) &&
      SUCCEEDED(client->SetEventHandle(ready)) &&
      SUCCEEDED(client->GetBufferSize(&buffer_frames)) &&
      SUCCEEDED(
          client->GetService(__uuidof(IAudioRenderClient), reinterpret_cast<void**>(&render)));
  device_timeline timeline;
  REFERENCE_TIME stream_hns = 0;
  const uint32_t rate_hz = ok ? mix->nSamplesPerSec : sample_rate_hz;
  const sample_format kind = ok ? sample_format_of(*mix) : sample_format::other;
  const int channels = ok ? mix->nChannels : 1;
  std::vector<int16_t> speaker(buffer_frames);
  if (ok) {
    client->GetStreamLatency(&stream_hns);
    timeline_init(timeline, amplitude_, rate_hz, speaker_);
    timeline_open(timeline, buffer_frames, false, static_cast<int64_t>(buffer_hns) * 100);
    opened_.store(true, std::memory_order_release);
    client->Start();
  } else {
    // Nothing will be opened: the programs go on silently.
    area_->consumer.store(0, std::memory_order_release);
  }
  // Each fill tops the buffer up; what is written now is heard once what
  // the buffer holds ahead of it, and the stream's own latency, have played.
  while (ok) {
    WaitForSingleObject(ready, 100);
    UINT32 padding = 0;
    if (FAILED(client->GetCurrentPadding(&padding))) break;
    if (stopping_.load(std::memory_order_acquire)) {
      const bool heard = queue_empty(area_->queue) && timeline_played_out(timeline) && padding == 0;
      if (heard || monotonic_ns() >= stop_by_ns_.load(std::memory_order_relaxed)) break;
    }
    const UINT32 frames = buffer_frames - padding;
    BYTE* data = nullptr;
    if (frames == 0 || FAILED(render->GetBuffer(frames, &data))) continue;
    const int64_t latency_ns =
        static_cast<int64_t>(padding) * 1000000000 / rate_hz + stream_hns * 100;
    timeline_fill_timed(timeline, area_->queue, speaker.data(), frames, monotonic_ns(), latency_ns);
    spread(speaker.data(), frames, data, kind, channels);
    render->ReleaseBuffer(frames, 0);
  }
  area_->consumer.store(0, std::memory_order_release);
  if (client) client->Stop();
  if (mix) CoTaskMemFree(mix);
  release(render);
  release(client);
  release(device);
  release(devices);
  if (ready) CloseHandle(ready);
  if (com) CoUninitialize();
}

void wasapi_device::stop(int wait_ms) {
  if (!thread_) return;
  stop_by_ns_.store(monotonic_ns() + int64_t{wait_ms} * 1000000, std::memory_order_relaxed);
  stopping_.store(true, std::memory_order_release);
  WaitForSingleObject(thread_, static_cast<DWORD>(wait_ms) + 1000);
  CloseHandle(thread_);
  thread_ = nullptr;
}

void device_sink::change(int64_t at_ns, uint32_t divisor, bool keyed) {
  if (!area_.consumer.load(std::memory_order_acquire)) return;
  queue_push(area_.queue, speaker_event{clock_.origin_ns + at_ns, divisor, keyed ? 1u : 0u});
}

void device_sink::end_run(int64_t /*end_ns*/, bool at_once) {
  // The last sound plays out before the program goes.
  if (device_) device_->stop(at_once ? 0 : 3000);
}

}  // namespace tonarello
