// A fake MusicBrainz ws/2 service for the enrichment tests: a cpp-httplib server on
// 127.0.0.1 that answers by path with what the test set, and keeps every request with
// the time of the test's clock at which it arrived. Also the ws/2 answers as the service
// writes them (metadata, release lists with search scores, media, tracks, recordings),
// built from small records.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/xml.h"
#include "server/enrich/enrich_store.h"
#include "server/enrich/musicbrainz.h"
#include "server/enrich/tests/enrich_fixtures.h"
#include "server/library/scan.h"

namespace mbtest {

struct Seen {
  std::string target;  // path and query as sent
  std::string path;
  std::string accept, userAgent;
  int64_t atNs = 0;  // the test clock at arrival
};

struct Answer {
  int status = 200;
  std::string body;
};

class FakeMusicBrainz {
 public:
  explicit FakeMusicBrainz(std::function<int64_t()> clock) : clock_(std::move(clock)) {
    server_.set_keep_alive_max_count(5);
    server_.set_payload_max_length(1 << 20);
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Answer a{404, "<error/>"};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back({req.target, req.path, req.get_header_value("Accept"), req.get_header_value("User-Agent"),
                         clock_()});
        const auto found = answers_.find(req.path);
        if (found != answers_.end()) a = found->second(req);
      }
      res.status = a.status;
      res.set_content(a.body, "application/xml; charset=UTF-8");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 2000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~FakeMusicBrainz() {
    server_.stop();
    thread_.join();
  }
  FakeMusicBrainz(const FakeMusicBrainz&) = delete;
  FakeMusicBrainz& operator=(const FakeMusicBrainz&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(const std::string& path, int status, const std::string& body) {
    answer(path, [status, body](const httplib::Request&) { return Answer{status, body}; });
  }
  void answer(const std::string& path, std::function<Answer(const httplib::Request&)> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[path] = std::move(handler);
  }
  std::vector<Seen> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::function<int64_t()> clock_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;  // guards the two members below
  std::map<std::string, std::function<Answer(const httplib::Request&)>> answers_;
  std::vector<Seen> seen_;
};

// A hand-advanced clock for the MusicBrainz gate: sleeping moves it on at once.
struct FakeClock {
  std::atomic<int64_t> ns{1'000'000'000'000};
  std::atomic<int64_t> sleptMs{0};
  int64_t now() const { return ns.load(); }
  void advance_ms(int64_t ms) { ns += ms * 1'000'000; }
  enrich::GateClock gate() {
    return {[this] { return now(); }, [this](int64_t ms) {
              sleptMs += ms;
              advance_ms(ms);
            }};
  }
};

// A test with the fake service as the MusicBrainz base, the gate on a hand-advanced clock
// and an empty store; at the end it waits for the jobs and empties the library.
class FakeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    enrich::reset_enrich_store_for_tests();
    enrich::reset_musicbrainz_gate_for_tests();
    enrich::set_gate_clock_for_tests(clock_.gate());
    ASSERT_TRUE(enrich::set_musicbrainz_base(fake_.base_url()));
  }
  void TearDown() override {
    enrich_testing::wait_until_idle();
    library::reset_library_for_tests();
    enrich::reset_enrich_store_for_tests();
    enrich::reset_musicbrainz_gate_for_tests();
  }

  FakeClock clock_;
  FakeMusicBrainz fake_{[this] { return clock_.now(); }};
};

// ---- ws/2 answers ----

struct Credit {
  std::string name;        // the credited name ("" leaves the element out)
  std::string artistName;  // the artist's own name
  std::string joinphrase;
};

struct Track {
  std::string title;
  int lengthMs = 0;
  std::vector<std::string> composers;  // through a work of the recording
  bool lengthOnRecording = false;      // the length only on the recording
  bool titleOnRecording = false;       // the title only on the recording
};

struct Medium {
  std::string position;  // "" leaves it out
  std::vector<Track> tracks;
};

struct Release {
  std::string id;
  std::string title = "Album";
  std::vector<Credit> credits = {{"", "Artist", ""}};
  std::string date, country, label, barcode, firstReleaseDate;
  std::vector<Medium> media;
  int score = -1;  // a search result's score; -1 leaves it out
};

