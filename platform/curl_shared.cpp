// The libcurl start and trust store shared by https.cpp and web_get.cpp.
#include "platform/curl_shared.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <mutex>

#include "platform/tls.h"

namespace platform {

namespace {

std::once_flag curl_once;

// Adds the extra CA file to the trust store the library loaded from the system bundle.
CURLcode add_extra_roots(CURL*, void* ssl_ctx, void*) {
  const char* extra = std::getenv(kExtraCaFileVariable);
  if (extra && *extra) SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(ssl_ctx), extra, nullptr);
  return CURLE_OK;
}

}  // namespace

void curl_start_once() {
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void curl_use_extra_roots(void* curl) {
  curl_easy_setopt(static_cast<CURL*>(curl), CURLOPT_SSL_CTX_FUNCTION, add_extra_roots);
}

}  // namespace platform
