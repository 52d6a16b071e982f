// The change-event dispatcher: which services a pass notifies, what one pass does with its
// bits, bits held back while a control request is answered, and the real thread started
// by playerevents::start (in a process of its own, since it lives for ever).
#include "renderer/playback/player_events.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "engine/protocol.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "platform/thread_priority.h"
#include "common/config/config.h"
#include "renderer/upnp/http_server.h"
#include "renderer/playback/tests/fake_engine_client.h"
#include "renderer/upnp/tests/upnp_test_support.h"

namespace {

using playbacktest::LogCapture;
using namespace playerevents;

// What the hooks saw during the passes, in order.
struct Seen {
  // Guards the fields below: in some tests the hooks run on another thread while the test body
  // reads them. It is not recursive, so a hook that locks it must let go before it calls record.
  std::mutex mutex;
  std::vector<std::string> calls;
  // What the engine_status hook hands to a pass; a test sets it through engine() before the pass
  // runs.
  EngineStatus status;
  int passes = 0;
  // Starts below zero so that the priority check at the end of the last test fails if the
  // drive_playlist hook never ran.
  int nice = -1;
};
Seen seen;

// Takes the mutex itself, so the caller must not hold it.
void record(const std::string& call) {
  std::lock_guard<std::mutex> lock(seen.mutex);
  seen.calls.push_back(call);
}

DispatcherHooks recording_hooks() {
  DispatcherHooks h;
  h.drive_playlist = [](const Config&, uint32_t bits) {
    {
      // The priority has to be read inside a hook, because only there does the code run on the
      // thread that makes the pass. The inner scope frees the mutex before record takes it again.
      std::lock_guard<std::mutex> lock(seen.mutex);
      seen.nice = platform::current_thread_nice();
    }
    record("drive_playlist " + std::to_string(bits));
  };
  h.note_now_playing = [] { record("note_now_playing"); };
  h.engine_status = [](EngineStatus* out) {
    std::lock_guard<std::mutex> lock(seen.mutex);
    *out = seen.status;
  };
  h.set_playing_flag = [](bool on) { record(on ? "playing" : "not playing"); };
  h.on_playback_state = [](int32_t state) { record("playback_hook " + std::to_string(state)); };
  h.wake_status_streams = [] { record("wake"); };
  // The recorded number is the mask: 1 is UPnP alone, 2 is OpenHome alone, 3 is both.
  h.notify_subscribers = [](const Config&, uint32_t which) {
    {
      std::lock_guard<std::mutex> lock(seen.mutex);
      ++seen.passes;
    }
    record("notify " + std::to_string(which));
  };
  return h;
}

class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(seen.mutex);
    seen.calls.clear();
    seen.status = EngineStatus{};
    seen.passes = 0;
    set_dispatcher_hooks(recording_hooks());
    // Pending bits belong to the process, not to the fixture. Taking them here drops what an
    // earlier test left, which would otherwise join the first waiting pass of this one.
    try_take_bits();
  }
  // The hooks are process-wide too, so the defaults go back in for whatever test runs next.
  void TearDown() override { set_dispatcher_hooks(default_dispatcher_hooks()); }
  // Returns a copy made under the lock, so a comparison isn't disturbed by a thread that is still
  // recording.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(seen.mutex);
    return seen.calls;
  }
  // States as the log lines name them: 0 stopped, 1 transitioning, 2 playing, 3 paused. Leaving
  // out failed clears it.
  void engine(uint32_t state, uint32_t failed = 0) {
    std::lock_guard<std::mutex> lock(seen.mutex);
    seen.status.state = state;
    seen.status.failed = failed;
  }
};

