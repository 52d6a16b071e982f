// The MusicBrainz client and the background job queue. Jobs (lookups, release fetches)
// run one at a time, in queueing order, on one worker thread in background mode that
// exists only while there is work. musicbrainz_get is the only way the server talks to
// MusicBrainz: it waits while any media file is streamed (the streaming count of
// server/content/stream_count.h), keeps 2 s between the starts of
// two requests, and after a 503 sends nothing for 10 minutes. It runs only on the worker
// (its callers are jobs), so at most one request is in flight. The queue mutex and the
// gate mutex are never held together; enrich_mutex may be held while the queue mutex is
// taken, never the other way round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/xml.h"
#include "server/enrich/web_fetch.h"

namespace enrich {

using BackgroundJob = std::function<void()>;

// Appends the job and makes sure a worker runs. False when no worker could be started:
// the job is dropped, the queue is left ready for the next job, the caller reports it.
bool enqueue_background_job(BackgroundJob job);
// The number of jobs waiting (not the one running) and whether a worker runs; the
// caller may hold enrich_mutex.
void background_queue_state(size_t* waiting, bool* running);

inline constexpr int kMusicBrainzTimeoutMs = 20000;
inline constexpr size_t kMusicBrainzCap = 8388608;  // 8 MiB
inline constexpr const char* kDefaultMusicBrainzBase = "https://musicbrainz.org";

// The service's base address: https, or http for a test service. False (base unchanged)
// for anything else.
bool set_musicbrainz_base(const std::string& base);
std::string musicbrainz_base();
// Tests point the lookups at a service of their own through the environment only, as they
// do the update site: ORVEL_MUSICBRAINZ_SITE, when set and not empty, becomes the base.
// False when it is set but not an http or https address (the base is then unchanged).
bool use_musicbrainz_site_from_environment();

// One request; blocking, jobs only. Statuses outside 200..299 are failures; 0 comes with
// an error text.
WebReply musicbrainz_get(const std::string& url);

// The request addresses the enrichment sends.
std::string toc_lookup_url(const std::string& toc);
std::string release_search_url(const std::string& query);
// Empty when the id is not an MBID.
std::string release_fetch_url(const std::string& releaseId);
// 8-4-4-4-12 hexadecimal digits with hyphens.
bool is_mbid(const std::string& id);

// The term in double quotes, with a backslash before every double quote and backslash.
std::string quote_search_term(const std::string& text);
// The order of two elements by the whole number of their "position" child.
bool position_less(const XmlNode& a, const XmlNode& b);
// Leading white space skipped, an optional sign, the digits up to the first other
// character; 0 when there are none.
int64_t whole_number(const std::string& text);

// Tests: the gate's clock (nanoseconds) and sleep (milliseconds); empty members use the
// steady clock and real sleeps. The reset forgets the back-off and the request clock.
struct GateClock {
  std::function<int64_t()> nowNs;
  std::function<void(int64_t ms)> sleepMs;
};
void set_gate_clock_for_tests(GateClock clock);
void reset_musicbrainz_gate_for_tests();
void fail_next_worker_start_for_tests();

}  // namespace enrich
