/*
 * Runs a libpulse context on a mainloop thread of its own and turns its callback-driven queries
 * into calls that block. A query keeps a Query on its stack, takes the lock, starts the operation
 * and sleeps in finish(), while the callback on the mainloop thread copies the reply into the
 * Query and signals. Both finish() and connect() wait through waitUntil(), which limits the wait
 * with a timer and notes in timedOut_ whether it ran out, for lastError() to report.
 */
#include "Platform/Pulse/PulseConnection.h"

namespace brimlow {

namespace {

void signalMainloop(pa_threaded_mainloop* mainloop) {
  pa_threaded_mainloop_signal(mainloop, 0);
}

PulseSourceInfo sourceFrom(const pa_source_info& info) {
  PulseSourceInfo source;
  source.index = info.index;
  source.name = info.name ? info.name : "";
  source.description = info.description ? info.description : "";
  source.sampleRate = info.sample_spec.rate;
  source.channelCount = info.sample_spec.channels;
  // PA_VOLUME_NORM is 65536, full volume without amplification, so channels averaging 32768 give
  // 0.5 and an amplified source goes above 1.
  source.averageVolume = float(pa_cvolume_avg(&info.volume)) / float(PA_VOLUME_NORM);
  source.firstChannelVolume =
      info.volume.channels > 0 ? float(info.volume.values[0]) / float(PA_VOLUME_NORM) : 0.0f;
  source.muted = info.mute != 0;
  source.isMonitor = info.monitor_of_sink != PA_INVALID_INDEX;
  return source;
}

// State shared by a query and its callbacks, which run on the mainloop thread.
template <typename T>
struct Query {
  pa_threaded_mainloop* mainloop;
  T result{};
  bool done = false;
  bool failed = false;
};

template <typename T>
void finishQuery(Query<T>* query, int eol) {
  // For lists, libpulse passes 0 with each entry, a positive eol after the last one and a negative
  // one on error, so both nonzero cases end the wait.
  if (eol < 0) query->failed = true;
  query->done = true;
  signalMainloop(query->mainloop);
}

}  // namespace

std::unique_ptr<PulseConnection> PulseConnection::open(const std::string& clientName,
                                                       int32_t* status) {
  std::unique_ptr<PulseConnection> connection(new PulseConnection);
  int32_t result = connection->connect(clientName);
  if (status) *status = result;
  if (result != 0) return nullptr;
  return connection;
}

int32_t PulseConnection::connect(const std::string& clientName) {
  mainloop_ = pa_threaded_mainloop_new();
  if (!mainloop_) return -PA_ERR_INTERNAL;
  context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), clientName.c_str());
  if (!context_) return -PA_ERR_INTERNAL;
  // Set before the mainloop thread starts, so no lock is needed yet. Without this signal the wait
  // below would sleep until its timer fires.
  pa_context_set_state_callback(
      context_,
      [](pa_context*, void* mainloop) {
        signalMainloop(static_cast<pa_threaded_mainloop*>(mainloop));
      },
      mainloop_);
  if (pa_threaded_mainloop_start(mainloop_) < 0) return -PA_ERR_INTERNAL;
  Lock lock(*this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return lastError();
  }
  bool settled = waitUntil([this] {
    pa_context_state_t state = pa_context_get_state(context_);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!settled || pa_context_get_state(context_) != PA_CONTEXT_READY) return lastError();
  return 0;
}

PulseConnection::~PulseConnection() {
  if (!mainloop_) return;
  {
    Lock lock(*this);
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
  }
  // Stopping joins the mainloop thread, which needs the lock to finish its round, so the lock's
  // scope has to end first.
  pa_threaded_mainloop_stop(mainloop_);
  pa_threaded_mainloop_free(mainloop_);
}

PulseConnection::Lock::Lock(const PulseConnection& connection) : mainloop_(connection.mainloop_) {
  pa_threaded_mainloop_lock(mainloop_);
}

PulseConnection::Lock::~Lock() {
  pa_threaded_mainloop_unlock(mainloop_);
}

int32_t PulseConnection::lastError() const {
  Lock lock(*this);  // the mainloop's lock is recursive
  // A wait that ran out is this class's own affair and leaves no error in the context, so it is
  // checked first. The flag holds until the next waitUntil().
  if (timedOut_) return -PA_ERR_TIMEOUT;
  int error = context_ ? pa_context_errno(context_) : PA_ERR_INTERNAL;
  // A context without an error number still has to give a nonzero status, because open() takes 0
  // for success.
  return -(error != 0 ? error : PA_ERR_UNKNOWN);
}

