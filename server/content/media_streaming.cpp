// Track, cover and local-path routes of the media server.
#include "server/content/media_streaming.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <vector>

#include "common/http_range.h"
#include "common/log.h"
#include "common/net.h"
#include "common/text_unicode.h"
#include "platform/file_read.h"
#include "platform/system.h"
#include "server/content/didl.h"
#include "server/content/media_types.h"
#include "server/content/object_ids.h"
#include "server/content/stream_count.h"
#include "server/host/server_log.h"
#include "server/library/readers.h"
#include "server/library/scan.h"

namespace {

// Serves tracks, covers and local file addresses over HTTP. The track and cover handlers resolve
// the route's id in a library snapshot, set their headers and hand a path to stream_file, which
// opens the file, settles the ranges and registers a content provider. The library calls that
// provider after the handler has returned, so the handle, buffer and counters live in an OpenFile
// shared by the callbacks; the releaser writes the closing log line. An embedded cover is a window
// inside the track's own file, and its offset is added at each read. The local-path handler
// streams nothing and answers only callers on this PC.
constexpr size_t kReadBuffer = 262144;

// One opened file being served to one request; the provider and the releaser handed to
// the library share it, and the last of them to go closes it.
struct OpenFile {
  platform::FileHandle file = platform::kInvalidFile;
  std::vector<char> buffer;
  uint64_t sent = 0;   // counted only when there is a label
  uint64_t total = 0;  // bytes the response is to carry
  bool readFailed = false;
  bool headOnly = false;
  std::string label;
  int lineLevel = LOG_DEBUG;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // Set together with note_stream_start, so that the destructor reports an end exactly for those
  // streams whose start was reported.
  bool counted = false;

  OpenFile() = default;
  // A copy would close the same handle twice and report the end of a counted stream twice.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    platform::file_close(file);
    if (counted) note_stream_end();
  }
};

// Sends at most one buffer per call; the library calls again with a higher offset until the length
// is reached. 600000 bytes go out as 262144, 262144 and 75712.
bool read_open_file_chunk(OpenFile& f, uint64_t window_offset, uint64_t offset, uint64_t length,
                          httplib::DataSink& sink) {
  // Allocated at the first read, so a HEAD request or a refused range never pays for the buffer.
  if (f.buffer.empty()) f.buffer.resize(kReadBuffer);
  const size_t want = static_cast<size_t>(std::min<uint64_t>(length, kReadBuffer));
  uint32_t error = 0;
  const long long got = platform::file_read_at(f.file, window_offset + offset, f.buffer.data(), want, &error);
  // Reading 0 bytes counts as a failure too: the response length has already been promised, so a
  // file that became shorter meanwhile can only end the transfer.
  if (got <= 0) {
    f.readFailed = true;
    return false;
  }
  if (!sink.write(f.buffer.data(), static_cast<size_t>(got))) return false;
  if (!f.label.empty()) f.sent += static_cast<uint64_t>(got);
  return true;
}

// The multipart body of several ranges: the parts' heads and the file's bytes in turn.
bool read_byte_ranges_chunk(OpenFile& f, const httpserver::ByteRangesBody& body, uint64_t window_offset,
                            uint64_t offset, uint64_t length, httplib::DataSink& sink) {
  // The position in the multipart body where the current piece begins. With a first head of 100
  // bytes and a part of 1000, offset 350 passes the head, lands 250 bytes into the part, reads the
  // file at part.first + 250 and may send up to 750 bytes. Each call sends from one piece only,
  // and the next call finds its place anew.
  uint64_t at = 0;
  for (const httpserver::ByteRangePart& part : body.parts) {
    if (offset < at + part.head.size()) {
      const uint64_t n = std::min<uint64_t>(length, at + part.head.size() - offset);
      return sink.write(part.head.data() + (offset - at), static_cast<size_t>(n));
    }
    at += part.head.size();
    if (offset < at + part.length) {
      return read_open_file_chunk(f, window_offset + part.first, offset - at,
                                  std::min<uint64_t>(length, at + part.length - offset), sink);
    }
    at += part.length;
  }
  // Behind the last part only the closing tail is left; an offset beyond that ends the transfer.
  if (offset - at >= body.tail.size()) return false;
  const uint64_t n = std::min<uint64_t>(length, body.tail.size() - (offset - at));
  return sink.write(body.tail.data() + (offset - at), static_cast<size_t>(n));
}

// Random, so that the separator is very unlikely to occur in the file's own bytes. The text takes
// 33 characters and a terminator, which fits the buffer.
std::string random_boundary() {
  char text[40];
  std::snprintf(text, sizeof text, "orvel-byteranges-%08x%08x", platform::system_random_u32(),
                platform::system_random_u32());
  return text;
}