inline std::string credit_xml(const std::vector<Credit>& credits) {
  std::string x = "<artist-credit>";
  for (const Credit& c : credits) {
    x += "<name-credit" + (c.joinphrase.empty() ? std::string() : " joinphrase=\"" + xml_escape(c.joinphrase) + "\"") + ">";
    if (!c.name.empty()) x += "<name>" + xml_escape(c.name) + "</name>";
    x += "<artist id=\"a\"><name>" + xml_escape(c.artistName) + "</name><sort-name>x</sort-name></artist></name-credit>";
  }
  return x + "</artist-credit>";
}

inline std::string release_xml(const Release& r) {
  std::string x = "<release id=\"" + r.id + "\"" + (r.score >= 0 ? " ns2:score=\"" + std::to_string(r.score) + "\"" : "") +
                  "><title>" + xml_escape(r.title) + "</title><status>Official</status>" + credit_xml(r.credits);
  if (!r.date.empty()) x += "<date>" + r.date + "</date>";
  if (!r.country.empty()) x += "<country>" + r.country + "</country>";
  if (!r.barcode.empty()) x += "<barcode>" + r.barcode + "</barcode>";
  if (!r.firstReleaseDate.empty())
    x += "<release-group id=\"g\" type=\"Album\"><title>x</title><first-release-date>" + r.firstReleaseDate +
         "</first-release-date></release-group>";
  if (!r.label.empty())
    x += "<label-info-list count=\"1\"><label-info><catalog-number>C1</catalog-number><label id=\"l\"><name>" +
         xml_escape(r.label) + "</name></label></label-info></label-info-list>";
  size_t total = 0;
  for (const Medium& m : r.media) total += m.tracks.size();
  x += "<medium-list count=\"" + std::to_string(r.media.size()) + "\">";
  for (const Medium& m : r.media) {
    x += "<medium>";
    if (!m.position.empty()) x += "<position>" + m.position + "</position>";
    x += "<format>CD</format><track-list count=\"" + std::to_string(m.tracks.size()) + "\" offset=\"0\">";
    for (size_t i = 0; i < m.tracks.size(); ++i) {
      const Track& t = m.tracks[i];
      const std::string length = "<length>" + std::to_string(t.lengthMs) + "</length>";
      const std::string title = "<title>" + xml_escape(t.title) + "</title>";
      x += "<track id=\"t" + std::to_string(i) + "\"><position>" + std::to_string(i + 1) + "</position><number>" +
           std::to_string(i + 1) + "</number>" + (t.titleOnRecording ? "" : title) +
           (t.lengthOnRecording ? "" : length) + "<recording id=\"r\">" + title + length;
      if (!t.composers.empty()) {
        x += "<relation-list target-type=\"work\"><relation type=\"performance\"><work id=\"w\"><title>W</title>"
             "<relation-list target-type=\"artist\">";
        for (const std::string& c : t.composers)
          x += "<relation type=\"composer\"><artist id=\"c\"><name>" + xml_escape(c) + "</name></artist></relation>";
        x += "<relation type=\"lyricist\"><artist id=\"l\"><name>Lyricist</name></artist></relation>"
             "</relation-list></work></relation></relation-list>";
      }
      x += "</recording></track>";
    }
    x += "</track-list></medium>";
  }
  x += "<track-count>" + std::to_string(total) + "</track-count></medium-list></release>";
  return x;
}

inline std::string metadata(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata xmlns=\"http://musicbrainz.org/ns/mmd-2.0#\" "
         "xmlns:ns2=\"http://musicbrainz.org/ns/ext#-2.0\">" +
         inner + "</metadata>";
}

// The answer of a disc id lookup by TOC.
inline std::string discid_answer(const std::vector<Release>& releases) {
  std::string list = "<release-list count=\"" + std::to_string(releases.size()) + "\">";
  for (const Release& r : releases) list += release_xml(r);
  return metadata("<disc id=\"-\"><sectors>1</sectors>" + list + "</release-list></disc>");
}

// The answer of a release search.
inline std::string search_answer(const std::vector<Release>& releases) {
  std::string list = "<release-list count=\"" + std::to_string(releases.size()) + "\" offset=\"0\">";
  for (const Release& r : releases) list += release_xml(r);
  return metadata(list + "</release-list>");
}

// An MBID made from a number.
inline std::string mbid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n);
  return text;
}

}  // namespace mbtest
