// The update client's network side: the start-up check that fetches the signed manifest
// from the maker's site, and the download of an installer proven against the manifest's
// size and SHA-256. HTTPS only, through platform/https. Any thread; no shared state.
#pragma once

#include <cstdint>
#include <string>

#include "update/json.h"
#include "update/manifest.h"

struct HttpsReply {
  int status = 0;     // 0 when no reply arrived
  std::string body;   // at most 2 MiB
  std::string error;  // empty on success
};

struct StartupReply {
  bool ok = false;
  std::string error;
  UpdateManifest manifest;  // invalid when the reply carried none or it failed its check
};

inline constexpr size_t kMaxReplyBytes = 2097152;

StartupReply startup_check(const UpdateClientIdentity& identity);
// Posts body to <site>/wp-json/orvelaudio/v1/<endpoint>; the reply object (its kind is
// null when none) with *error set as the site's answer demands.
JsonValue rest_post(const UpdateClientIdentity& identity, const std::string& endpoint,
                    const std::string& body, std::string* error);
HttpsReply https_post_json(const std::string& url, const std::string& body);
// Downloads url into path, checking the size before each write and the SHA-256 at the end;
// on any failure the file at path is gone and *error says why.
bool download_verified(const std::string& url, const std::string& path, uint64_t size,
                       const std::string& sha256, std::string* error);
// Two lower-case hexadecimal digits per byte.
std::string hex_lower(const uint8_t* bytes, size_t n);
