#include "helper/mute/audio_hardware.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

namespace tolvo::helper {

struct PulseAudioHardware::Connection {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;

  ~Connection() {
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop) pa_mainloop_free(loop);
  }

  // Runs the loop until `done()` or the request time is up.
  template <typename Done>
  bool runUntil(Done done) {
    using Clock = std::chrono::steady_clock;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(kPulseRequestSeconds));
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      if (pa_mainloop_prepare(loop, static_cast<int>(left)) < 0) return false;
      if (pa_mainloop_poll(loop) < 0) return false;
      if (pa_mainloop_dispatch(loop) < 0) return false;
    }
    return true;
  }

  // Waits for `op` to finish; false on time-out or a lost connection.
  bool wait(pa_operation* op) {
    if (!op) return false;
    const bool finished =
        runUntil([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!finished) pa_operation_cancel(op);
    pa_operation_unref(op);
    return finished;
  }
};

PulseAudioHardware::PulseAudioHardware() = default;
PulseAudioHardware::~PulseAudioHardware() { delete connection_; }

PulseAudioHardware::Connection* PulseAudioHardware::connection() {
  if (connection_ || connectFailed_) return connection_;
  auto* c = new Connection;
  c->loop = pa_mainloop_new();
  c->context = c->loop ? pa_context_new(pa_mainloop_get_api(c->loop), "tolvo-helper") : nullptr;
  bool ready = false;
  if (c->context &&
      pa_context_connect(c->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    ready = c->runUntil([&] {
      const auto state = pa_context_get_state(c->context);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    }) && pa_context_get_state(c->context) == PA_CONTEXT_READY;
  }
  if (!ready) {
    delete c;
    connectFailed_ = true;
    return nullptr;
  }
  connection_ = c;
  return connection_;
}

namespace {

struct SinkState {
  bool found = false;
  uint32_t index = PA_INVALID_INDEX;
  std::string name;
  bool mute = false;
  pa_cvolume volume{};
  pa_sink_flags_t flags{};
};

void onSink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  if (eol || !info) return;
  auto* s = static_cast<SinkState*>(userdata);
  s->found = true;
  s->index = info->index;
  if (info->name) s->name = info->name;
  s->mute = info->mute != 0;
  s->volume = info->volume;
  s->flags = info->flags;
}

void onSuccess(pa_context*, int success, void* userdata) {
  *static_cast<int*>(userdata) = success;
}

std::optional<SinkState> sinkByIndex(PulseAudioHardware::Connection* c, uint32_t device);

}  // namespace

std::optional<uint32_t> PulseAudioHardware::defaultOutputDevice() {
  Connection* c = connection();
  if (!c) return std::nullopt;
  std::string name;
  bool haveName = false;
  auto onServer = [](pa_context*, const pa_server_info* info, void* userdata) {
    auto* out = static_cast<std::pair<std::string*, bool*>*>(userdata);
    if (info && info->default_sink_name) {
      *out->first = info->default_sink_name;
      *out->second = true;
    }
  };
  std::pair<std::string*, bool*> target{&name, &haveName};
  if (!c->wait(pa_context_get_server_info(c->context, onServer, &target)) || !haveName)
    return std::nullopt;
  SinkState sink;
  if (!c->wait(pa_context_get_sink_info_by_name(c->context, name.c_str(), onSink, &sink)) ||
      !sink.found)
    return std::nullopt;
  return sink.index;
}

namespace {
std::optional<SinkState> sinkByIndex(PulseAudioHardware::Connection* c, uint32_t device) {
  SinkState sink;
  if (!c || !c->wait(pa_context_get_sink_info_by_index(c->context, device, onSink, &sink)) ||
      !sink.found)
    return std::nullopt;
  return sink;
}
}  // namespace

std::optional<std::string> PulseAudioHardware::deviceName(uint32_t device) {
  const auto sink = sinkByIndex(connection(), device);
  if (!sink || sink->name.empty()) return std::nullopt;
  return sink->name;
}

bool PulseAudioHardware::settable(uint32_t device, AudioProperty) {
  // Every sink has a mute switch and a (hardware or software) volume.
  return sinkByIndex(connection(), device).has_value();
}

std::optional<bool> PulseAudioHardware::getMute(uint32_t device) {
  const auto sink = sinkByIndex(connection(), device);
  if (!sink) return std::nullopt;
  return sink->mute;
}

bool PulseAudioHardware::setMute(uint32_t device, bool muted) {
  Connection* c = connection();
  if (!c) return false;
  int success = 0;
  return c->wait(pa_context_set_sink_mute_by_index(c->context, device, muted ? 1 : 0, onSuccess,
                                                   &success)) &&
         success;
}

std::optional<float> PulseAudioHardware::getVolume(uint32_t device) {
  const auto sink = sinkByIndex(connection(), device);
  if (!sink || !pa_cvolume_valid(&sink->volume)) return std::nullopt;
  return static_cast<float>(static_cast<double>(pa_cvolume_max(&sink->volume)) / PA_VOLUME_NORM);
}

bool PulseAudioHardware::setVolume(uint32_t device, float volume) {
  // Not a number has no place in 0..1 (clamping keeps it NaN, and its
  // conversion to a volume step is undefined): refuse it.
  if (std::isnan(volume)) return false;
  Connection* c = connection();
  auto sink = sinkByIndex(c, device);
  if (!sink || !pa_cvolume_valid(&sink->volume)) return false;
  const double fraction = std::clamp(static_cast<double>(volume), 0.0, 1.0);
  const auto target = static_cast<pa_volume_t>(fraction * PA_VOLUME_NORM + 0.5);
  pa_cvolume_scale(&sink->volume, target);
  int success = 0;
  return c->wait(pa_context_set_sink_volume_by_index(c->context, device, &sink->volume, onSuccess,
                                                     &success)) &&
         success;
}

}  // namespace tolvo::helper