bool PulseConnection::isAlive() const {
  Lock lock(*this);
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

bool PulseConnection::waitUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds timeout) {
  struct Deadline {
    pa_threaded_mainloop* mainloop;
    bool expired = false;
  } deadline{mainloop_};
  // The timer counts in microseconds: 5000 ms become 5,000,000. It is there because
  // pa_threaded_mainloop_wait() has no time limit of its own.
  pa_usec_t due = pa_rtclock_now() + pa_usec_t(timeout.count()) * PA_USEC_PER_MSEC;
  pa_time_event* timer = pa_context_rttime_new(
      context_, due,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
        auto* deadline = static_cast<Deadline*>(user);
        deadline->expired = true;
        signalMainloop(deadline->mainloop);
      },
      &deadline);
  while (!done() && !deadline.expired) pa_threaded_mainloop_wait(mainloop_);
  // Freed under the lock before returning, because its callback writes to the Deadline in this
  // stack frame.
  if (timer) pa_threaded_mainloop_get_api(mainloop_)->time_free(timer);
  // Asked once more, so that a condition met just as the time ran out still counts as finished.
  bool finished = done();
  timedOut_ = !finished;
  return finished;
}

bool PulseConnection::finish(pa_operation* operation) {
  if (!operation) return false;
  bool finished =
      waitUntil([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
  // Cancelling keeps the callback from running later, when the Query it points to on the caller's
  // stack is gone.
  if (!finished) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return finished;
}

std::optional<PulseServerInfo> PulseConnection::serverInfo() {
  Query<PulseServerInfo> query{mainloop_};
  Lock lock(*this);
  auto callback = [](pa_context*, const pa_server_info* info, void* user) {
    auto* query = static_cast<Query<PulseServerInfo>*>(user);
    if (info) {
      query->result.defaultSinkName = info->default_sink_name ? info->default_sink_name : "";
      query->result.defaultSourceName = info->default_source_name ? info->default_source_name : "";
    }
    // This callback gets no eol, so a null info is passed on as -1, the error case of
    // finishQuery().
    finishQuery(query, info ? 1 : -1);
  };
  if (!finish(pa_context_get_server_info(context_, callback, &query)) || query.failed) {
    return std::nullopt;
  }
  return query.result;
}

std::optional<std::vector<PulseSourceInfo>> PulseConnection::sources() {
  Query<std::vector<PulseSourceInfo>> query{mainloop_};
  Lock lock(*this);
  auto callback = [](pa_context*, const pa_source_info* info, int eol, void* user) {
    auto* query = static_cast<Query<std::vector<PulseSourceInfo>>*>(user);
    // One call comes per source, then a last one that ends the wait. A server without sources
    // gives an empty vector, not an absent one.
    if (eol == 0 && info) {
      query->result.push_back(sourceFrom(*info));
      return;
    }
    finishQuery(query, eol);
  };
  if (!finish(pa_context_get_source_info_list(context_, callback, &query)) || query.failed) {
    return std::nullopt;
  }
  return query.result;
}

namespace {

using SourceQuery = Query<std::optional<PulseSourceInfo>>;

void onOneSource(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto* query = static_cast<SourceQuery*>(user);
  // A single lookup follows the list protocol too: a match brings one entry and then the end,
  // while an unknown index or name brings a negative eol, which the callers turn into nullopt.
  if (eol == 0 && info) {
    query->result = sourceFrom(*info);
    return;
  }
  finishQuery(query, eol);
}

}  // namespace

std::optional<PulseSourceInfo> PulseConnection::source(uint32_t index) {
  SourceQuery query{mainloop_};
  Lock lock(*this);
  if (!finish(pa_context_get_source_info_by_index(context_, index, onOneSource, &query)) ||
      query.failed) {
    return std::nullopt;
  }
  return query.result;
}

std::optional<PulseSourceInfo> PulseConnection::source(const std::string& name) {
  SourceQuery query{mainloop_};
  Lock lock(*this);
  if (!finish(pa_context_get_source_info_by_name(context_, name.c_str(), onOneSource, &query)) ||
      query.failed) {
    return std::nullopt;
  }
  return query.result;
}

namespace {

using SinkQuery = Query<std::optional<PulseSinkInfo>>;

void onOneSink(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* query = static_cast<SinkQuery*>(user);
  if (eol == 0 && info) {
    query->result = PulseSinkInfo{info->index, info->name ? info->name : "",
                                  info->monitor_source_name ? info->monitor_source_name : "",
                                  double(info->sample_spec.rate), info->sample_spec.channels};
    return;
  }
  finishQuery(query, eol);
}

}  // namespace

std::optional<PulseSinkInfo> PulseConnection::sink(const std::string& name) {
  SinkQuery query{mainloop_};
  Lock lock(*this);
  if (!finish(pa_context_get_sink_info_by_name(context_, name.c_str(), onOneSink, &query)) ||
      query.failed) {
    return std::nullopt;
  }
  return query.result;
}

std::optional<PulseSinkInfo> PulseConnection::sink(uint32_t index) {
  SinkQuery query{mainloop_};
  Lock lock(*this);
  if (!finish(pa_context_get_sink_info_by_index(context_, index, onOneSink, &query)) ||
      query.failed) {
    return std::nullopt;
  }
  return query.result;
}

std::optional<uint32_t> PulseConnection::clientIndex() {
  Lock lock(*this);
  // The context keeps this number itself, so the server is not asked and there is nothing to wait
  // for.
  uint32_t index = pa_context_get_index(context_);
  if (index == PA_INVALID_INDEX) return std::nullopt;
  return index;
}

}  // namespace brimlow
