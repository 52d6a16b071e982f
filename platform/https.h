// HTTPS requests for the update client, standing in for WinHTTP: https addresses only
// (also for every redirect), certificates verified against the system bundle plus the
// extra CA file (ORVEL_EXTRA_CA_FILE), fixed time-outs for name resolution, connect,
// send and receive. Backed by libcurl. Any thread; each call has its own connection.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace platform {

struct HttpsTimeouts {
  int resolve_ms = 10000;
  int connect_ms = 10000;
  int send_ms = 15000;
  int receive_ms = 30000;  // the longest silence while the reply arrives
};

// Receives each piece of the final reply's body with that reply's status; false stops the
// transfer (the request then returns false with the error the callback gave, or
// "transfer stopped").
using HttpsBodySink = std::function<bool(int status, const char* data, size_t n, std::string* error)>;

// Sends verb to url (with body and "Content-Type: application/json" when body is given)
// and streams the reply body of the final response into sink. True when a reply arrived
// and was read to its end; *status holds its code (0 when none arrived). On false *error
// says why: "invalid or non-https URL" for an address that is not https (nothing is
// sent), else the transfer's failure text.
bool https_request(const std::string& url, const std::string& verb, const std::string* body,
                   const HttpsBodySink& sink, int* status, std::string* error,
                   const HttpsTimeouts& timeouts = {});

// True for an "https://" address with a host.
bool is_https_url(const std::string& url);

}  // namespace platform