void finish_open_file(OpenFile& f, bool success) {
  // An empty label means no closing line; stream_file clears the label to silence the object.
  if (f.label.empty() || !logging_on() || (f.lineLevel <= LOG_DEBUG && !log_debug_on())) return;
  std::string line = f.label;
  if (f.headOnly) {
    line += ": headers only (HEAD)";
  } else {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - f.started);
    line += ": sent " + group_thousands(f.sent) + " of " + group_thousands(f.total) + " bytes in " +
            std::to_string(ms.count()) + " ms, ";
    // The library reports only success or not; readFailed tells a failed read from a client that
    // went away.
    line += success        ? "complete"
            : f.readFailed ? "ended early: the file could not be read"
                           : "ended early: the client closed the connection";
  }
  log_line(f.lineLevel, "http", line);
}

// The snapshot and the entry named by the route's id; entry null when the id does not
// read or names nothing.
struct Named {
  // Keeps the snapshot alive while entry points into it. It stays null when the id could not be
  // read, which handle_media_path tells apart from an id that names nothing.
  std::shared_ptr<const library::Index> index;
  const library::Entry* entry = nullptr;
};

Named named_entry(const httplib::Request& request) {
  Named n;
  // Element 0 is the whole match, so the id in element 1 needs at least two.
  if (request.matches.size() < 2) return n;
  const std::optional<uint64_t> id = parse_hex_id(request.matches[1].str());
  if (!id) return n;
  n.index = library::library_snapshot();
  n.entry = n.index->entry_by_id(*id);
  return n;
}

std::string content_type_of_image(const std::string& extension) {
  return std::string(library::image_mime_of_extension(extension));
}

}  // namespace

