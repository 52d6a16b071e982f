// Engine host: the life of the audio engine child process seen from the renderer.
#include "renderer/host/engine_host.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/service.h"
#include "engine/protocol.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "common/config/config.h"
#include "common/config/ini_file.h"

namespace {

constexpr uint32_t kRestartDelaysMs[] = {500, 2000, 5000, 15000, 30000};
constexpr uint64_t kQuickEndMs = 60000;  // an engine that ran less than this ended "quickly"
constexpr uint32_t kReadyWaitMs = 30000;
constexpr uint32_t kAnswerWaitMs = 5000;
constexpr uint32_t kShutdownStepMs = 1000;    // the heartbeat interval while the engine ends
constexpr uint32_t kShutdownWarnMs = 15000;   // a WARN each time this much more has passed
constexpr uint32_t kShutdownLimitMs = 60000;  // then an engine that has not ended is killed
constexpr uint32_t kLeftoverWaitMs = 2000;    // for an engine whose frame pipe ended
constexpr int kFramePipeBytes = 65536;
constexpr int kLogPipeBytes = 65536;

// Read without the state lock: the status cache calls the clock under its own mutex.
std::atomic<uint64_t (*)()> host_clock{nullptr};

// A nominal wait under the suite's test setting (1 outside tests).
uint32_t scaled(uint32_t ms) {
  const double v = ms * platform::test_wait_scale();
  return v < 1.0 ? 1u : static_cast<uint32_t>(v);
}

// Allocated once and never freed: detached readers may outlive static destruction.
struct HostState {
  std::mutex lifecycle;  // serialises init, stop, settings restart and the restart thread
  std::mutex request;    // held for a whole request exchange
  std::mutex state;      // guards every member below
  std::condition_variable changed;  // frames other than events, pipe ends, stop requests

  EngineHostOptions options;
  platform::Process process;  // pid -1 when no engine
  platform::PipeHandle request_pipe = platform::kInvalidPipe;
  uint32_t generation = 0;
  bool running = false;
  bool ready_seen = false;
  bool failed_seen = false;
  bool pipe_ended = false;
  bool stopping = false;
  bool engine_failed = false;
  // Answers carry no request id; the engine answers in order, so the n-th answer of a
  // generation belongs to its n-th request, also after a request gave up waiting.
  uint32_t requests_sent = 0;
  uint32_t answers_seen = 0;
  int32_t answer_result = 0;
  std::string answer_payload;
  uint64_t start_ms = 0;
  int backoff_step = 0;
  EngineEventCallback callback = nullptr;
  void* context = nullptr;
  std::string output_device;
  std::string ini_path;
  int volume = 100;
  bool mute = false;
  EngineTrack current;
  EngineTrack next;
  EngineStartReport report;
};

HostState& host() {
  static HostState* h = new HostState;
  return *h;
}

uint64_t clock_now() {
  uint64_t (*fn)() = host_clock.load();
  return fn ? fn() : platform::monotonic_ms();
}

void log_engine(int level, const std::string& text) {
  if (logging_on()) log_line(level, "engine", text);
}

void raise_change(uint32_t bits) {
  HostState& h = host();
  EngineEventCallback cb;
  void* ctx;
  {
    std::lock_guard<std::mutex> lock(h.state);
    cb = h.callback;
    ctx = h.context;
  }
  if (cb) cb(bits, ctx);
}

// Ends a process record: waits a little for a child that is on its way out, kills one
// that lingers (it would hold the DAC against its successor), then collects it.
void end_process(platform::Process& process, uint32_t wait_ms) {
  if (process.pid <= 0) return;
  if (platform::process_wait(process, wait_ms) != platform::kProcessOk) {
    platform::process_terminate(process);
    // Not shortened in tests: a killed process is gone within moments (a large one takes
    // longer to unmap), and the wait ends as soon as it is.
    platform::process_wait(process, kLeftoverWaitMs);
  }
  platform::process_close(process);
}

// The request pipe is closed only under the request lock: a request in flight holds the
// handle outside the state lock. Caller holds the request lock.
void close_request_pipe_locked(HostState& h) {
  std::lock_guard<std::mutex> lock(h.state);
  platform::pipe_close(h.request_pipe);
  h.request_pipe = platform::kInvalidPipe;
}

// The report of a ready (102) or start-failed (103) frame; lenient about short payloads.
EngineStartReport report_of(uint8_t type, const std::string& payload) {
  EngineStartReport r;
  PayloadReader in(payload);
  for (uint32_t& mb : r.memoryMb) mb = in.read_u32();
  const uint32_t flags = in.read_u32();
  r.complete = payload.size() >= kMemoryReportSize;
  r.reduced = (flags & kMemoryReduced) != 0;
  r.belowMinimum = (flags & kMemoryBelowMinimum) != 0;
  if (type == kFrameReady) {
    r.running = true;
  } else {
    r.running = false;
    r.message = in.read_str();
    if (r.message.empty()) r.message = "The audio engine could not start - see the log.";
  }
  return r;
}

void engine_restart_after_exit(uint32_t ended_generation);

void engine_stderr_reader(platform::PipeHandle pipe) {
  std::string pending;
  char buf[4096];
  for (;;) {
    // Wait for data, then take what is there without waiting for a full buffer.
    if (platform::pipe_wait_readable(pipe, -1) != platform::kPipeOk) break;
    size_t got = 0;
    const int rc = platform::pipe_read_exact(pipe, buf, sizeof buf, 0, &got);
    if (got > 0 && logging_on()) {
      pending.append(buf, got);
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        size_t end = nl;
        if (end > start && pending[end - 1] == '\r') --end;
        log_raw(std::string_view(pending).substr(start, end - start));
      }
      pending.erase(0, start);
    }
    if (rc != platform::kPipeOk && rc != platform::kPipeTimeout) break;
    if (rc == platform::kPipeTimeout && got == 0) break;  // readable but nothing: error
  }
  if (!pending.empty()) log_raw(pending);
  platform::pipe_close(pipe);
}

