// Local-file lookup and its two caches. The cache mutex is taken alone, never during the
// request and never together with the engine host's state lock.
#include "renderer/host/local_file.h"

#include <map>
#include <mutex>

#include "common/http_client.h"
#include "common/log.h"
#include "common/net.h"
#include "common/text.h"
#include "platform/fs.h"
#include "renderer/host/engine_host.h"

namespace {

constexpr int kLookupTimeoutMs = 250;
constexpr size_t kMaxEntries = 500;

struct Caches {
  std::mutex mutex;  // guards both maps
  std::map<std::string, std::string> forward;  // control point's address -> file address
  std::map<std::string, std::string> reverse;  // file address -> control point's address
};

// Never destroyed: request threads may still look up while the process ends.
Caches& caches() {
  static Caches* c = new Caches;
  return *c;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Empty when the answer names an existing file, else the reason it cannot be used.
std::string judge_answer(const HttpReply& reply, std::string* body) {
  if (!reply.ok) {
    std::string reason = "no answer from the server";
    if (!reply.error.empty()) reason += " (" + reply.error + ")";
    return reason;
  }
  if (reply.status != 200) return "the server answered " + std::to_string(reply.status);
  *body = reply.body;
  while (!body->empty() && (body->back() == '\r' || body->back() == '\n' ||
                            body->back() == ' ' || body->back() == '\t'))
    body->pop_back();
  std::optional<std::string> path;
  if (body->size() >= 8 && body->compare(0, 8, "file:///") == 0 && !has_control_character(*body))
    path = file_url_to_path(*body);
  if (!path) return "the server's answer is not a file:/// address";
  if (!platform::path_exists(*path) || platform::is_folder(*path))
    return "the file is not there: " + *body;
  return {};
}

}  // namespace

bool media_id_of(std::string_view path, std::string* id) {
  if (path.size() < 25 || path.substr(0, 7) != "/media/" || path[23] != '.') return false;
  for (size_t i = 7; i < 23; ++i)
    if (!is_hex(path[i])) return false;
  for (size_t i = 24; i < path.size(); ++i)
    if (!is_ascii_alnum(path[i])) return false;
  if (id) *id = std::string(path.substr(7, 16));
  return true;
}

std::string local_file_for(const std::string& address) {
  // A control byte would reach the log line, and the address is the cache key.
  if (address.compare(0, 7, "http://") != 0 || has_control_character(address)) return {};
  std::string host, path;
  int port = 0;
  if (!parse_http_url(address, host, port, path)) return {};
  std::string id;
  if (!media_id_of(path, &id) || !is_local_host(host)) return {};
  Caches& c = caches();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    const auto hit = c.forward.find(address);
    if (hit != c.forward.end()) return hit->second;
  }

  const HttpReply reply =
      http_request(host, port, "GET", "/media/" + id + "/path", {}, "", kLookupTimeoutMs);
  std::string body;
  const std::string reason = judge_answer(reply, &body);
  if (!reason.empty()) {
    if (logging_on())
      log_line(LOG_WARN, "engine",
               "local file for " + address + " not found - " + reason + "; playing over HTTP");
    return {};
  }
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.forward.size() >= kMaxEntries) {
      c.forward.clear();
      c.reverse.clear();
    }
    c.forward[address] = body;
    c.reverse[body] = address;
  }
  if (logging_on()) log_line(LOG_INFO, "engine", "local file for " + address + ": " + body);
  return body;
}

std::string control_point_url_of(const std::string& text) {
  if (text.size() <= 8 || text.compare(0, 8, "file:///") != 0) return text;
  EngineTrack current, next;
  engine_track_slots(&current, &next);
  if (!current.engineUri.empty() && current.engineUri == text) return current.uri;
  if (!next.engineUri.empty() && next.engineUri == text) return next.uri;
  Caches& c = caches();
  std::lock_guard<std::mutex> lock(c.mutex);
  const auto hit = c.reverse.find(text);
  return hit != c.reverse.end() ? hit->second : text;
}

void local_file_clear_caches() {
  Caches& c = caches();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.forward.clear();
  c.reverse.clear();
}