// State 1 silences everything. Otherwise a new address is no reason to notify, the OpenHome bit
// reaches OpenHome alone and only when it is on, and other bits reach UPnP, plus OpenHome when it
// is on. So kControlChanged with kOpenHomeChanged in state 3 gives both masks.
TEST(NotifyMask, Table) {
  const struct {
    uint32_t bits, state;
    bool openhome;
    uint32_t mask;
  } cases[] = {
      {kUrisChanged, 2, false, 0},
      {kUrisChanged, 2, true, 0},
      {kOpenHomeChanged, 2, false, 0},
      {kOpenHomeChanged, 2, true, kNotifyOpenHome},
      {kOpenHomeChanged, 1, true, 0},
      {kOpenHomeChanged | kUrisChanged, 0, true, kNotifyOpenHome},
      {kTransportStateChanged, 0, false, kNotifyUpnp},
      {kTransportStateChanged, 2, true, kNotifyUpnp | kNotifyOpenHome},
      {kTransportStateChanged, 1, true, 0},  // TRANSITIONING: nothing at all
      {kTransportStateChanged, 3, false, kNotifyUpnp},  // PAUSED is evented too
      {kTransportStateChanged, 3, true, kNotifyUpnp | kNotifyOpenHome},
      {kTrackAdvanced | kUrisChanged, 2, false, kNotifyUpnp},
      {kControlChanged, 0, false, kNotifyUpnp},
      {kControlChanged | kOpenHomeChanged, 3, true, kNotifyUpnp | kNotifyOpenHome},
      {kControlChanged, 1, false, 0},
      {0x8000, 2, false, kNotifyUpnp},  // an unnamed bit is still a reason
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notify_mask(c.bits, c.state, c.openhome), c.mask)
        << "bits " << c.bits << " state " << c.state << " openhome " << c.openhome;
  }
}

// The order of the calls is part of the check: the playlist or now-playing step comes first, then
// the playing flag, the playback hook, the wake and last the notification. The playback hook and
// the log line need kTransportStateChanged: a bare kTrackAdvanced (2) with OpenHome on gives
// "drive_playlist 2", "playing", "wake", "notify 3" and logs no state.
TEST_F(Dispatcher, OnePass) {
  const struct {
    const char* name;
    uint32_t bits, state, failed;
    bool openhome;
    std::vector<std::string> calls;
    std::string line;  // the transport-state line; empty: none
  } cases[] = {
      {"a new address alone sends no event", kUrisChanged, 0, 0, false,
       {"not playing", "wake"}, ""},
      {"playing", kTransportStateChanged, 2, 0, false,
       {"playing", "playback_hook 2", "wake", "notify 1"}, "transport state: PLAYING"},
      {"buffering counts as playing and sends nothing", kTransportStateChanged, 1, 0, false,
       {"playing", "playback_hook 1", "wake"}, "transport state: TRANSITIONING"},
      {"paused: a LastChange like every settled state", kTransportStateChanged, 3, 0, false,
       {"not playing", "playback_hook 3", "wake", "notify 1"},
       "transport state: PAUSED_PLAYBACK"},
      {"paused with OpenHome on", kTransportStateChanged, 3, 0, true,
       {"drive_playlist 1", "not playing", "playback_hook 3", "wake", "notify 3"},
       "transport state: PAUSED_PLAYBACK"},
      {"a failed engine that is down", kTransportStateChanged, 0, 1, false,
       {"not playing", "playback_hook 0", "wake", "notify 1"}, "transport state: STOPPED (error)"},
      {"track advanced", kTrackAdvanced | kTransportStateChanged, 2, 0, false,
       {"note_now_playing", "playing", "playback_hook 2", "wake", "notify 1"},
       "transport state: PLAYING"},
      {"track advanced with OpenHome on goes to the playlist", kTrackAdvanced, 2, 0, true,
       {"drive_playlist 2", "playing", "wake", "notify 3"}, ""},
      {"OpenHome change with OpenHome off", kOpenHomeChanged, 2, 0, false,
       {"playing", "wake"}, ""},
      {"OpenHome change with OpenHome on", kOpenHomeChanged, 0, 0, true,
       {"drive_playlist 1024", "not playing", "wake", "notify 2"}, ""},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a state line logged by the case before can't satisfy this
    // one.
    LogCapture log;
    {
      std::lock_guard<std::mutex> lock(seen.mutex);
      // SetUp runs once for the whole table, so the calls of the previous case are cleared here.
      seen.calls.clear();
    }
    engine(c.state, c.failed);
    Config config;
    config.openHome = c.openhome;
    // Runs on this thread, so the list of calls is complete when it returns.
    handle_bits(config, c.bits);
    EXPECT_EQ(calls(), c.calls) << c.name;
    const std::string text = log.text();
    if (c.line.empty()) {
      EXPECT_EQ(text.find("transport state"), std::string::npos) << c.name;
    } else {
      // The newline pins the end of the line: a plain state name doesn't match one followed by
      // "(error)".
      EXPECT_NE(text.find("[INFO] [events] " + c.line + "\n"), std::string::npos) << c.name << text;
    }
  }
}