void engine_message_reader(platform::PipeHandle pipe, uint32_t g) {
  HostState& h = host();
  for (;;) {
    EngineFrame frame;
    if (read_frame(pipe, &frame, -1) != 0) break;  // end, error or a frame over 1 MiB
    if (frame.type == kFrameEvent) {
      const uint32_t bits = decode_event(frame.payload);
      if (bits & kEventNextBecameCurrent) {
        std::lock_guard<std::mutex> lock(h.state);
        if (h.generation == g) {
          h.current = std::move(h.next);
          h.next = EngineTrack{};
        }
      }
      engine_state_changed();
      raise_change(bits);
      continue;
    }
    std::lock_guard<std::mutex> lock(h.state);
    if (h.generation != g) continue;
    if (frame.type == kFrameAnswer) {
      PayloadReader in(frame.payload);
      h.answer_result = static_cast<int32_t>(in.read_u32());
      h.answer_payload = frame.payload.size() > 4 ? frame.payload.substr(4) : std::string();
      ++h.answers_seen;
    } else if (frame.type == kFrameReady || frame.type == kFrameStartFailed) {
      h.report = report_of(frame.type, frame.payload);
      if (frame.type == kFrameReady) {
        h.ready_seen = true;
      } else {
        h.failed_seen = true;
      }
    }
    h.changed.notify_all();
  }
  platform::pipe_close(pipe);

  bool unexpected = false;
  {
    std::lock_guard<std::mutex> lock(h.state);
    if (h.generation != g) return;
    unexpected = !h.stopping && !h.failed_seen;
    h.running = false;
    h.report.running = false;
    h.pipe_ended = true;
    if (unexpected) h.engine_failed = true;
    h.changed.notify_all();
  }
  if (!unexpected) return;
  log_engine(LOG_ERROR, "the audio engine process ended unexpectedly -- starting it again");
  engine_state_changed();
  raise_change(kEventStateChanged);
  try {
    std::thread(engine_restart_after_exit, g).detach();
  } catch (const std::system_error&) {
    log_engine(LOG_ERROR, "could not start the audio engine restart thread");
  }
}

