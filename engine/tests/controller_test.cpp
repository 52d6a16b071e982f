// Controller arithmetic: gain steps, play position and the adaptive prefill target.
#include "engine/controller.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the controller's arithmetic against fixed numbers: volume to gain, play position and
// prefill target, plus how a track slot stores its texts. The position tests overwrite the shared
// g_ctl under g_ctl_lock and pass the time in as an argument, so no clock is read. The other tests
// work on local values.
TEST(ControllerTest, VolumeGainSteps) {
  const struct {
    uint32_t volume;
    bool mute;
    // 65536 is unity gain. Each step below 100 takes off half a decibel, rounded down: volume 50
    // is -25 dB, 65536 * 0.05623 = 3685.4, so 3685. Volume 0 is full silence, not -50 dB.
    int32_t gain;
  } cases[] = {{100, false, 65536}, {150, false, 65536}, {50, false, 3685}, {1, false, 219},
               {0, false, 0},       {100, true, 0},      {99, false, 61869}};
  for (const auto& c : cases) EXPECT_EQ(volume_gain(c.volume, c.mute), c.gain) << c.volume;
}

// A playing controller whose output snapshot is age_ms old and whose track began
// started_ms ago; base 0, 44100 Hz, 10 s played at the snapshot.
uint32_t playing_position(uint32_t age_ms, uint32_t started_ms, int32_t transport = kPlaying) {
  // Held across position_ms too, which therefore must not take this non-recursive mutex itself.
  std::lock_guard<std::mutex> lock(g_ctl_lock);
  const uint32_t now = 1000000;
  g_ctl = ControllerState{};
  g_ctl.transport = transport;
  g_ctl.currentStarted = true;
  g_ctl.positionBase = 0;
  g_ctl.pausedPosition = 1234;
  g_ctl.out.curRate = 44100;
  // 441000 frames at 44100 Hz are 10000 ms; a snapshot 200 ms old then gives 10200.
  g_ctl.out.snapFrames = 441000;
  g_ctl.out.snapTick = now - age_ms;
  g_ctl.out.trackStartedTick = now - started_ms;
  return position_ms(now);
}

TEST(ControllerTest, PositionWhilePlaying) {
  EXPECT_EQ(playing_position(200, 10500), 10200u);
  EXPECT_EQ(playing_position(900, 10500), 10500u);  // at most 500 ms after the snapshot
  EXPECT_EQ(playing_position(900, 10300), 10300u);  // never past the time since the start
  EXPECT_EQ(playing_position(200, 10500, kPaused), 1234u);
  EXPECT_EQ(playing_position(200, 10500, kStopped), 0u);
}

TEST(ControllerTest, PositionBeforeTheFirstFrameIsTheBase) {
  std::lock_guard<std::mutex> lock(g_ctl_lock);
  g_ctl = ControllerState{};
  g_ctl.transport = kTransitioning;
  g_ctl.positionBase = 63000;
  EXPECT_EQ(position_ms(5000), 63000u);
}

TEST(ControllerTest, BufferTargetKeepsUpWithTheDownload) {
  DownloadStats s;
  s.valid = s.rateKnown = s.sizeKnown = true;
  s.downloadRate = 100000;
  s.trackRate = 176400;
  // These bytes last about 57 s at the track rate but take 100 s to arrive, so playback would
  // overtake the download and the target has to rise above the minimum.
  s.bytesToCome = 10000000;
  EXPECT_EQ(buffer_target_tenths_for(s, 50, 15), 73u);
  EXPECT_EQ(buffer_target_tenths_for(s, 5, 15), 73u);
  EXPECT_EQ(buffer_target_tenths_for(s, 5, 300), 610u);  // the shortfall is the smaller one

  const struct {
    const char* name;
    void (*change)(DownloadStats&);
  } minimum_cases[] = {
      {"not valid", [](DownloadStats& d) { d.valid = false; }},
      {"rate unknown", [](DownloadStats& d) { d.rateKnown = false; }},
      {"track rate unknown", [](DownloadStats& d) { d.trackRate = 0; }},
      {"size unknown", [](DownloadStats& d) { d.sizeKnown = false; }},
      {"nothing to come", [](DownloadStats& d) { d.bytesToCome = 0; }},
      {"download fast enough", [](DownloadStats& d) { d.downloadRate = 300000; }},
      {"download below 1 B/s", [](DownloadStats& d) { d.downloadRate = 1; }},
  };
  for (const auto& c : minimum_cases) {
    // A fresh copy for each row, so that one change alone brings the target back to the minimum of
    // 50.
    DownloadStats d = s;
    c.change(d);
    EXPECT_EQ(buffer_target_tenths_for(d, 50, 15), 50u) << c.name;
  }
}

TEST(ControllerTest, SlotTextsAreCut) {
  TrackSlot slot;
  const std::string address(3000, 'a');
  const std::string type(200, 't');
  slot_assign(&slot, address.c_str(), type.c_str(), 4000);
  EXPECT_TRUE(slot.present);
  EXPECT_EQ(std::string(slot.address).size(), kSlotTextBytes - 1);
  EXPECT_EQ(std::string(slot.openAddress).size(), kSlotTextBytes - 1);
  EXPECT_EQ(std::string(slot.contentType).size(), kContentTypeBytes - 1);
  EXPECT_EQ(track_duration_ms(slot), 4000u);
  // An empty address empties the slot, and a null content type is accepted.
  slot_assign(&slot, "", nullptr, 0);
  EXPECT_FALSE(slot.present);
}

}  // namespace
