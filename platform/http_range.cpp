// Ranged GETs over libcurl (see http_range.h).
#include "platform/http_range.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

namespace platform {

namespace {

// Runs one blocking ranged GET per call: http_get_range sets up a fresh easy handle, and during
// the transfer on_piece copies each arriving piece into the caller's buffer, counting it in a
// RangeTransfer on the stack. This flag is the only variable the calls share; it has libcurl's
// global setup run once, before the first handle is created.
std::once_flag curl_once;

struct RangeTransfer {
  CURL* curl;
  const HttpRangeRequest* request;
  uint8_t* dst;
  uint64_t got = 0;
};

size_t on_piece(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<RangeTransfer*>(user);
  const size_t n = size * count;
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code != 206) return 0;  // only the range itself is wanted
  // Written as a subtraction, which cannot wrap because got never exceeds length: with length 100
  // and got 90, a piece of 11 is refused before it can overrun dst. Returning 0 makes libcurl
  // abort the transfer.
  if (n > t->request->length - t->got) return 0;
  if (t->request->keep_going && !t->request->keep_going()) return 0;
  std::memcpy(t->dst + t->got, data, n);
  t->got += n;
  return n;
}

}  // namespace

bool http_get_range(const HttpRangeRequest& request, uint8_t* dst, int* status) {
  *status = 0;
  if (request.length == 0) return false;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  RangeTransfer t{curl, &request, dst};
  // Both ends are inclusive: offset 100 and length 50 ask for "100-149".
  const std::string range = std::to_string(request.offset) + "-" +
                            std::to_string(request.offset + request.length - 1);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, request.verify_tls ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, request.verify_tls ? 2L : 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);  // resolve + connect
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);        // silent for the receive time-out
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 5L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 65536L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_piece);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  const CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  *status = static_cast<int>(code);
  curl_easy_cleanup(curl);
  // A 206 can still bring fewer bytes than asked, for instance when the file ends inside the
  // range, so the count decides too.
  return rc == CURLE_OK && code == 206 && t.got == request.length;
}

}  // namespace platform
