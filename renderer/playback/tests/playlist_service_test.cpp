// The Playlist service against a scripted engine: editing and reading the list, its faults,
// the order rule with Repeat and Shuffle, the transport actions and the seeks.
#include <gtest/gtest.h>

#include <set>

#include "renderer/playback/openhome_state.h"
#include "renderer/playback/tests/playlist_support.h"
#include "renderer/upnp/soap.h"

namespace {

using fakeengine::Script;
using namespace playlisttest;

TEST_F(PlaylistTest, InsertReadAndIdArray) {
  // The token starts at 1 and goes up by one with each change of the list, so three Inserts bring
  // it to 4.
  EXPECT_EQ(call("IdArray"), (SoapArguments{{"Token", "1"}, {"Array", ""}}));
  EXPECT_EQ(insert_track(1, 0), 1u);
  EXPECT_EQ(insert_track(2, 1), 2u);  // after the last
  EXPECT_EQ(insert_track(3, 2), 3u);
  // Three ids of four bytes, highest byte first, make 12 bytes, which base64 turns into 16
  // characters without padding.
  EXPECT_EQ(call("IdArray"), (SoapArguments{{"Token", "4"}, {"Array", "AAAAAQAAAAIAAAAD"}}));
  EXPECT_EQ(insert_track(4, 0), 4u);  // to the front
  EXPECT_EQ(ids(), (std::vector<uint32_t>{4, 1, 2, 3}));
  EXPECT_EQ(call("Read", {{"Id", "3"}}), (SoapArguments{{"Uri", track_uri(3)}, {"Metadata", track_didl(3)}}));
  // After the fourth Insert the token is 5. The same token answers false, and the older 4 answers
  // true.
  EXPECT_EQ(call("IdArrayChanged", {{"Token", "5"}}).at("Value"), "false");
  EXPECT_EQ(call("IdArrayChanged", {{"Token", "4"}}).at("Value"), "true");
  EXPECT_EQ(call("TracksMax").at("Value"), "1000");
  // Four Inserts leave a single flag, as the bits are joined until somebody takes them.
  EXPECT_EQ(playerevents::try_take_bits(), playerevents::kOpenHomeChanged);
}

TEST_F(PlaylistTest, ReadListAnswersEachNamedIdInOrder) {
  insert_track(1, 0);
  insert_track(2, 1);
  {
    std::lock_guard<std::mutex> lock(playlist_mutex);
    // Set directly in the list to give the second entry characters that need escaping in the
    // answer.
    playlist_entries[1].uri = "http://h/a?x=1&y=<2>";
  }
  const auto entry = [](uint32_t id, const std::string& uri, const std::string& meta) {
    return "<Entry><Id>" + std::to_string(id) + "</Id><Uri>" + xml_escape(uri) + "</Uri><Metadata>" +
           xml_escape(meta) + "</Metadata></Entry>";
  };
  // An id named twice is answered twice, and one that is not in the list is left out without a
  // fault. Spaces, tabs and line ends all separate ids. With nothing found, the answer is still an
  // empty TrackList element.
  const struct {
    const char* ids;
    std::string list;
  } cases[] = {
      {"1 2 1", entry(1, track_uri(1), track_didl(1)) + entry(2, "http://h/a?x=1&y=<2>", track_didl(2)) +
                    entry(1, track_uri(1), track_didl(1))},
      {"  2\t99\n", entry(2, "http://h/a?x=1&y=<2>", track_didl(2))},
      {"", ""},
      {"x -1 0", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("ReadList", {{"IdList", c.ids}}).at("TrackList"), "<TrackList>" + c.list + "</TrackList>")
        << c.ids;
  }
}

TEST_F(PlaylistTest, FaultsChangeNothing) {
  insert_track(1, 0);
  insert_track(2, 1);
  // Drops the bits raised by the two Inserts, so that the check for 0 at the end speaks only of
  // the faults.
  playerevents::try_take_bits();
  std::string many_ids;
  // One id more than the thousand that a ReadList may name.
  for (int i = 0; i < 1001; ++i) many_ids += "1 ";
  // The length rows go exactly one byte over their limits. With two entries the valid indexes are
  // 0 and 1, so 2 is already out of range. Action names are matched with their case, which makes
  // "insert" an invalid action.
  const struct {
    const char* action;
    SoapArguments in;
    int32_t code;
    const char* message;
  } cases[] = {
      {"Insert", {{"AfterId", "0"}, {"Metadata", "x"}}, 402, "Missing Uri"},
      {"Insert", {{"AfterId", "0"}, {"Uri", ""}}, 402, "Missing Uri"},
      {"Insert", {{"AfterId", "7"}, {"Uri", "http://h/x"}}, 800, "Id not found"},
      {"Insert", {{"AfterId", "0"}, {"Uri", std::string(kPlaylistMaxUriBytes + 1, 'u')}}, 402, "Uri too long"},
      {"Insert", {{"AfterId", "0"}, {"Uri", "http://h/x"}, {"Metadata", std::string(kPlaylistMaxMetadataBytes + 1, 'm')}},
       402, "Metadata too long"},
      {"Read", {{"Id", "3"}}, 800, "Id not found"},
      {"Read", {}, 800, "Id not found"},
      {"DeleteId", {{"Value", "9"}}, 800, "Id not found"},
      {"SeekId", {{"Value", "0"}}, 800, "Id not found"},
      {"SeekIndex", {{"Value", "2"}}, 802, "Index out of range"},
      {"SeekIndex", {{"Value", "-1"}}, 802, "Index out of range"},
      {"ReadList", {{"IdList", many_ids}}, 402, "Too many ids"},
      {"insert", {}, 401, "Invalid Action"},
      {"Seek", {}, 401, "Invalid Action"},
  };
  for (const auto& c : cases) {
    const auto f = fault_of(c.action, c.in);
    ASSERT_TRUE(f.has_value()) << c.action << " " << c.message;
    EXPECT_EQ(f->code, c.code) << c.action << " " << c.message;
    EXPECT_EQ(f->message, c.message) << c.action;
  }
  EXPECT_EQ(ids(), (std::vector<uint32_t>{1, 2}));
  // Still the start value of 1 plus the two Inserts: a refused action must not move the token.
  EXPECT_EQ(call("IdArray").at("Token"), "3");
  EXPECT_EQ(playerevents::try_take_bits(), 0u);
  EXPECT_TRUE(new_requests().empty());
}

TEST_F(PlaylistTest, InsertTakesFileAddressesOnlyFromThisPc) {
  const std::string track = "file://" + std::string(ORVEL_SOURCE_DIR) + "/README.md";  // a regular file
  {
    // Makes the calls in this block count as coming from another machine. The scope ends with the
    // block, before the one for this PC is made.
    SoapCallerScope lan("192.0.2.7", "10.77.0.2");
    const auto f = fault_of("Insert", {{"AfterId", "0"}, {"Uri", track}});
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->code, 402);
    EXPECT_EQ(f->message, "file: addresses are taken only from control points on this PC");
    EXPECT_TRUE(ids().empty());
    // The same caller may insert an http address, and it gets id 1: the refused Insert used up no
    // id.
    EXPECT_EQ(call("Insert", {{"AfterId", "0"}, {"Uri", "http://h/x"}}).at("NewId"), "1");
  }
  SoapCallerScope here("127.0.0.1", "127.0.0.1");
  // Even from this PC, a folder is refused; the address must name a regular file.
  const auto folder = fault_of("Insert", {{"AfterId", "0"}, {"Uri", "file:///tmp"}});
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->message, "not a regular file");
  EXPECT_EQ(call("Insert", {{"AfterId", "1"}, {"Uri", track}}).at("NewId"), "2");
  EXPECT_EQ(ids(), (std::vector<uint32_t>{1, 2}));
}