std::string group_thousands(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, itself included, are a multiple of three:
    // 1234567 gets one with 6 left and one with 3 left, giving 1,234,567.
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// A window_length of 0 means the whole file; otherwise only that stretch is served, as if it were
// a file of its own. The status is 404 when the file cannot be opened or the window does not fit
// in it.
void stream_file(const httplib::Request& request, httplib::Response& response, const std::string& path,
                 const std::string& content_type, std::string label, int line_level,
                 uint64_t window_offset, uint64_t window_length, bool count_stream) {
  auto f = std::make_shared<OpenFile>();
  f->headOnly = request.method == "HEAD";
  f->label = std::move(label);
  f->lineLevel = line_level;
  uint32_t error = 0;
  uint64_t size = 0;
  f->file = platform::file_open_read(path, false, &error);
  if (f->file == platform::kInvalidFile || !platform::file_size(f->file, &size, &error)) {
    if (logging_on()) {
      log_line(LOG_WARN, "http", "could not open " + path + " (error " + std::to_string(error) + ")");
    }
    response.status = 404;
    return;
  }
  // Counted only once the file is open; from here every return path ends the count through the
  // destructor.
  if (count_stream) {
    f->counted = true;
    note_stream_start();
  }
  if (window_length != 0) {
    // Compares by subtraction because offset plus length could overflow. With a size of 1000, an
    // offset of 900 and a length of 200, only 100 bytes remain and the request gets 404.
    if (window_offset > size || size - window_offset < window_length) {
      response.status = 404;
      return;
    }
    // From here size is that of the window, so the client's ranges count from the start of the
    // picture, not of the file.
    size = window_length;
  }
  response.set_header("Accept-Ranges", "bytes");
  const int64_t total = httpserver::clamp_ranges(request, size);
  if (total < 0) {
    httpserver::refuse_range(response, static_cast<size_t>(size));
    f->label.clear();  // nothing was served
    return;
  }
  f->total = static_cast<uint64_t>(total);
  // An empty file gets no provider and so no releaser, which is why the closing line is written
  // here directly.
  if (size == 0) {
    response.status = 200;
    response.set_content("", content_type);
    finish_open_file(*f, true);
    f->label.clear();
    return;
  }
  // The multipart body is laid out here, so its length, content type and status 206 are set here
  // as well. The provider's offsets then count within that body, not within the file.
  if (request.ranges.size() > 1) {
    auto body = std::make_shared<const httpserver::ByteRangesBody>(
        httpserver::byte_ranges_body(request, size, content_type, random_boundary()));
    response.status = 206;
    response.set_content_provider(
        static_cast<size_t>(body->length), body->content_type,
        [f, body, window_offset](size_t offset, size_t length, httplib::DataSink& sink) {
          return read_byte_ranges_chunk(*f, *body, window_offset, offset, length, sink);
        },
        [f](bool success) { finish_open_file(*f, success); });
    return;
  }
  // Announces the full size even for a single range; the library picks the slice and passes
  // matching offsets, so bytes=500-999 arrives as offset 500 and length 500.
  response.set_content_provider(
      static_cast<size_t>(size), content_type,
      [f, window_offset](size_t offset, size_t length, httplib::DataSink& sink) {
        return read_open_file_chunk(*f, window_offset, offset, length, sink);
      },
      [f](bool success) { finish_open_file(*f, success); });
}

static void set_media_headers(httplib::Response& response, uint32_t format) {
  response.set_header("transferMode.dlna.org", "Streaming");
  response.set_header("contentFeatures.dlna.org", dlna_content_features(format));
}

static void set_cover_headers(httplib::Response& response) {
  response.set_header("transferMode.dlna.org", "Interactive");
  response.set_header("Cache-Control", "max-age=86400");
}

void add_media_headers_to_refusal(const httplib::Request& request, httplib::Response& response) {
  // Refusals from stream_file already carry the headers, since the handlers set them before
  // streaming; this adds them to a 416 that came about without a handler.
  if (response.status != 416 || response.has_header("transferMode.dlna.org")) return;
  // These two patterns repeat those in configure_media_server and must change together with them.
  static const std::regex media(R"(/media/([0-9a-fA-F]{16})\.\w+)");
  static const std::regex art(R"(/art/([0-9a-fA-F]{16})\.\w+)");
  std::smatch m;
  if (std::regex_match(request.path, m, art)) {
    set_cover_headers(response);
  } else if (std::regex_match(request.path, m, media)) {
    const std::optional<uint64_t> id = parse_hex_id(m[1].str());
    const auto index = library::library_snapshot();
    const library::Entry* e = id ? index->entry_by_id(*id) : nullptr;
    if (e != nullptr && !e->isFolder) set_media_headers(response, e->format);
  }
}

void handle_media(const httplib::Request& request, httplib::Response& response) {
  const Named n = named_entry(request);
  if (n.entry == nullptr || n.entry->isFolder) {
    response.status = 404;
    return;
  }
  const library::Entry& e = *n.entry;
  std::string label;
  if (logging_on() && log_info_on()) {
    std::string line = request.method + " " + e.name + "." + e.extension;
    if (request.has_header("Range")) line += " " + request.get_header_value("Range");
    line += " from " + request.remote_addr + " (" + request.get_header_value("User-Agent") + ")";
    // With debug logging the request text becomes the label and appears once at the end with the
    // byte count; otherwise it is logged at once. Either way the request is not logged twice.
    if (log_debug_on()) label = std::move(line);
    else log_line(LOG_INFO, "http", line);
  }
  // Set before streaming, so that a refused range carries them too.
  set_media_headers(response, e.format);
  stream_file(request, response, wide_to_path(e.path), audio_mime_type(e.format), std::move(label), LOG_DEBUG,
              0, 0, true);
}

void handle_art(const httplib::Request& request, httplib::Response& response) {
  const Named n = named_entry(request);
  if (n.entry == nullptr) {
    response.status = 404;
    return;
  }
  const library::Entry& e = *n.entry;
  set_cover_headers(response);
  const bool debug = logging_on() && log_debug_on();
  if (!e.isFolder) {
    // A length of 0 has to stop here: stream_file would take it as the whole file and send the
    // audio under an image type.
    if (e.tags.pictureLength == 0) {
      response.status = 404;
      return;
    }
    const std::string path = wide_to_path(e.path);
    stream_file(request, response, path, content_type_of_image(e.tags.pictureType),
                debug ? "embedded cover of " + path + " for " + request.remote_addr : std::string(), LOG_DEBUG,
                e.tags.pictureOffset, e.tags.pictureLength, false);
    return;
  }
  // A folder's cover is a file of its own, so it is served whole, without a window.
  if (e.coverPath.empty()) {
    response.status = 404;
    return;
  }
  const std::string path = wide_to_path(e.coverPath);
  stream_file(request, response, path, content_type_of_image(e.coverType),
              debug ? "cover " + path + " for " + request.remote_addr : std::string(), LOG_DEBUG, 0, 0, false);
}

void handle_media_path(const httplib::Request& request, httplib::Response& response) {
  const bool info = logging_on() && log_info_on();
  // Checked before the id is looked up, so a caller on another machine gets 403 whether or not the
  // track exists.
  if (!is_local_peer(request.remote_addr, request.local_addr)) {
    if (info) log_line(LOG_INFO, "http", "local path request from " + request.remote_addr + " refused (not this PC)");
    response.status = 403;
    return;
  }
  const Named n = named_entry(request);
  if (n.index == nullptr) {
    response.status = 404;
    return;
  }
  if (n.entry == nullptr || n.entry->isFolder) {
    if (info) {
      log_line(LOG_INFO, "http",
               "local path request from " + request.remote_addr + ": no track " + request.matches[1].str());
    }
    response.status = 404;
    return;
  }
  if (info) {
    log_line(LOG_INFO, "http",
             "local path of " + n.entry->name + "." + n.entry->extension + " given to " + request.remote_addr);
  }
  // The same form of address that didl_entry writes for a local caller.
  response.set_content(track_location(n.entry->path), "text/plain; charset=utf-8");
}
