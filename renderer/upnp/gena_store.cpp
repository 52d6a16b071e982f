// The subscription file "Halvex.subscriptions" beside the ini file: written at a service
// stop, read at the next start, so control points keep their SIDs across the restart.
// One line per subscription: SID, callback, service, style, expiry, SEQ, user agent,
// separated by TABs.
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/log.h"
#include "common/settings_file.h"
#include "common/text.h"
#include "platform/fs.h"
#include "common/config/config.h"
#include "renderer/upnp/gena.h"

namespace {

std::mutex path_mutex;     // guards the path below
std::string* remembered_path = nullptr;  // set by the load; never freed

// A field's number (0 without digits); the sequence number saturates at 32 bits.
int64_t read_i64(std::string_view text) {
  size_t pos = 0;
  int64_t value = 0;
  read_decimal(text, &pos, &value);
  return value;
}

uint32_t read_u32(std::string_view text) {
  size_t pos = 0;
  uint64_t value = 0;
  read_digits(text, &pos, &value);
  return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
}

struct HostSummary {
  std::string user_agent;  // the first non-empty one, in file order
  size_t count = 0;
};

}  // namespace

std::string subscriptions_file_path(const Config& config) {
  return sibling_path(config.iniPath, "Halvex.subscriptions");
}

std::string subscription_file_text(const SubscriptionTable& table, int64_t now) {
  std::string text;
  for (const auto& [sid, sub] : table) {
    if (sub.expiry <= now) continue;
    std::string agent = sub.user_agent;
    for (char& c : agent) {
      if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    }
    text += sid + "\t" + sub.callback_url + "\t" + sub.service + "\t" +
            (sub.standard_eventing ? "1" : "0") + "\t" + std::to_string(sub.expiry) + "\t" +
            std::to_string(sub.seq) + "\t" + agent + "\r\n";
  }
  return text;
}

void load_subscriptions(const Config& config) {
  const std::string path = subscriptions_file_path(config);
  {
    std::lock_guard<std::mutex> lock(path_mutex);
    if (!remembered_path) remembered_path = new std::string;
    *remembered_path = path;
  }
  // A save cut short by kill -9 leaves its temporary file beside the list.
  platform::remove_stale_replace_files(path);
  const std::optional<std::string> data = platform::read_file(path);
  if (!data) return;

  const int64_t now = gena_now();
  size_t kept = 0;
  std::map<std::string, HostSummary> hosts;
  {
    std::lock_guard<std::mutex> lock(subscription_mutex());
    SubscriptionTable& table = subscription_table();
    std::string_view rest = *data;
    while (!rest.empty()) {
      const size_t lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

      std::string_view fields[7];
      bool complete = true;
      for (int i = 0; i < 6; ++i) {
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos) {
          complete = false;
          break;
        }
        fields[i] = line.substr(0, tab);
        line.remove_prefix(tab + 1);
      }
      if (!complete) continue;
      fields[6] = line;

      Subscription sub;
      sub.callback_url = std::string(fields[1]);
      sub.service = std::string(fields[2]);
      sub.standard_eventing = fields[3] == "1";
      sub.expiry = read_i64(fields[4]);
      sub.seq = read_u32(fields[5]);
      sub.user_agent = std::string(fields[6]);
      if (sub.expiry <= now || fields[0].empty() || sub.callback_url.empty()) continue;
      const std::string sid(fields[0]);
      // The cap holds for restored subscriptions too.
      if (table.size() >= kMaxSubscriptions && table.find(sid) == table.end()) continue;
      HostSummary& host = hosts[callback_host(sub.callback_url)];
      if (host.user_agent.empty()) host.user_agent = sub.user_agent;
      ++host.count;
      table[sid] = std::move(sub);
      ++kept;
    }
  }
  if (kept == 0 || !logging_on()) return;
  std::string list;
  for (const auto& [host, summary] : hosts) {
    if (!list.empty()) list += ", ";
    list += host + " \"" + summary.user_agent + "\" (" + std::to_string(summary.count) + ")";
  }
  log_line(LOG_INFO, "gena",
           std::to_string(kept) + " subscription(s) kept from before the restart: " + list);
}

void save_subscriptions() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(path_mutex);
    if (!remembered_path) return;
    path = *remembered_path;
  }
  std::string text;
  {
    std::lock_guard<std::mutex> lock(subscription_mutex());
    text = subscription_file_text(subscription_table(), gena_now());
  }
  // Replaced whole, so a stop cut short cannot leave half a file behind.
  platform::write_file_replace(path, text, platform::ReplaceMode::kWriteThrough);
}
