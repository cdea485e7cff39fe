#include "Platform/Pulse/PulseRecordStream.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "Platform/Clock/Clock.h"
#include "Platform/Devices/DeviceGone.h"

namespace brimlow {

namespace {

bool streamFailed(pa_stream* stream, pa_context* context) {
  return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) ||
         !PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
}

void signalFrom(pa_stream*, void* mainloop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(mainloop), 0);
}

// Shorter rests are not worth their own wake; the margin lets the pieces that complete a block
// come in on time however the server's posting wobbles.
constexpr int64_t kShortestRest = 1'000'000;  // ns
constexpr int64_t kRestMargin = 2'000'000;    // ns

// On the mainloop thread without its lock: sleeps until the host time `until` carries. Holds
// nothing of the stream, which may be gone by then.
void rest(pa_threaded_mainloop*, void* until) {
  const auto nanos = uint64_t(reinterpret_cast<uintptr_t>(until));
  const timespec deadline{time_t(nanos / 1'000'000'000), long(nanos % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace

PulseRecordStream::PulseRecordStream(std::shared_ptr<PulseConnection> connection,
                                     std::string sourceName, pa_sample_spec spec,
                                     uint32_t blockFrames, std::string threadName)
    : connection_(std::move(connection)),
      sourceName_(std::move(sourceName)),
      spec_(spec),
      blockFrames_(blockFrames),
      threadName_(std::move(threadName)),
      timeline_(spec.rate),
      gatherer_(spec.rate, spec.channels, blockFrames) {}

PulseRecordStream::~PulseRecordStream() {
  stop();
  disconnect();
}

int32_t PulseRecordStream::connect(bool corked) {
  PulseConnection::Lock lock(*connection_);
  stream_ = pa_stream_new(connection_->context(), threadName_.c_str(), &spec_, nullptr);
  if (!stream_) return connection_->lastError();
  pa_threaded_mainloop* mainloop = connection_->mainloop();
  pa_stream_set_state_callback(stream_, signalFrom, mainloop);
  pa_stream_set_read_callback(stream_, onReadable, this);
  watchMoves();
  pa_buffer_attr attributes;
  std::memset(&attributes, 0xff, sizeof attributes);
  attributes.fragsize = uint32_t(blockFrames_ * pa_frame_size(&spec_));
  auto flags = pa_stream_flags_t(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                 PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                 (corked ? PA_STREAM_START_CORKED : 0));
  if (pa_stream_connect_record(stream_, sourceName_.c_str(), &attributes, flags) < 0) {
    return connection_->lastError();
  }
  bool settled = connection_->waitUntil([this] {
    pa_stream_state_t state = pa_stream_get_state(stream_);
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
  });
  if (!settled || pa_stream_get_state(stream_) != PA_STREAM_READY) return connection_->lastError();
  return 0;
}

int32_t PulseRecordStream::cork(bool corked) {
  if (!stream_) return -PA_ERR_BADSTATE;
  auto done = [](pa_stream*, int, void* mainloop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(mainloop), 0);
  };
  return connection_->finish(pa_stream_cork(stream_, corked ? 1 : 0, done, connection_->mainloop()))
             ? 0
             : connection_->lastError();
}

int32_t PulseRecordStream::start(OnData onData, OnFailure onFailure) {
  {
    PulseConnection::Lock lock(*connection_);
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return -PA_ERR_BADSTATE;
    if (pa_stream_is_corked(stream_) == 1) {
      if (int32_t status = cork(false)) return status;
    }
    stopping_ = false;
  }
  onData_ = std::move(onData);
  onFailure_ = std::move(onFailure);
  // A stream uncorked again starts a new time line.
  timeline_ = StreamTimeline(spec_.rate);
  gatherer_.reset();
  reader_ = std::thread([this] { readLoop(); });
  return 0;
}

void PulseRecordStream::stop() {
  if (!reader_.joinable()) return;
  {
    PulseConnection::Lock lock(*connection_);
    stopping_ = true;
    pa_threaded_mainloop_signal(connection_->mainloop(), 0);
  }
  reader_.join();
  onData_ = nullptr;
  onFailure_ = nullptr;
  PulseConnection::Lock lock(*connection_);
  if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) cork(true);
}

void PulseRecordStream::disconnect() {
  PulseConnection::Lock lock(*connection_);
  if (!stream_) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_moved_callback(stream_, nullptr, nullptr);
  if (pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void PulseRecordStream::readLoop() {
  pthread_setname_np(pthread_self(), threadName_.substr(0, 15).c_str());
  for (;;) {
    uint64_t hostTime = 0;
    std::string failure;
    bool haveChunk;
    {
      PulseConnection::Lock lock(*connection_);
      haveChunk = takeChunk(&hostTime, &failure);
    }
    if (!haveChunk) {
      gatherer_.flush(onData_);
      if (!failure.empty() && onFailure_) onFailure_(failure);
      return;
    }
    gatherer_.add(chunk_, hostTime, onData_);
  }
}

// On the mainloop thread, with its lock held. Waking the reading thread costs more than a
// small piece is worth: it sleeps until the block it gathers can be completed.
void PulseRecordStream::onReadable(pa_stream*, size_t readable, void* self) {
  auto* stream = static_cast<PulseRecordStream*>(self);
  if (readable >= stream->wakeBytes_) {
    pa_threaded_mainloop_signal(stream->connection_->mainloop(), 0);
  }
}

// The server posts pieces as small as its device renders (a millisecond when an app plays with
// low latency), and each wakes the mainloop thread, at a cost larger than the piece's. Until the
// block being gathered can nearly be complete, the mainloop thread sleeps instead, unlocked, and
// then takes every piece that came meanwhile at once. Other work on this connection waits as
// long, less than a block. Asked for by the reading thread, with the lock held, before it waits.
void PulseRecordStream::restWhileGathering(size_t readable) {
  const uint64_t now = Clock::hostTime();
  if (now < restUntil_) return;  // a rest is under way or next
  const uint64_t missing = (wakeBytes_ - readable) / pa_frame_size(&spec_);
  const int64_t length = int64_t(missing * 1'000'000'000 / spec_.rate) - kRestMargin;
  if (length < kShortestRest) return;
  restUntil_ = now + uint64_t(length);
  pa_threaded_mainloop_once_unlocked(connection_->mainloop(), rest,
                                     reinterpret_cast<void*>(uintptr_t(restUntil_)));
}

bool PulseRecordStream::takeChunk(uint64_t* hostTime, std::string* failure) {
  wakeBytes_ = gatherer_.framesWanted() * pa_frame_size(&spec_);
  for (;;) {
    if (stopping_) return false;
    if (moved_ || streamFailed(stream_, connection_->context())) {
      *failure = failureReason();
      return false;
    }
    const void* data = nullptr;
    size_t bytes = 0;
    const size_t readable = pa_stream_readable_size(stream_);
    if (readable == size_t(-1) || readable < wakeBytes_ ||
        pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) {
      if (readable < wakeBytes_) restWhileGathering(readable);
      pa_threaded_mainloop_wait(connection_->mainloop());
      continue;
    }
    const uint64_t measured = firstSampleTime();
    chunk_.clear();
    // Everything that has arrived goes on at once: the server may post in pieces of a
    // millisecond, and a handler call for each costs more than the audio is worth.
    const size_t most = size_t(spec_.rate) / 10 * spec_.channels;
    do {
      const size_t count = bytes / sizeof(float);
      // A hole (no data) is audio the server lost: silence keeps the time line.
      if (data) {
        const float* samples = static_cast<const float*>(data);
        chunk_.insert(chunk_.end(), samples, samples + count);
      } else {
        chunk_.resize(chunk_.size() + count, 0.0f);
      }
      pa_stream_drop(stream_);
    } while (chunk_.size() < most && pa_stream_readable_size(stream_) > 0 &&
             pa_stream_peek(stream_, &data, &bytes) >= 0 && bytes > 0);
    *hostTime = timeline_.stamp(measured, chunk_.size() / spec_.channels);
    return true;
  }
}

// A stream is made never to move; a server that moves it all the same (PipeWire follows the
// default output) has taken it off its device, which counts as losing the device.
void PulseRecordStream::watchMoves() {
  pa_stream_set_moved_callback(
      stream_,
      [](pa_stream* stream, void* user) {
        auto* self = static_cast<PulseRecordStream*>(user);
        const char* now = pa_stream_get_device_name(stream);
        if (now && self->sourceName_ == now) return;
        self->moved_ = true;
        pa_threaded_mainloop_signal(self->connection_->mainloop(), 0);
      },
      this);
}

// With the lock held, once the stream failed: a server still there took the device away.
std::string PulseRecordStream::failureReason() const {
  pa_context* context = connection_->context();
  if (moved_ || pa_context_get_state(context) == PA_CONTEXT_READY) return kDeviceGone;
  return pa_strerror(pa_context_errno(context));
}

uint64_t PulseRecordStream::firstSampleTime() {
  pa_usec_t latency = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream_, &latency, &negative) < 0) return 0;
  int64_t latencyNanos = int64_t(latency) * 1000 * (negative ? -1 : 1);
  return uint64_t(int64_t(Clock::hostTime()) - latencyNanos);
}

}  // namespace brimlow
