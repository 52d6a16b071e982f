// The engine child process over its three pipes, as the renderer drives it: the start
// report, requests and answers, the ways it ends, and its start-up log lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/protocol.h"
#include "platform/fs.h"
#include "platform/memory.h"
#include "platform/pipe.h"
#include "platform/process.h"

namespace {

// Runs the engine as a real child process and talks to it over its standard handles, requests
// going in and frames and log lines coming out. Each test spawns a Child, takes the start report
// as the first frame, then sends one request at a time and reads its answer before the next. Most
// tests finish by checking that the frame pipe ends without stray bytes and by reading the exit
// code: 0 for an orderly end, 1 for a failed start, 2 for unusable handles.
constexpr int kWaitMs = 20000;  // a bound against hangs, not a timing expectation

struct Child {
  platform::Process process;
  platform::PipeHandle requests = platform::kInvalidPipe;  // its standard input
  platform::PipeHandle frames = platform::kInvalidPipe;    // its standard output
  platform::PipeHandle log = platform::kInvalidPipe;       // its standard error

  // Also runs when an assertion leaves a test early, so a child still running is stopped first and
  // then waited for, before its process and pipe handles are closed.
  ~Child() {
    if (process_running(process)) platform::process_terminate(process);
    platform::process_wait(process, kWaitMs);
    platform::process_close(process);
    close_requests();
    platform::pipe_close(frames);
    platform::pipe_close(log);
  }
  // Closing this end is how the child sees the end of its input. The handle is reset because the
  // destructor calls this again, and the old value may by then belong to something else.
  void close_requests() {
    platform::pipe_close(requests);
    requests = platform::kInvalidPipe;
  }
  // A failed ASSERT returns from this helper and not from the test, so the caller goes on with the
  // failure recorded.
  void send(uint8_t type, const std::string& payload = {}) {
    ASSERT_EQ(write_frame(requests, type, payload, kWaitMs), 0);
  }
  // Writes bytes without framing them, for headers that break the protocol.
  void send_raw(const std::string& bytes) {
    ASSERT_EQ(platform::pipe_write_all(requests, bytes.data(), bytes.size(), kWaitMs), 0);
  }
  // Returns a value, which ASSERT does not allow, so a failed read is recorded and the frame comes
  // back as it was constructed.
  EngineFrame next() {
    EngineFrame f;
    EXPECT_EQ(read_frame(frames, &f, kWaitMs), 0);
    return f;
  }
  // Takes the very next frame as the answer, so every earlier frame, the start report included,
  // must have been read before.
  EngineAnswer ask(uint8_t type, const std::string& payload = {}) {
    send(type, payload);
    const EngineFrame f = next();
    EXPECT_EQ(f.type, kFrameAnswer);
    EngineAnswer a;
    EXPECT_TRUE(decode_answer(f.payload, &a));
    return a;
  }
  // True when the frame pipe ended with no stray byte after the last frame.
  bool frames_end_cleanly() {
    // Waits for one more byte: the pipe must close instead of delivering it, and a timeout counts
    // as a failure too.
    unsigned char b;
    return platform::pipe_read_exact(frames, &b, 1, kWaitMs) == platform::kPipeClosed;
  }
  int exit_code() {
    EXPECT_EQ(platform::process_wait(process, kWaitMs), platform::kProcessOk);
    return process.exit_code;
  }
  // Reads until the pipe ends, so it is called once the child has exited; on a live child it would
  // wait for the timeout.
  std::string log_text() {
    std::string text;
    char buf[4096];
    for (;;) {
      size_t got = 0;
      const int rc = platform::pipe_read_exact(log, buf, sizeof buf, kWaitMs, &got);
      // Appended before the result is checked, because the last read usually ends early and still
      // brings part of a buffer.
      text.append(buf, got);
      if (rc != platform::kPipeOk) return text;
    }
  }
};

// Creates the three pipes, starts the child on one end of each and leaves the other ends in the
// Child. As a void helper with ASSERT, it returns early on failure without stopping the calling
// test.
void spawn(Child* c, const std::vector<std::string>& args) {
  platform::PipeHandle in_r, in_w, out_r, out_w, err_r, err_w;
  ASSERT_EQ(platform::pipe_create(&in_r, &in_w), 0);
  ASSERT_EQ(platform::pipe_create(&out_r, &out_w), 0);
  ASSERT_EQ(platform::pipe_create(&err_r, &err_w), 0);
  platform::SpawnOptions o;
  o.program = std::string(ORVEL_BINARY_DIR) + "/engine/engine_child";
  o.args = args;
  o.stdin_fd = in_r;
  o.stdout_fd = out_w;
  o.stderr_fd = err_w;
  ASSERT_EQ(platform::process_spawn(o, &c->process), platform::kProcessOk);
  // The child's ends must be closed here. While this process held a write end of the frame or log
  // pipe, reading it would never reach the end, even after the child exits.
  platform::pipe_close(in_r);
  platform::pipe_close(out_w);
  platform::pipe_close(err_w);
  c->requests = in_w;
  c->frames = out_r;
  c->log = err_r;
}

// Has to come before the first request, since the child sends this frame unasked.
MemoryReport ready_report(Child& c) {
  const EngineFrame f = c.next();
  EXPECT_EQ(f.type, kFrameReady);
  EXPECT_EQ(f.payload.size(), kMemoryReportSize);
  MemoryReport r;
  EXPECT_TRUE(decode_memory_report(f.payload, &r));
  return r;
}

std::string temp_file(const std::string& name, const std::string& text) {
  const std::string path = std::string(ORVEL_BINARY_DIR) + "/engine/" + name;
  EXPECT_TRUE(platform::write_file_replace(path, text, platform::ReplaceMode::kReplaceOnly));
  return path;
}

TEST(EngineProcessTest, ReadyThenStatusThenShutdown) {
  Child c;
  spawn(&c, {});
  const MemoryReport r = ready_report(c);
  EXPECT_EQ(r.streamMb, 4u);
  EXPECT_EQ(r.outputMb, 4u);
  // The stream size counts twice and the output size once: 2 * 4 + 4 = 12.
  EXPECT_EQ(r.neededMb, 12u);
  EXPECT_EQ(r.memoryFlags, 0u);
  EXPECT_EQ(r.totalMb, platform::physical_memory().total_bytes / 1048576);

  const EngineAnswer status = c.ask(static_cast<uint8_t>(EngineOpcode::kStatus));
  EXPECT_EQ(status.result, 0);
  EngineStatus s;
  ASSERT_TRUE(decode_status(status.extra, &s));
  EXPECT_EQ(status.extra.size(), kEngineStatusSize);
  EXPECT_EQ(s.dacPresent, 0u);
  EXPECT_EQ(s.volume, 100u);
  EXPECT_EQ(c.ask(static_cast<uint8_t>(EngineOpcode::kPlay)).result, -1);  // no DAC

  const EngineAnswer bye = c.ask(static_cast<uint8_t>(EngineOpcode::kShutdown));
  EXPECT_EQ(bye.result, 0);
  EXPECT_TRUE(bye.extra.empty());
  EXPECT_TRUE(c.frames_end_cleanly());
  EXPECT_EQ(c.exit_code(), 0);
}

// Losing the renderer is treated like a shutdown: the engine leaves with code 0.
TEST(EngineProcessTest, ClosedRequestPipeEndsInOrder) {
  Child c;
  spawn(&c, {});
  ready_report(c);
  c.close_requests();
  EXPECT_TRUE(c.frames_end_cleanly());  // no answer, no frame
  EXPECT_EQ(c.exit_code(), 0);
}

// The child closes one of its own handles, so no start report can be expected and the test goes
// straight to the exit code.
TEST(EngineProcessTest, UnusableStandardHandlesExit2) {
  for (const char* option : {"--close-stdin", "--close-stdout"}) {
    Child c;
    spawn(&c, {option});
    EXPECT_EQ(c.exit_code(), 2) << option;
    EXPECT_TRUE(c.frames_end_cleanly()) << option;
  }
}

TEST(EngineProcessTest, PrintingToStdoutDoesNotReachTheFrames) {
  Child c;
  spawn(&c, {"--noise"});
  ready_report(c);
  // Frames start with their length, so one printed byte among them would shift everything after
  // it. Repeated exchanges give such output time to show up, and the size check catches it.
  for (int i = 0; i < 40; ++i) {
    const EngineAnswer a = c.ask(static_cast<uint8_t>(EngineOpcode::kStatus));
    ASSERT_EQ(a.extra.size(), kEngineStatusSize);
  }
  EXPECT_EQ(c.ask(static_cast<uint8_t>(EngineOpcode::kShutdown)).result, 0);
  EXPECT_TRUE(c.frames_end_cleanly());
  EXPECT_EQ(c.exit_code(), 0);
}

TEST(EngineProcessTest, RequestEdgeCases) {
  Child c;
  spawn(&c, {});
  ready_report(c);
  EXPECT_EQ(c.ask(static_cast<uint8_t>(EngineOpcode::kStatus)).extra.size(), kEngineStatusSize);

  const std::string address = "http://127.0.0.1:9/track.flac";
  const std::string full = encode_track_request(address, "audio/flac", 1000);
  // Ends the request three bytes into the content type: 4 + 29 + 4 + 3 = 40 bytes. The address
  // before the cut is complete, so the track is still taken and the address can be read back.
  const EngineAnswer cut = c.ask(static_cast<uint8_t>(EngineOpcode::kPlayNow),
                                 full.substr(0, 4 + address.size() + 4 + 3));
  EXPECT_EQ(cut.result, 0);
  EngineAnswer uri = c.ask(static_cast<uint8_t>(EngineOpcode::kCurrentUri));
  EXPECT_EQ(uri.result, 0);
  EXPECT_EQ(decode_current_uri(uri.extra), address);

  // Types that are no request are answered with -1 and no extra data, and the engine keeps
  // serving.
  for (uint8_t type : {uint8_t{13}, uint8_t{200}, uint8_t{0}}) {
    const EngineAnswer a = c.ask(type, "ignored payload");
    EXPECT_EQ(a.result, -1) << int(type);
    EXPECT_TRUE(a.extra.empty()) << int(type);
  }
  const EngineAnswer volume = c.ask(static_cast<uint8_t>(EngineOpcode::kVolume), "");
  EXPECT_EQ(volume.result, 0);  // a short payload reads 0

  c.ask(static_cast<uint8_t>(EngineOpcode::kPlayNow));  // empty payload: no current track
  uri = c.ask(static_cast<uint8_t>(EngineOpcode::kCurrentUri));
  EXPECT_EQ(uri.extra.size(), 4u);  // 8 payload bytes in all
  EXPECT_EQ(decode_current_uri(uri.extra), "");

  // The largest frame is accepted and its payload ignored by a request that takes none.
  const EngineAnswer largest =
      c.ask(static_cast<uint8_t>(EngineOpcode::kStatus), std::string(kMaxFramePayload, 'x'));
  EXPECT_EQ(largest.extra.size(), kEngineStatusSize);

  // One byte more ends the engine without an answer.
  std::string header;
  // The length comes first, then the type byte. No payload follows, so the engine has to refuse on
  // the length alone instead of waiting for the bytes.
  put_u32(header, kMaxFramePayload + 1);
  header.push_back(static_cast<char>(EngineOpcode::kStatus));
  c.send_raw(header);
  EXPECT_TRUE(c.frames_end_cleanly());
  EXPECT_EQ(c.exit_code(), 0);
}

TEST(EngineProcessTest, BuffersReducedToFitTheFreeMemory) {
  // 256 MB installed and 150 MB free: 114 MB stay free, 36 MB usable, 48 MB needed.
  const std::string meminfo = temp_file(
      "meminfo-small", "MemTotal: 262144 kB\nMemFree: 1000 kB\nMemAvailable: 153600 kB\n"
                       "Installed: 262144 kB\n");
  Child c;
  spawn(&c, {"--buffers", "16", "16", "--meminfo", meminfo, "--log", "1"});
  const MemoryReport r = ready_report(c);
  EXPECT_EQ(r.totalMb, 256u);
  // 153600 kB / 1024 = 150, taken from MemAvailable and not from the much lower MemFree.
  EXPECT_EQ(r.freeMb, 150u);
  EXPECT_EQ(r.usableMb, 36u);
  EXPECT_EQ(r.neededMb, 48u);
  EXPECT_EQ(r.streamMb, 16u);  // never below the configured size when that is under 32
  EXPECT_EQ(r.outputMb, 16u);
  // Both flags are set although the sizes stay at 16, because the 48 MB needed exceed the 36 MB
  // usable.
  EXPECT_EQ(r.memoryFlags, kMemoryReduced | kMemoryBelowMinimum);
  c.ask(static_cast<uint8_t>(EngineOpcode::kShutdown));
  EXPECT_EQ(c.exit_code(), 0);
  // Read after the exit, when the log pipe has an end to reach.
  const std::string log = c.log_text();
  EXPECT_NE(log.find("] RAM: 256 MB installed, 150 MB free; the buffers may use 36 MB (114 MB kept free)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] WARNING: buffers reduced to 16 / 16 / 16 MB (set: 16 / 16 / 16 MB) - not enough "
                     "free RAM; even the minimum sizes leave less than a quarter of the RAM free\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("engine_local_init:"), std::string::npos) << log;
  EXPECT_NE(log.find(" engine started: device 'default' (WASAPI exclusive)\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" shutdown: done in "), std::string::npos) << log;
}

// Level 0 still writes some lines but no start details, while a child started without the option
// writes nothing at all.
TEST(EngineProcessTest, LogLevelsAndTheQuietEngine) {
  const struct {
    std::vector<std::string> args;
    bool details;
    bool any;
  } cases[] = {{{"--log", "0"}, false, true}, {{"--log", "2"}, true, true}, {{}, false, false}};
  for (const auto& k : cases) {
    Child c;
    spawn(&c, k.args);
    ready_report(c);
    c.ask(static_cast<uint8_t>(EngineOpcode::kShutdown));
    EXPECT_EQ(c.exit_code(), 0);
    const std::string log = c.log_text();
    EXPECT_EQ(log.find("engine started:") != std::string::npos, k.details) << log;
    EXPECT_EQ(!log.empty(), k.any) << log;
  }
}

TEST(EngineProcessTest, BuffersThatCannotBeAllocatedFailTheStart) {
  // A setting that begins with 1 makes Linux grant every allocation, so the failure could not be
  // provoked. A system without this file is skipped as well.
  const auto overcommit = platform::read_file("/proc/sys/vm/overcommit_memory");
  if (!overcommit || overcommit->rfind("1", 0) == 0)
    GTEST_SKIP() << "the system grants any allocation";
  // Unreadable figures: total 0, so the budget keeps the sizes as set.
  Child c;
  spawn(&c, {"--buffers", "4000000", "4", "--meminfo", "/nonexistent/meminfo"});
  const EngineFrame f = c.next();
  ASSERT_EQ(f.type, kFrameStartFailed);
  MemoryReport r;
  std::string message;
  ASSERT_TRUE(decode_start_failed(f.payload, &r, &message));
  EXPECT_EQ(r.totalMb, 0u);
  // The report still carries the size that was asked for; the message gives the sum, 2 * 4000000 +
  // 4 = 8000004 MB.
  EXPECT_EQ(r.streamMb, 4000000u);
  EXPECT_EQ(message,
            "The audio buffers (8000004 MB) could not be allocated: not enough free RAM. Make the "
            "stream and output buffers smaller, or close other programs, then save.");
  // The failure report is the last frame, and the child then exits by itself without a shutdown
  // request.
  EXPECT_TRUE(c.frames_end_cleanly());
  EXPECT_EQ(c.exit_code(), 1);
}

}  // namespace