// Starts one engine and waits for its ready frame. Caller holds the lifecycle lock.
bool engine_start_process() {
  HostState& h = host();
  EngineHostOptions options;
  {
    std::lock_guard<std::mutex> lock(h.state);
    options = h.options;
  }

  platform::PipeHandle req_r = platform::kInvalidPipe, req_w = platform::kInvalidPipe;
  platform::PipeHandle frm_r = platform::kInvalidPipe, frm_w = platform::kInvalidPipe;
  platform::PipeHandle log_r = platform::kInvalidPipe, log_w = platform::kInvalidPipe;
  auto close_all = [&] {
    for (platform::PipeHandle p : {req_r, req_w, frm_r, frm_w, log_r, log_w}) {
      platform::pipe_close(p);
    }
  };
  if (platform::pipe_create(&req_r, &req_w) != platform::kPipeOk ||
      platform::pipe_create(&frm_r, &frm_w) != platform::kPipeOk ||
      platform::pipe_create(&log_r, &log_w) != platform::kPipeOk) {
    const uint32_t err = platform::last_system_error();
    log_engine(LOG_ERROR, "could not create the engine pipes (error " + std::to_string(err) + ")");
    close_all();
    return false;
  }
  platform::pipe_set_size(frm_w, kFramePipeBytes);
  platform::pipe_set_size(log_w, kLogPipeBytes);

  // Every pipe end is close-on-exec; the spawn maps exactly the three child ends.
  platform::SpawnOptions spawn;
  spawn.program = options.program.empty() ? platform::exe_path() : options.program;
  spawn.args = options.args;
  spawn.stdin_fd = req_r;
  spawn.stdout_fd = frm_w;
  spawn.stderr_fd = log_w;
  platform::Process process;
  uint32_t err = 0;
  const int rc = platform::process_spawn(spawn, &process, &err);
  for (platform::PipeHandle p : {req_r, frm_w, log_w}) platform::pipe_close(p);
  if (rc != platform::kProcessOk) {
    log_engine(LOG_ERROR,
               "could not start the audio engine process (error " + std::to_string(err) + ")");
    for (platform::PipeHandle p : {req_w, frm_r, log_r}) platform::pipe_close(p);
    return false;
  }

  uint32_t g;
  platform::Process stale;
  {
    std::lock_guard<std::mutex> lock(h.state);
    stale = h.process;
    g = ++h.generation;
    h.process = process;
    h.request_pipe = req_w;
    h.pipe_ended = false;
    h.failed_seen = false;
    h.ready_seen = false;
    h.requests_sent = 0;
    h.answers_seen = 0;
    h.stopping = false;
    h.start_ms = clock_now();
  }
  end_process(stale, 0);  // normally none: every path that drops an engine collects it

  try {
    std::thread(engine_stderr_reader, log_r).detach();
  } catch (const std::system_error&) {
    platform::pipe_close(log_r);
  }
  try {
    std::thread(engine_message_reader, frm_r, g).detach();
  } catch (const std::system_error& e) {
    // Without its reader the engine could never be heard: end it as a failed start.
    platform::pipe_close(frm_r);
    {
      std::lock_guard<std::mutex> lock(h.state);
      h.failed_seen = true;
      h.pipe_ended = true;
      platform::process_terminate(h.process);
    }
    log_engine(LOG_ERROR, "could not start the audio engine process (error " +
                              std::to_string(platform::win_error_from_errno(e.code().value())) +
                              ")");
    return false;
  }

  std::unique_lock<std::mutex> lock(h.state);
  h.changed.wait_for(lock, std::chrono::milliseconds(scaled(kReadyWaitMs)), [&] {
    return h.generation != g || h.ready_seen || h.failed_seen || h.pipe_ended;
  });
  if (h.generation != g) return false;
  if (h.ready_seen) {
    h.running = true;
    h.engine_failed = false;
    const int pid = h.process.pid;
    lock.unlock();
    log_engine(LOG_INFO, "audio engine process started (pid " + std::to_string(pid) + ")");
    return true;
  }
  if (h.failed_seen) {
    const std::string message = h.report.message;
    lock.unlock();
    log_engine(LOG_ERROR, "the audio engine could not start -- " + message);
    return false;
  }
  // An engine that missed the ready wait would run unused for ever: end it, so that its
  // reader sees the end of the pipe and the usual restart with back-off follows.
  if (!h.pipe_ended) platform::process_terminate(h.process);
  lock.unlock();
  log_engine(LOG_ERROR, "the audio engine process did not report ready");
  return false;
}

