// Named events across processes (a holder program makes and switches them) and the folder
// change notifications they are watched with.
#include "platform/named_event.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/folder_watch.h"
#include "platform/fs.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/tests/test_support.h"

namespace {

const std::string kHolder = std::string(ORVEL_BINARY_DIR) + "/platform/event_holder";

// Gives each test its own lock folder, so its event names cannot meet those of other tests. dir_
// must be declared before locks_, whose value is made from it; it is also destroyed after it. The
// destructor's body ends the holders before either goes.
class NamedEvents : public ::testing::Test {
 protected:
  NamedEvents() : locks_("ORVEL_LOCK_DIR", dir_.str("locks")) {}
  ~NamedEvents() override {
    // A test may already have ended its holder. The wait after the terminate lets each process
    // finish before its record is closed and the folder is removed.
    for (platform::Process& p : holders_) {
      platform::process_terminate(p);
      platform::process_wait(p, 5000);
      platform::process_close(p);
    }
  }
  // Starts the holder with these steps and waits for its "ready".
  platform::Process& hold(const std::vector<std::string>& steps) {
    holders_.push_back(testsupport::spawn_until_ready(kHolder, steps));
    // The reference points into the vector, so another hold() may move the element and leave it
    // dangling. Use it only until the next call.
    return holders_.back();
  }
  testsupport::TempDir dir_;
  testsupport::EnvScope locks_;
  std::vector<platform::Process> holders_;
};

TEST_F(NamedEvents, StateMadeInOneProcessIsSeenInAnother) {
  // Opening does not make an event: the name is missing until the holder below creates it.
  EXPECT_EQ(platform::named_event_open("Global\\Idle"), nullptr);
  // Each create step takes a name and a first state, here 1 for set and 0 for not set.
  hold({"create", "Global\\Idle", "1", "create", "Global\\Busy", "0"});
  platform::NamedEvent* idle = platform::named_event_open("Global\\Idle");
  platform::NamedEvent* busy = platform::named_event_open("Global\\Busy");
  ASSERT_NE(idle, nullptr);
  ASSERT_NE(busy, nullptr);
  EXPECT_TRUE(platform::named_event_is_set(idle));
  EXPECT_FALSE(platform::named_event_is_set(busy));
  // A wait of 0 only looks at the state and succeeds because the event is set. The other wait runs
  // out its 50 ms.
  EXPECT_EQ(platform::named_event_wait(idle, 0), platform::EventWait::kSignaled);
  EXPECT_EQ(platform::named_event_wait(busy, 50), platform::EventWait::kTimedOut);
  bool existed = false;
  // Asking for a set event has no effect on one that exists; it only gives another handle to it.
  platform::NamedEvent* again = platform::named_event_create("Global\\Busy", true, &existed);
  EXPECT_TRUE(existed);
  EXPECT_FALSE(platform::named_event_is_set(again));  // the creator's state stays
  for (platform::NamedEvent* e : {idle, busy, again}) platform::named_event_close(e);
}

TEST_F(NamedEvents, AWaitInOneProcessEndsWhenAnotherSetsTheEvent) {
  hold({"create", "Global\\Later", "0", "sleep", "0"});
  platform::NamedEvent* later = platform::named_event_open("Global\\Later");
  ASSERT_NE(later, nullptr);
  bool existed = false;
  // Creating an existing name is used here to get a second handle, so that a change through one
  // can be seen through the other.
  platform::NamedEvent* same = platform::named_event_create("Global\\Later", false, &existed);
  ASSERT_TRUE(existed);
  EXPECT_TRUE(platform::named_event_set(same));  // an opener may switch it too
  EXPECT_TRUE(platform::named_event_is_set(later));
  platform::named_event_close(same);
  platform::named_event_close(later);

  // The holder sets its event 300 ms after its start while this process waits on it.
  hold({"create", "Global\\Own", "0", "ready", "-", "sleep", "300", "set", "Global\\Own"});
  platform::NamedEvent* own = platform::named_event_open("Global\\Own");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(platform::named_event_wait(own, 10000), platform::EventWait::kSignaled);
  platform::named_event_close(own);
}

TEST_F(NamedEvents, AnEventIsMissingOnceItsCreatorIsKilled) {
  platform::Process& holder = hold({"create", "Global\\Gone", "0"});
  platform::NamedEvent* gone = platform::named_event_open("Global\\Gone");
  ASSERT_NE(gone, nullptr);
  // The kill has to come from a second thread, since this one is blocked in the wait. The 200 ms
  // give that wait time to begin.
  std::thread killer([&] {
    platform::sleep_ms(200);
    platform::process_terminate(holder);
  });
  const uint64_t start = platform::monotonic_ms();
  EXPECT_EQ(platform::named_event_wait(gone, 10000), platform::EventWait::kGone);
  // The wait could last 10 s, so ending within 5 s shows that the holder's death ended it and not
  // the timeout.
  EXPECT_LT(platform::monotonic_ms() - start, 5000u);
  // The thread uses the holder's record, so it is joined before this thread waits on the same
  // record.
  killer.join();
  platform::process_wait(holder, 5000);
  // The old handle outlives the event: it reads as not set and can no longer be set, but it still
  // has to be closed.
  EXPECT_FALSE(platform::named_event_is_set(gone));
  EXPECT_FALSE(platform::named_event_set(gone));
  platform::named_event_close(gone);
  uint32_t error = 0;
  EXPECT_EQ(platform::named_event_open("Global\\Gone", &error), nullptr);
  EXPECT_EQ(error, 2u);
  // A new creator makes the name anew, with its own state.
  bool existed = true;
  // existed starts as true, so the call itself must write false. The first state is true, unlike
  // the 0 of the killed creator, so it cannot be left over from the old event.
  platform::NamedEvent* fresh = platform::named_event_create("Global\\Gone", true, &existed);
  ASSERT_NE(fresh, nullptr);
  EXPECT_FALSE(existed);
  EXPECT_TRUE(platform::named_event_is_set(fresh));
  EXPECT_TRUE(platform::named_event_reset(fresh));
  EXPECT_FALSE(platform::named_event_is_set(fresh));
  platform::named_event_close(fresh);
}

TEST(FolderWatch, ChangesOfNamesAndContentWakeAWait) {
  testsupport::TempDir dir;
  platform::FolderWatch* watch = platform::folder_watch_open(dir.str());
  ASSERT_NE(watch, nullptr);
  // Nothing has changed since the watch was opened, so this wait must run out.
  EXPECT_EQ(platform::folder_watch_wait(watch, 20), platform::WatchWait::kTimedOut);
  dir.put("a.json", "1");  // kept until the next wait
  EXPECT_EQ(platform::folder_watch_wait(watch, 1000), platform::WatchWait::kChanged);
  // Writing one file can raise several notifications, for its name and for its content. The wait
  // before must have taken them all, or this one would wake again.
  EXPECT_EQ(platform::folder_watch_wait(watch, 20), platform::WatchWait::kTimedOut);
  std::thread later([&] {
    platform::sleep_ms(100);
    // The removal comes while the main thread is waiting, whereas the first change was made before
    // its wait began.
    platform::delete_file(dir.file("a.json"));
  });
  EXPECT_EQ(platform::folder_watch_wait(watch, 5000), platform::WatchWait::kChanged);
  later.join();
  dir.put("other", "x");
  // With a name given, changes to other files do not end the wait.
  EXPECT_EQ(platform::folder_watch_wait(watch, 50, "a.json"), platform::WatchWait::kTimedOut);
  platform::folder_watch_close(watch);
  uint32_t error = 0;
  EXPECT_EQ(platform::folder_watch_open(dir.file("missing"), &error), nullptr);
  // A missing folder is reported as 3, not as the 2 that a missing event gives.
  EXPECT_EQ(error, 3u);
}

}  // namespace
