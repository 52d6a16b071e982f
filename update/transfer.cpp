// The update client's network side (see transfer.h).
#include "update/transfer.h"

#include <cerrno>
#include <cstdio>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/https.h"

namespace {

// The target file of a download, written through stdio and deleted on failure.
struct TargetFile {
  std::FILE* f = nullptr;
  // May be called again: f is null afterwards, so the destructor does nothing after an explicit
  // close. Deleting the file is left to download_verified.
  void close() {
    if (f) std::fclose(f);
    f = nullptr;
  }
  ~TargetFile() { close(); }
};

}  // namespace

std::string hex_lower(const uint8_t* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

HttpsReply https_post_json(const std::string& url, const std::string& body) {
  HttpsReply reply;
  std::string sink_error;
  // The status is not looked at, so the body of an error reply is kept too; rest_post needs it for
  // the site's "message".
  const auto sink = [&reply](int, const char* data, size_t n, std::string* error) {
    // Tested before the append, so the body never passes the limit; exactly 2097152 bytes are
    // still accepted.
    if (reply.body.size() + n > kMaxReplyBytes) {
      *error = "reply too large";
      return false;
    }
    reply.body.append(data, n);
    return true;
  };
  platform::https_request(url, "POST", &body, sink, &reply.status, &reply.error);
  return reply;
}

JsonValue rest_post(const UpdateClientIdentity& identity, const std::string& endpoint,
                    const std::string& body, std::string* error) {
  const HttpsReply reply = https_post_json(identity.site + "/wp-json/orvelaudio/v1/" + endpoint, body);
  if (!reply.error.empty()) {
    *error = reply.error;
    return {};
  }
  JsonValue v;
  if (json_parse(reply.body, &v) && v.kind == JsonValue::kObject) {
    // Anything but 200 is a failed check unless the site explains itself in "message".
    if (reply.status != 200 && json_string(v, "message").empty())
      *error = "Orvel Audio website: HTTP " + std::to_string(reply.status);
    return v;
  }
  *error = "unexpected reply from the Orvel Audio website (HTTP " + std::to_string(reply.status) + ")";
  return {};
}

StartupReply startup_check(const UpdateClientIdentity& identity) {
  StartupReply out;
  const std::string body = "{\"product\":" + json_string_literal(identity.product) +
                           ",\"version\":" + json_string_literal(identity.version) + "}";
  const JsonValue reply = rest_post(identity, "startup", body, &out.error);
  if (reply.kind != JsonValue::kObject) return out;
  const std::string envelope = json_string(reply, "manifest_file");
  std::string payload;
  // Parsed only after verify_envelope accepts it; otherwise the manifest stays as constructed
  // while ok can still become true, so callers have to judge the manifest separately.
  if (!envelope.empty() && verify_envelope(identity.manifest_key, envelope, &payload))
    parse_update_manifest(payload, &out.manifest);
  out.ok = out.error.empty();
  return out;
}

bool download_verified(const std::string& url, const std::string& path, uint64_t size,
                       const std::string& sha256, std::string* error) {
  TargetFile file;
  platform::Sha256 hash;
  uint64_t total = 0;
  std::string why;
  // Creation waits for the first body bytes of a 200 reply, so an error reply makes no file.
  auto create = [&]() {
    file.f = std::fopen(path.c_str(), "wb");
    if (!file.f) why = "CreateFile failed (error " + std::to_string(platform::win_error_from_errno(errno)) + ")";
    return file.f != nullptr;
  };
  const auto sink = [&](int status, const char* data, size_t n, std::string* e) {
    if (status != 200) {
      *e = "download: HTTP " + std::to_string(status);
      return false;
    }
    if (!file.f && !create()) {
      *e = why;
      return false;
    }
    // The size is checked before the write: an oversized transfer stops at once.
    total += n;
    // With size 100, pieces of 60 and 41 bytes give 101: the second is refused and never reaches
    // the file.
    if (total > size) {
      *e = "download larger than the manifest says";
      return false;
    }
    if (std::fwrite(data, 1, n, file.f) != n) {
      *e = "WriteFile failed (error " + std::to_string(platform::win_error_from_errno(errno)) + ")";
      return false;
    }
    // Fed with the same bytes just handed to fwrite, so the file need not be read again for the
    // digest.
    hash.update(data, n);
    return true;
  };
  int status = 0;
  bool ok = platform::https_request(url, "GET", nullptr, sink, &status, &why);
  // A reply without a body gives the sink nothing to reject, so the status has to be tested here
  // as well.
  if (ok && status != 200) {
    ok = false;
    why = "download: HTTP " + std::to_string(status);
  }
  if (ok && !file.f) ok = create();  // an empty body
  // stdio may still hold data, and a full disk can show only now; the result of the later fclose
  // is not looked at.
  if (ok && std::fflush(file.f) != 0) {
    ok = false;
    why = "WriteFile failed (error " + std::to_string(platform::win_error_from_errno(errno)) + ")";
  }
  file.close();
  // A transfer that is too long has been stopped in the sink, so a difference here means too few
  // bytes.
  if (ok && total != size) {
    ok = false;
    why = "download size does not match the manifest";
  }
  if (ok) {
    platform::Sha256Digest digest;
    // The comparison is between texts, so the manifest's digest has to be in lower case to match.
    if (!hash.finish(&digest) || hex_lower(digest.data(), digest.size()) != sha256) {
      ok = false;
      why = "download SHA-256 does not match the manifest";
    }
  }
  if (!ok) {
    // Nothing unproven stays behind, also not a file an earlier attempt left.
    platform::delete_file(path);
    *error = why;
  }
  return ok;
}