// Sends the remembered volume, mute and tracks into a freshly started engine.
void engine_replay_state() {
  HostState& h = host();
  int volume;
  bool mute;
  EngineTrack current, next;
  {
    std::lock_guard<std::mutex> lock(h.state);
    volume = h.volume;
    mute = h.mute;
    current = h.current;
    next = h.next;
  }
  auto op = [](EngineOpcode code) { return static_cast<uint8_t>(code); };
  engine_request(op(EngineOpcode::kVolume), encode_u32_request(static_cast<uint32_t>(volume)));
  engine_request(op(EngineOpcode::kMute), encode_u32_request(mute ? 1 : 0));
  if (!current.uri.empty())
    engine_request(op(EngineOpcode::kPlayNow), engine_track_payload(current));
  if (!next.uri.empty()) engine_request(op(EngineOpcode::kSetNext), engine_track_payload(next));
}

// Caller holds the lifecycle lock.
void engine_shutdown(const std::function<void()>& after_dac_closed) {
  HostState& h = host();
  bool has_process;
  {
    std::lock_guard<std::mutex> lock(h.state);
    h.stopping = true;
    has_process = h.process.pid > 0;
  }
  if (!has_process) {
    if (after_dac_closed) after_dac_closed();
    return;
  }

  const bool answered = engine_request(static_cast<uint8_t>(EngineOpcode::kShutdown), {});
  if (after_dac_closed) {
    {
      std::lock_guard<std::mutex> lock(h.state);
      h.running = false;
    }
    after_dac_closed();
  }
  if (!answered) {
    // An engine that was never ready (or did not answer) reads the end of its request
    // pipe as the order to shut down.
    engine_host_internal::lock_requests();
    close_request_pipe_locked(h);
    engine_host_internal::unlock_requests();
  }

  platform::Process process;
  {
    std::lock_guard<std::mutex> lock(h.state);
    process = h.process;
  }
  const uint32_t step_ms = scaled(kShutdownStepMs);
  const uint32_t warn_ms = scaled(kShutdownWarnMs);
  const uint32_t limit_ms = scaled(kShutdownLimitMs);
  const uint64_t t0 = platform::monotonic_ms();
  uint64_t next_warn = warn_ms;
  for (;;) {
    if (platform::process_wait(process, step_ms) == platform::kProcessOk) break;
    service_stop_heartbeat();
    const uint64_t spent = platform::monotonic_ms() - t0;
    if (spent >= limit_ms) {
      // Bounded, so a hung engine cannot hold a service stop or a restart for ever.
      log_engine(LOG_WARN, "the audio engine did not shut down within " +
                               std::to_string(spent / 1000) + " s -- ending it");
      platform::process_terminate(process);
      platform::process_wait(process, kLeftoverWaitMs);  // as in end_process
      break;
    }
    if (spent >= next_warn) {
      log_engine(LOG_WARN, "the audio engine is still shutting down after " +
                               std::to_string(spent / 1000) + " s -- waiting for it");
      while (next_warn <= spent) next_warn += warn_ms;
    }
  }
  log_engine(LOG_INFO, "the audio engine has shut down (" +
                           std::to_string(platform::monotonic_ms() - t0) +
                           " ms after the DAC was closed)");

  engine_host_internal::lock_requests();
  {
    std::lock_guard<std::mutex> lock(h.state);
    platform::process_close(process);
    h.process = platform::Process{};
    platform::pipe_close(h.request_pipe);
    h.request_pipe = platform::kInvalidPipe;
    h.running = false;
  }
  engine_host_internal::unlock_requests();
}

void engine_restart_after_exit(uint32_t ended_generation) {
  HostState& h = host();
  std::lock_guard<std::mutex> life(h.lifecycle);
  uint32_t delay_ms;
  void (*observer)(uint32_t);
  platform::Process old;
  {
    std::lock_guard<std::mutex> requests(h.request);
    std::lock_guard<std::mutex> lock(h.state);
    // A later start (settings restart) has taken over, or a stop is under way.
    if (h.stopping || h.running || h.generation != ended_generation) return;
    const uint64_t ran_ms = clock_now() - h.start_ms;
    h.backoff_step = ran_ms < kQuickEndMs ? h.backoff_step + 1 : 0;
    delay_ms = kRestartDelaysMs[std::min(h.backoff_step, 4)];
    observer = h.options.onRestartDelay;
    old = h.process;
    h.process = platform::Process{};
    platform::pipe_close(h.request_pipe);
    h.request_pipe = platform::kInvalidPipe;
  }
  end_process(old, scaled(kLeftoverWaitMs));
  if (observer) observer(delay_ms);

  {
    // The back-off ends at once when a stop arrives (it sets stopping before it waits
    // for the lifecycle lock that this thread holds).
    std::unique_lock<std::mutex> lock(h.state);
    const bool stopped = h.changed.wait_for(lock, std::chrono::milliseconds(scaled(delay_ms)),
                                            [&] { return h.stopping; });
    if (stopped) return;
  }
  if (engine_start_process()) {
    engine_replay_state();
    engine_state_changed();
    raise_change(kEventStateChanged);
  }
}

