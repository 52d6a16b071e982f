// HTTPS requests over libcurl (see https.h).
#include "platform/https.h"

#include <curl/curl.h>

#include "platform/curl_shared.h"

namespace platform {

namespace {

// Sends one blocking HTTPS request per call and streams the reply to the caller's sink without
// storing the body. https_request checks the address, configures a new easy handle and runs it;
// during that run on_body passes each piece to the sink and notes a refusal in Transfer. The note
// is read afterwards to tell a stop by the sink from a failure of the transfer itself.
struct Transfer {
  CURL* curl;
  const HttpsBodySink* sink;
  std::string sink_error;
  bool stopped = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  // Pieces of a 404 or 500 reply come here too, so the sink has to look at the status before it
  // uses the data.
  if (!(*t->sink)(static_cast<int>(code), data, n, &t->sink_error)) {
    t->stopped = true;
    return 0;  // ends the transfer
  }
  return n;
}

}  // namespace

bool is_https_url(const std::string& url) {
  if (url.compare(0, 8, "https://") != 0) return false;
  const size_t host_end = url.find_first_of("/?#", 8);
  const std::string authority = url.substr(8, host_end == std::string::npos ? std::string::npos : host_end - 8);
  return !authority.empty() && authority[0] != ':' && authority.find_first_of(" \r\n\t") == std::string::npos;
}

bool https_request(const std::string& url, const std::string& verb, const std::string* body,
                   const HttpsBodySink& sink, int* status, std::string* error,
                   const HttpsTimeouts& timeouts) {
  *status = 0;
  error->clear();
  if (!is_https_url(url)) {
    *error = "invalid or non-https URL";
    return false;
  }
  curl_start_once();
  CURL* curl = curl_easy_init();
  if (!curl) {
    *error = "the HTTPS client could not be started";
    return false;
  }
  Transfer t{curl, &sink};
  curl_slist* headers = nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");  // never down to http
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_use_extra_roots(curl);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "OrvelDravik-Update/1");
  // libcurl has one limit covering name resolution and connect, so the two are added: the defaults
  // give 20000 ms.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.resolve_ms + timeouts.connect_ms));
  // A reply that stays silent longer than the receive time-out ends the transfer.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Whole seconds, rounded up: 1500 ms becomes 2. Rounding down would turn 500 ms into 0, which
  // switches the limit off.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>((timeouts.receive_ms + 999) / 1000));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // no proxy from the environment
  if (body) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying, so the body must stay unchanged until the
    // transfer ends. The explicit size lets it contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
  const CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  *status = static_cast<int>(code);
  // An HTTP error status is still CURLE_OK here, so a 404 read to its end returns true and the
  // caller judges by *status.
  bool ok = rc == CURLE_OK;
  if (!ok) {
    if (t.stopped) {
      *error = t.sink_error.empty() ? "transfer stopped" : t.sink_error;
    } else if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_TOO_MANY_REDIRECTS) {
      *error = "redirect refused (" + std::string(curl_easy_strerror(rc)) + ")";
    } else {
      *error = std::string("HTTPS request failed (") + curl_easy_strerror(rc) + ")";
    }
  }
  // The handle refers to this list during the transfer, so it is freed only afterwards; a null
  // list is fine.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return ok;
}

}  // namespace platform