TEST_F(PlaylistTest, TheListHoldsAThousandAndIdsAreNeverGivenTwice) {
  // AfterId 0 puts each track at the front, so no id has to be known. These Inserts use up the ids
  // 1 to 999.
  for (int i = 0; i < 999; ++i) insert_track(i, 0);
  EXPECT_EQ(insert_track(999, 0), 1000u);  // into 999 entries
  const auto full = fault_of("Insert", {{"AfterId", "0"}, {"Uri", "http://h/x"}});
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->code, 801);
  EXPECT_EQ(full->message, "Playlist full");
  EXPECT_EQ(call("TracksMax").at("Value"), "1000");

  // Empties the list, so the next refusal can come only from the ids running out and not from the
  // number of entries.
  reset_playlist();
  {
    std::lock_guard<std::mutex> lock(playlist_mutex);
    // The largest 32-bit id. It can still be given out once; after that an Insert is refused as
    // "Playlist full" although the list holds one entry.
    playlist_next_id = 4294967295u;
  }
  EXPECT_EQ(insert_track(1, 0), 4294967295u);
  const auto exhausted = fault_of("Insert", {{"AfterId", "0"}, {"Uri", "http://h/x"}});
  ASSERT_TRUE(exhausted.has_value());
  EXPECT_EQ(exhausted->message, "Playlist full");
  EXPECT_EQ(ids(), (std::vector<uint32_t>{4294967295u}));
}

