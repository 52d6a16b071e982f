// Every Browse answer of two fixture libraries (one and two library folders, covers from
// files and embedded pictures, texts that need escaping, album copies, classical tags):
// the metadata and the children of every container, the metadata of every track, and
// windows of each container's children, for a remote caller and for a local one with file
// addresses, with the default and with all optional tags. The answers written from the
// snapshot's prepared fragments must be byte for byte those the plain writer makes.
// ORVEL_BROWSE_ANSWERS_OUT=path writes all answers to a file (to compare two builds).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "server/content/content_directory.h"
#include "server/content/didl.h"
#include "server/content/tests/browse_fixture.h"

namespace {

using contenttest::LibraryBuilder;
using contenttest::tags;

// Makes the track look as if a picture were embedded in its file. The picture's 2000 bytes at
// offset 100 end at 2100, well inside the file size of 100000. Returns the same entry, so the call
// can wrap b.track.
library::Entry& pictured(library::Entry& track) {
  track.fileSize = 100000;
  track.tags.pictureOffset = 100;
  track.tags.pictureLength = 2000;
  track.tags.pictureType = "png";
  return track;
}

// Adds the same folders and tracks under any root. Ids are made from paths, so two roots give
// separate tracks and folders, while their equal tags meet in the same artists, genres and other
// tag values.
void add_albums(LibraryBuilder& b, const std::string& root) {
  b.root(root);
  const library::AudioProps hires{.sampleRate = 192000, .bitsPerSample = 24, .channels = 2,
                                  .duration = 431.25, .bitrate = 1152000};
  b.track(root + "/Kind/1.flac",
          tags({.title = "So What", .album = "Kind of Blue", .date = "1959-08-17",
                .artists = {"Miles Davis"}, .albumArtists = {"Miles Davis"}, .genres = {"Jazz"},
                .track = 1}),
          hires);
  b.track(root + "/Kind/2.flac",
          tags({.title = "Freddie <Freeloader>", .album = "Kind of Blue", .date = "1959",
                .artists = {"Miles Davis", "Wynton & Kelly"}, .genres = {"Jazz", "Modal"},
                .track = 2}),
          hires);
  // This album's cover is a file beside its tracks, set on the folder's entry; the ones made with
  // pictured() take theirs from the track.
  b.index().entries[LibraryBuilder::id_of(root + "/Kind")].coverPath = utf8_to_wide(root + "/Kind/folder.jpg");
  b.index().entries[LibraryBuilder::id_of(root + "/Kind")].coverType = "jpg";
  // Nearly every tag is filled here so that switching on all optional tags has something to write.
  // The quotes, the apostrophes and the control character \x01, which XML 1.0 does not allow, test
  // the escaping. The hex escape ends before the S because S is not a hex digit.
  pictured(b.track(root + "/Brahms/Sym 1/1.flac",
                   tags({.title = "Un poco \"sostenuto\"", .album = "Symphony No. 1",
                         .date = "1964", .artists = {"BPO"}, .albumArtists = {"Karajan"},
                         .genres = {"Classical"}, .composers = {"Johannes Brahms"}, .track = 1,
                         .disc = 1, .conductors = {"Herbert von Karajan"},
                         .orchestras = {"Berliner Philharmoniker"}, .soloists = {"A\x01Soloist"},
                         .ensembles = {"Ens"}, .choirs = {"Choir"}, .producers = {"Prod"},
                         .engineers = {"Eng"}, .involvedPeople = {"Someone"},
                         .instruments = {"Violin", "Piano"}, .work = "Symphony No. 1 'op. 68'",
                         .movement = "1", .movementName = "Un poco sostenuto", .discSubtitle = "Sub",
                         .style = "Romantic", .period = "19th", .label = "DG", .publisher = "Deutsche",
                         .recordingDate = "1963-10", .recordingLocation = "Jesus-Christus-Kirche"})));
  b.track(root + "/Brahms/Sym 1/2.flac",
          tags({.title = "Andante", .album = "Symphony No. 1", .artists = {"BPO"},
                .composers = {"Johannes Brahms"}, .track = 2, .conductors = {"Herbert von Karajan"},
                .work = "Symphony No. 1 'op. 68'"}));
  // Two copies of one album tell themselves apart by their labels.
  b.track(root + "/Copies/a/1.mp3", tags({.title = "Same", .album = "Twice", .artists = {"X"}, .track = 1}),
          {.sampleRate = 44100, .bitsPerSample = 0, .channels = 2, .duration = 1.5, .bitrate = 40000});
  b.track(root + "/Copies/b/1.wav", tags({.title = "Same", .album = "Twice", .artists = {"X"}, .track = 1}));
  // No tags at all, and a folder name that needs escaping.
  b.track(root + "/Loose & <odd>/untagged track.dsf", {}, {.sampleRate = 2822400, .bitsPerSample = 1});
  // The date does not start with a four-digit year, and the name and title hold characters of more
  // than one byte in UTF-8.
  library::Entry& suffixed = b.track(root + "/Loose & <odd>/Ünïcode ß.aiff",
                                     tags({.title = "Ünïcode", .date = "20x1", .genres = {"Ambient"}}));
  suffixed.titleSuffix = " [2]";
  pictured(b.track(root + "/Loose & <odd>/pic.m4a", tags({.album = "Pictured", .artists = {"P"}})));
}

library::Index one_folder_library() {
  LibraryBuilder b;
  add_albums(b, "/music");
  return contenttest::finish(b);
}

library::Index two_folder_library() {
  LibraryBuilder b;
  add_albums(b, "/music");
  add_albums(b, "/more music");
  return contenttest::finish(b);
}

// Finds the objects of an answer by the text ` id="`, whose leading blank and lower-case letters
// keep parentID out. In `<container id="F"` the match is at the blank: the ten characters before
// it are "<container", the id starts five characters on and ends at the next quote. An item fails
// that comparison and gets false. At least ten characters must stand before a match, which the
// text in front of the first object provides.
std::vector<std::pair<std::string, bool>> objects_of(const std::string& result) {
  std::vector<std::pair<std::string, bool>> out;
  for (size_t at = 0; (at = result.find(" id=\"", at)) != std::string::npos;) {
    const bool container = result.compare(at - 10, 10, "<container") == 0;
    const size_t end = result.find('"', at + 5);
    out.emplace_back(result.substr(at + 5, end - at - 5), container);
    at = end;
  }
  return out;
}

// Only refers to the index, which must outlive the walk. The flag chooses between the prepared
// fragments and the plain writer.
struct Walk {
  const library::Index& index;
  SoapRequestContext context;
  bool prepared;
};

// One answer as comparable text. A fault becomes text as well, so one that occurs with only one of
// the two writers shows up as a difference instead of ending the test.
std::string answer(const Walk& w, const std::string& id, const std::string& flag, uint32_t start,
                   uint32_t count) {
  try {
    const SoapAnswer a = cds_browse(w.index,
                                    {{"ObjectID", id}, {"BrowseFlag", flag},
                                     {"StartingIndex", std::to_string(start)},
                                     {"RequestedCount", std::to_string(count)}},
                                    w.context, w.prepared);
    std::string out;
    // Stops before the last pair, UpdateID, so the text holds Result, NumberReturned and
    // TotalMatches and does not depend on the update counter.
    for (size_t i = 0; i + 1 < a.size(); ++i) out += a[i].first + "=" + a[i].second + "\n";
    return out + address_summary() + "\n";
  } catch (const SoapFault& fault) {
    return "fault " + std::to_string(fault.code) + "\n";
  }
}

// All answers of the library, walking the tree from the root.
std::string all_answers(const Walk& w) {
  std::string out;
  std::set<std::string> seen;
  // A stack: the child listed last is visited first. The order follows from the answers alone, so
  // equal answers give equal texts.
  std::vector<std::pair<std::string, bool>> todo{{"0", true}};
  while (!todo.empty()) {
    // A copy, not a reference, because pop_back destroys the element.
    const auto [id, container] = todo.back();
    todo.pop_back();
    // The same id can be listed under several parents, for example a genre's album reached again;
    // it is answered once, which also ends any cycle.
    if (!seen.insert(id).second) continue;
    out += "# " + id + "\n" + answer(w, id, "BrowseMetadata", 0, 0);
    if (!container) continue;
    const std::string all = answer(w, id, "BrowseDirectChildren", 0, 0);
    out += all;
    // The windows are the first child, two from the second on, the rest from the third on (count 0
    // means no limit), three from the sixth on, and a start that lies beyond the children.
    for (const auto& [start, count] : {std::pair<uint32_t, uint32_t>{0, 1}, {1, 2}, {2, 0}, {5, 3}, {1000, 1}}) {
      out += answer(w, id, "BrowseDirectChildren", start, count);
    }
    for (const auto& child : objects_of(all)) todo.push_back(child);
  }
  return out;
}

// Joins eight walks into one text: two libraries, each for a remote and a local caller, each with
// one and with all optional tags. The settings are global, so they are set before each walk and
// put back at the end for the tests that follow.
std::string every_answer(const library::Index& one_folder, const library::Index& two_folders, bool prepared) {
  const std::vector<std::string> all_tags = [] {
    std::vector<std::string> keys;
    for (const OptionalTagRow& row : optional_tag_catalogue()) keys.push_back(row.key);
    return keys;
  }();
  std::string out;
  for (const library::Index* index : {&one_folder, &two_folders}) {
    for (const bool local : {false, true}) {
      for (const bool every_tag : {false, true}) {
        set_local_files(local);
        set_enabled_optional_tags(every_tag ? all_tags : std::vector<std::string>{"composer"});
        // The caller's address goes with the setting: the loopback address when file addresses are
        // on, another machine's when they are off.
        const SoapRequestContext context{"http://10.0.0.5:9400", local ? "127.0.0.1" : "10.0.0.9"};
        out += all_answers({*index, context, prepared});
      }
    }
  }
  set_local_files(false);
  set_enabled_optional_tags({"composer"});
  return out;
}

TEST(BrowseAnswers, PreparedTextsAnswerAsThePlainWriter) {
  const library::Index one_folder = one_folder_library();
  const library::Index two_folders = two_folder_library();
  // The plain text comes first as the yardstick. All three runs use the same two index objects,
  // since the third run can only find kept texts if the index is the one the second run filled.
  const std::string plain = every_answer(one_folder, two_folders, false);
  const std::string first = every_answer(one_folder, two_folders, true);  // makes the texts
  const std::string again = every_answer(one_folder, two_folders, true);  // reads them
  // Guards against a walk that finds next to nothing, where the comparisons below would pass
  // without testing much.
  EXPECT_GT(plain.size(), 100000u);
  // EXPECT_TRUE on the comparison rather than EXPECT_EQ, which would print both huge texts on a
  // mismatch.
  EXPECT_TRUE(first == plain);
  EXPECT_TRUE(again == plain);
  if (const char* path = std::getenv("ORVEL_BROWSE_ANSWERS_OUT")) {
    std::ofstream(path, std::ios::binary) << again;
  }
}

// Threads that meet the same objects first at the same time all get the one text kept.
TEST(BrowseAnswers, ThreadsMakingTheSameTextsAtOnce) {
  // A fresh index, so that no prepared text exists when the threads start; the plain run before
  // them does not make any.
  const library::Index index = two_folder_library();
  const SoapRequestContext context{"http://10.0.0.5:9400", "10.0.0.9"};
  const std::string plain = all_answers({index, context, false});
  // Sized before the threads start and never resized, so each thread's reference to its own string
  // stays valid and no two threads write to the same one.
  std::vector<std::string> answers(8);
  std::vector<std::thread> threads;
  for (std::string& out : answers) {
    threads.emplace_back([&] {
      begin_cds_request(false);
      out = all_answers({index, context, true});
    });
  }
  // The strings may be read only after every thread has been joined.
  for (std::thread& t : threads) t.join();
  for (const std::string& a : answers) EXPECT_TRUE(a == plain);
}

}  // namespace
