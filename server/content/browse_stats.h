// Per-client counts of ContentDirectory Browse and Search requests, and one INFO line per
// burst once the client has been quiet for 30 s ("sync from" above 100 requests,
// "browsing from" otherwise). Kept only while INFO lines are written. One mutex, held
// briefly; any worker thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/system.h"

enum ClientRequestKind : int { kBrowseRequest = 0, kSearchRequest = 1 };

// Counts one request of the client (its address text) before the action runs; first
// writes the summaries of the clients that have gone quiet.
void count_client_request(const std::string& client, ClientRequestKind kind);
// At DEBUG level, adds the size of an answer to the client's open burst (none: nothing).
void add_client_bytes(const std::string& client, uint64_t bytes);
// Writes the summaries of the clients that have gone quiet (for the log view).
void flush_client_stats();

// "hh:mm:ss".
std::string clock_text(const platform::LocalTime& t);

// The clocks the statistics read; tests install their own (nullptr: the system's). The
// quiet time is 30 s times the test wait scale.
class StatsClock {
 public:
  virtual ~StatsClock() = default;
  virtual uint64_t steady_ns() = 0;
  virtual platform::LocalTime wall() = 0;
};
void set_stats_clock(StatsClock* clock);