uint8_t op(EngineOpcode code) { return static_cast<uint8_t>(code); }

struct RequestLock {
  RequestLock() { engine_host_internal::lock_requests(); }
  ~RequestLock() { engine_host_internal::unlock_requests(); }
};

void warn_no_answer(uint8_t opcode) {
  if (logging_on()) {
    log_line(LOG_WARN, "engine",
             "the audio engine did not answer request " + std::to_string(opcode));
  }
}

std::atomic<uint32_t> state_generation{0};
std::mutex generation_mutex;
std::condition_variable generation_moved;

}  // namespace

bool engine_host_init(const Config& config, EngineEventCallback callback, void* context) {
  HostState& h = host();
  std::lock_guard<std::mutex> life(h.lifecycle);
  {
    std::lock_guard<std::mutex> lock(h.state);
    h.callback = callback;
    h.context = context;
    h.output_device = config.outputDevice;
    h.ini_path = config.iniPath;
    if (config.volume >= 0) h.volume = std::min(config.volume, 100);
    h.mute = config.mute;
  }
  if (!engine_start_process()) return false;
  engine_replay_state();
  return true;
}

void engine_host_stop(const std::function<void()>& after_dac_closed) {
  HostState& h = host();
  {
    // Wakes a restart thread in its back-off before we wait for the lifecycle lock.
    std::lock_guard<std::mutex> lock(h.state);
    h.stopping = true;
    h.changed.notify_all();
  }
  std::lock_guard<std::mutex> life(h.lifecycle);
  engine_shutdown(after_dac_closed);
}

bool engine_restart_with_settings() {
  HostState& h = host();
  std::lock_guard<std::mutex> life(h.lifecycle);
  log_engine(LOG_INFO, "restarting the audio engine with the new audio settings");
  engine_shutdown({});
  std::string ini_path;
  {
    std::lock_guard<std::mutex> lock(h.state);
    ini_path = h.ini_path;
  }
  const Config config = reload_config(ini_path);
  {
    std::lock_guard<std::mutex> lock(h.state);
    h.output_device = config.outputDevice.empty() ? "default" : config.outputDevice;
    h.backoff_step = 0;
  }
  const bool ok = engine_start_process();
  if (ok) engine_replay_state();
  engine_state_changed();
  raise_change(kEventStateChanged);
  return ok;
}

EngineStartReport engine_start_report() {
  HostState& h = host();
  std::lock_guard<std::mutex> lock(h.state);
  return h.report;
}

std::string current_output_device() {
  HostState& h = host();
  std::lock_guard<std::mutex> lock(h.state);
  return h.output_device;
}

void engine_track_slots(EngineTrack* current, EngineTrack* next) {
  HostState& h = host();
  std::lock_guard<std::mutex> lock(h.state);
  if (current) *current = h.current;
  if (next) *next = h.next;
}

void engine_host_set_options(const EngineHostOptions& options) {
  HostState& h = host();
  std::lock_guard<std::mutex> lock(h.state);
  h.options = options;
  host_clock.store(options.clockMs);
}

void engine_host_reset() {
  HostState& h = host();
  std::lock_guard<std::mutex> lock(h.state);
  h.volume = 100;
  h.mute = false;
  h.current = EngineTrack{};
  h.next = EngineTrack{};
  h.backoff_step = 0;
  h.report = EngineStartReport{};
  h.engine_failed = false;
  h.output_device.clear();
  h.callback = nullptr;
  h.context = nullptr;
}

int engine_process_id() {
  HostState& h = host();
  std::lock_guard<std::mutex> lock(h.state);
  return h.process.pid;
}