TEST_F(PlaylistTest, DeleteIdAndDeleteAll) {
  for (int i = 1; i <= 3; ++i) insert_track(i, i - 1);
  EXPECT_TRUE(call("DeleteId", {{"Value", "2"}}).empty());
  EXPECT_EQ(ids(), (std::vector<uint32_t>{1, 3}));
  // The token is 1 plus three Inserts plus one delete, which is 5. The gap left by id 2 is not
  // closed.
  EXPECT_EQ(call("IdArray"), (SoapArguments{{"Token", "5"}, {"Array", "AAAAAQAAAAM="}}));
  {
    std::lock_guard<std::mutex> lock(playlist_mutex);
    playlist_current_id = 3;  // current but not playing
  }
  call("DeleteId", {{"Value", "3"}});
  // Deleting the current entry leaves no current one, which the service reports as id 0.
  EXPECT_EQ(call("Id").at("Value"), "0");
  call("DeleteAll");
  EXPECT_TRUE(ids().empty());
  // DeleteId took the token to 6 and DeleteAll to 7.
  EXPECT_EQ(call("IdArray"), (SoapArguments{{"Token", "7"}, {"Array", ""}}));
  call("DeleteAll");  // an empty list still changes the token
  EXPECT_EQ(call("IdArrayChanged", {{"Token", "7"}}).at("Value"), "true");
  EXPECT_EQ(call("Insert", {{"AfterId", "0"}, {"Uri", "http://h/x"}}).at("NewId"), "4");  // ids only grow
  EXPECT_TRUE(new_requests().empty());  // nothing played: the engine is left alone
}

TEST_F(PlaylistTest, NextIdInOrderWithRepeatAndShuffled) {
  for (int i = 1; i <= 3; ++i) insert_track(i, i - 1);
  // next_playlist_id is called with the lock held, and the switches and entries are changed
  // directly under it for the rest of the test.
  std::lock_guard<std::mutex> lock(playlist_mutex);
  // From 0 or an id not in the list, such as 99, the order starts at the first entry. After the
  // last entry the answer is 0, meaning the end, unless Repeat leads back to the first.
  const struct {
    bool repeat;
    uint32_t from, next;
  } order[] = {{false, 0, 1}, {false, 99, 1}, {false, 1, 2}, {false, 2, 3}, {false, 3, 0}, {true, 3, 1}, {true, 1, 2}};
  for (const auto& c : order) {
    playlist_repeat = c.repeat;
    EXPECT_EQ(next_playlist_id(c.from), c.next) << c.from << (c.repeat ? " repeat" : "");
  }
  playlist_repeat = false;
  playlist_shuffle = true;
  std::set<uint32_t> seen;
  uint32_t id = 1;
  // The choice is random, so it is drawn 200 times: enough to make it all but certain that each of
  // the three ids turns up.
  for (int i = 0; i < 200; ++i) {
    const uint32_t next = next_playlist_id(id);
    EXPECT_NE(next, id);  // never the same twice in a row, and it never ends
    EXPECT_NE(next, 0u);
    seen.insert(next);
    id = next;
  }
  EXPECT_EQ(seen, (std::set<uint32_t>{1, 2, 3}));
  // Removes id 3 and then, further down, id 2, so that Shuffle is tried with two entries, with one
  // and with none. Repeat is off, so a single entry is followed by 0.
  playlist_entries.pop_back();
  EXPECT_EQ(next_playlist_id(1), 2u);  // two entries: they alternate
  EXPECT_EQ(next_playlist_id(2), 1u);
  playlist_entries.pop_back();
  EXPECT_EQ(next_playlist_id(1), 0u);  // one entry: the order of the list
  playlist_entries.clear();
  EXPECT_EQ(next_playlist_id(0), 0u);
}

TEST_F(PlaylistTest, SwitchesAreReadAndEvented) {
  insert_track(1, 0);
  // Takes the bit that Insert raised, so the one checked below comes from the switches.
  playerevents::try_take_bits();
  call("SetRepeat", {{"Value", "true"}});
  call("SetShuffle", {{"Value", "1"}});
  EXPECT_EQ(call("Repeat").at("Value"), "true");
  EXPECT_EQ(call("Shuffle").at("Value"), "true");
  EXPECT_EQ(playerevents::try_take_bits(), playerevents::kOpenHomeChanged);
  // A word such as "no" turns the switch off, while both "true" and "1" turned one on above.
  call("SetRepeat", {{"Value", "no"}});
  EXPECT_EQ(call("Repeat").at("Value"), "false");
  // A subscriber's values must agree with what the actions answer, as both describe the same list
  // and switches.
  const EventedVariables v = openhome_evented_state(Config(), "Playlist");
  EXPECT_EQ(v.at("Repeat"), "false");
  EXPECT_EQ(v.at("Shuffle"), "true");
  EXPECT_EQ(v.at("IdArray"), "AAAAAQ==");
}