// The playback hook must not depend on the state line being written.
TEST_F(Dispatcher, TheHookRunsAlsoWithTheLogOff) {
  set_logging(false);
  engine(2);
  handle_bits(Config{}, kTransportStateChanged);
  // Switched back before the check, since other tests compare log text.
  set_logging(true);
  EXPECT_EQ(calls(), (std::vector<std::string>{"playing", "playback_hook 2", "wake", "notify 1"}));
}

// Bits an action raises wait for its response; then one pass handles them together.
TEST_F(Dispatcher, BitsRaisedDuringARequestAreHandledOnceAfterItsResponse) {
  // Atomic because the handler writes it while serving the request and the test body reads it.
  std::atomic<bool> passed_inside{false};
  RendererHandlers handlers;
  handlers.avtransport = [&](const Config&, const std::string&, const std::string&) {
    raise(kTransportStateChanged);
    raise(kControlChanged);
    raise(kUrisChanged);
    // Still inside the request: a call recorded by now would mean that a pass didn't wait for the
    // response.
    passed_inside = !calls().empty();
    return SoapArguments{};
  };
  upnptest::TestServer server(Config{}, handlers);
  engine(2);
  // Waits on a thread of its own, since this one has to send the request.
  std::thread pass([] { handle_bits(Config{}, wait_for_bits()); });
  httplib::Headers headers = {{"SOAPACTION", "\"urn:schemas-upnp-org:service:AVTransport:1#Play\""}};
  auto res = server.client().Post("/renderer/AVTransport", headers,
                                  playbacktest::soap_body("Play", {}), "text/xml");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // After the join the pass is over and its list of calls is final.
  pass.join();
  EXPECT_FALSE(passed_inside);
  // Three bits, one pass: the transport and control bits share a single "notify 1", and the
  // address bit adds nothing.
  EXPECT_EQ(calls(), (std::vector<std::string>{"playing", "playback_hook 2", "wake", "notify 1"}));
  EXPECT_EQ(try_take_bits(), 0u);  // nothing left over for a second pass
}

// The real dispatcher thread; it never ends, so it runs in a process of its own.
TEST_F(Dispatcher, StartRunsTheThreadAtBelowNormalPriority) {
  // The variable tells the two processes apart. Without it, this is the parent, which runs its own
  // executable again for this one test and judges it by the exit code; the child finds it set and
  // goes on below.
  if (!platform::get_env("ORVEL_DISPATCHER_CHILD")) {
    setenv("ORVEL_DISPATCHER_CHILD", "1", 1);
    const int code = testlan::run_program(
        platform::exe_path(), {"--gtest_filter=" + testlan::current_test_name()});
    unsetenv("ORVEL_DISPATCHER_CHILD");
    EXPECT_EQ(code, 0);
    return;
  }
  Config config;
  // With OpenHome on the pass calls drive_playlist, the hook that notes the thread's priority.
  config.openHome = true;
  config.friendlyName = "Dispatcher test";
  engine(2);
  {
    // Keeps both bits back until the scope ends, so the new thread takes them together: 1 and 2
    // arrive as "drive_playlist 3" instead of as two passes.
    Hold hold;
    start(config);
    EXPECT_EQ(started_config().friendlyName, "Dispatcher test");
    raise(kTransportStateChanged);
    raise(kTrackAdvanced);
  }
  // Waits for at most 2000 times 5 ms, about ten seconds. The fifth call is the notification that
  // ends the pass; after a timeout the comparison below fails and shows what did arrive.
  for (int i = 0; i < 2000 && calls().size() < 5; ++i) platform::sleep_ms(5);
  EXPECT_EQ(calls(), (std::vector<std::string>{"drive_playlist 3", "playing", "playback_hook 2",
                                               "wake", "notify 3"}));
  std::lock_guard<std::mutex> lock(seen.mutex);
  // A nice value above 0 means a priority below normal.
  EXPECT_GT(seen.nice, 0);
}

}  // namespace