namespace engine_host_internal {

void lock_requests() { host().request.lock(); }
void unlock_requests() { host().request.unlock(); }

bool begin_request(RequestTicket* ticket) {
  HostState& h = host();
  std::lock_guard<std::mutex> lock(h.state);
  if (!h.running) return false;
  ticket->pipe = h.request_pipe;
  ticket->generation = h.generation;
  ticket->sequence = ++h.requests_sent;
  return true;
}

AnswerWait wait_answer(const RequestTicket& ticket, int32_t* result, std::string* payload) {
  HostState& h = host();
  std::unique_lock<std::mutex> lock(h.state);
  auto mine = [&] {
    return h.generation == ticket.generation && h.answers_seen == ticket.sequence;
  };
  const bool ended =
      h.changed.wait_for(lock, std::chrono::milliseconds(scaled(kAnswerWaitMs)),
                         [&] { return mine() || !h.running || h.generation != ticket.generation; });
  if (!ended) return kNoAnswer;
  if (!mine()) return kEngineGone;
  if (result) *result = h.answer_result;
  if (payload) *payload = std::move(h.answer_payload);
  h.answer_payload.clear();
  return kAnswered;
}

void set_current_track(const EngineTrack& track) {
  HostState& h = host();
  std::lock_guard<std::mutex> lock(h.state);
  h.current = track;
  h.next = EngineTrack{};
}

void set_next_track(const EngineTrack& track) {
  HostState& h = host();
  std::lock_guard<std::mutex> lock(h.state);
  h.next = track;
}

void advance_tracks() {
  HostState& h = host();
  std::lock_guard<std::mutex> lock(h.state);
  h.current = std::move(h.next);
  h.next = EngineTrack{};
}

void remember_volume(int volume) {
  HostState& h = host();
  std::lock_guard<std::mutex> lock(h.state);
  h.volume = std::clamp(volume, 0, 100);
}

void remember_mute(bool mute) {
  HostState& h = host();
  std::lock_guard<std::mutex> lock(h.state);
  h.mute = mute;
}

HostView host_view() {
  HostState& h = host();
  std::lock_guard<std::mutex> lock(h.state);
  HostView v;
  v.running = h.running;
  v.engineFailed = h.engine_failed;
  v.volume = h.volume;
  v.mute = h.mute;
  v.nextQueued = !h.next.uri.empty();
  v.currentUri = h.current.uri;
  return v;
}

uint64_t now_ms() { return clock_now(); }
uint32_t answer_wait_ms() { return scaled(kAnswerWaitMs); }

}  // namespace engine_host_internal

bool engine_request(uint8_t opcode, std::string_view payload, int32_t* result,
                    std::string* answer) {
  using namespace engine_host_internal;
  RequestLock exchange;
  RequestTicket ticket;
  if (!begin_request(&ticket)) return false;
  // Bounded, so an engine that stopped reading cannot hold every caller behind it.
  const int rc = write_frame(ticket.pipe, opcode, payload, static_cast<int>(answer_wait_ms()));
  if (rc == platform::kPipeTimeout) {
    warn_no_answer(opcode);
    return false;
  }
  if (rc != 0) return false;  // broken pipe: the frame reader sees the end and restarts
  switch (wait_answer(ticket, result, answer)) {
    case kAnswered:
      if (opcode != op(EngineOpcode::kStatus) && opcode != op(EngineOpcode::kCurrentUri)) {
        engine_state_changed();
      }
      return true;
    case kEngineGone:
      return false;
    case kNoAnswer:
      warn_no_answer(opcode);
      return false;
  }
  return false;
}

int32_t engine_simple_request(uint8_t opcode, int32_t fallback) {
  int32_t result = 0;
  return engine_request(opcode, {}, &result) ? result : fallback;
}

std::string engine_track_payload(const EngineTrack& track) {
  return encode_track_request(track.engineUri.empty() ? track.uri : track.engineUri,
                              track.contentType, track.durationMs);
}

uint32_t engine_state_generation() { return state_generation.load(); }

void engine_state_changed() {
  {
    std::lock_guard<std::mutex> lock(generation_mutex);
    ++state_generation;
  }
  generation_moved.notify_all();
}

bool engine_wait_state_change(uint32_t seen, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(generation_mutex);
  return generation_moved.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                   [&] { return state_generation.load() != seen; });
}