TEST_F(PlaylistTest, PlayRefusals) {
  const auto empty = fault_of("Play");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->code, 801);
  EXPECT_EQ(empty->message, "Playlist is empty");
  insert_track(1, 0);
  // From here on the scripted engine gives this text as its reason for not playing, and the
  // service must pass it on as the fault's message.
  engine([](Script& s) { s.refusal = "DAC not connected"; });
  // The value 1 is the id of the only entry, but as an index it is out of range. SeekIndex still
  // answers with the engine's reason, so the refusal is checked before the index.
  for (const char* action : {"Play", "Next", "Previous", "SeekId", "SeekIndex"}) {
    const auto f = fault_of(action, {{"Value", "1"}});
    ASSERT_TRUE(f.has_value()) << action;
    EXPECT_EQ(f->code, 801) << action;
    EXPECT_EQ(f->message, "DAC not connected") << action;
  }
  EXPECT_TRUE(new_requests().empty());
  EXPECT_FALSE(fault_of("Pause"));  // the transport can still be paused and stopped
  EXPECT_FALSE(fault_of("Stop"));
  EXPECT_EQ(new_requests(), (std::vector<std::string>{"pause", "stop"}));
}

TEST_F(PlaylistTest, SecondSeeks) {
  const struct {
    const char* action;
    const char* value;
    uint32_t position_ms;
    // What the scripted engine returns for a seek. With -2 the request has been sent and the
    // action still fails, unlike the rows that fail before anything is sent.
    int32_t answer;
    const char* request;  // nullptr: none sent
    // Relative seeks count from the whole second: 61500 ms is second 61, so 10 more gives 71000
    // and one less gives 60000, with the half second dropped. A result below zero becomes 0, while
    // a negative absolute position is a fault.
    bool fails;
  } cases[] = {
      {"SeekSecondAbsolute", "30", 0, 0, "seek 30000", false},
      {"SeekSecondAbsolute", "0", 0, 0, "seek 0", false},
      {"SeekSecondAbsolute", "30", 0, -2, "seek 30000", true},  // the engine refuses or is silent
      {"SeekSecondAbsolute", "-5", 0, 0, nullptr, true},
      {"SeekSecondAbsolute", "1073742", 0, 0, nullptr, true},  // past the engine's position field
      {"SeekSecondAbsolute", "99999999999", 0, 0, nullptr, true},
      {"SeekSecondRelative", "10", 61500, 0, "seek 71000", false},
      {"SeekSecondRelative", "-100", 61500, 0, "seek 0", false},
      {"SeekSecondRelative", "-1", 61500, 0, "seek 60000", false},
      {"SeekSecondRelative", "2147483647", 61500, 0, nullptr, true},
  };
  for (const auto& c : cases) {
    engine([&](Script& s) {
      s.status.positionMs = c.position_ms;
      s.seek = c.answer;
    });
    const auto f = fault_of(c.action, {{"Value", c.value}});
    EXPECT_EQ(f.has_value(), c.fails) << c.action << " " << c.value;
    if (f) {
      EXPECT_EQ(f->message, "Seek failed");
      EXPECT_EQ(f->code, 801);
    }
    // Holds only what was sent since the last look, so each row sees its own request.
    const std::vector<std::string> sent = new_requests();
    EXPECT_EQ(sent, c.request ? std::vector<std::string>{c.request} : std::vector<std::string>{})
        << c.action << " " << c.value;
  }
}

TEST_F(PlaylistTest, TransportStateAndNumbersAsControlPointsSendThem) {
  // A state number the service does not know, here 9, is reported as "Stopped".
  const struct {
    uint32_t state;
    const char* name;
  } states[] = {{0, "Stopped"}, {1, "Buffering"}, {2, "Playing"}, {3, "Paused"}, {9, "Stopped"}};
  for (const auto& c : states) {
    engine([&](Script& s) { s.status.state = c.state; });
    EXPECT_EQ(call("TransportState").at("Value"), c.name);
  }
  // Leading spaces are skipped and reading stops at the first character that is no digit; text
  // without a number gives 0. Values too large stop at the type's limit. For the unsigned reader a
  // minus sign wraps round: -1 gives 4294967295, and -99999999999 gives 1, which is 4294967295
  // negated in 32 bits.
  const struct {
    const char* text;
    uint32_t u;
    int32_t i;
  } numbers[] = {{"12", 12, 12},       {"  7x", 7, 7},   {"-1", 4294967295u, -1}, {"", 0, 0},
                 {"abc", 0, 0},        {"+3", 3, 3},     {"99999999999", 4294967295u, 2147483647},
                 {"-99999999999", 1, -2147483647 - 1}};
  for (const auto& c : numbers) {
    EXPECT_EQ(read_playlist_u32(c.text), c.u) << c.text;
    EXPECT_EQ(read_playlist_i32(c.text), c.i) << c.text;
  }
}

}  // namespace
