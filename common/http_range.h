// Range checks for bodies served with cpp-httplib, which serves the ranges of a content
// provider unchecked. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace httpserver {

// True when every byte range the request asks for lies inside a body of size bytes (or it
// asks for none). The library serves ranges of a content provider unchecked.
bool ranges_within(const httplib::Request& request, size_t size);
// Drops the request's ranges: the library would otherwise slice whatever the handler
// answers (and call a whole 200 answer a part of itself). Every route whose answer is not
// a file served by range calls this before answering.
void serve_whole(const httplib::Request& request);
// Status 416 with "Content-Range: bytes */size" and no body.
void refuse_range(httplib::Response& response, size_t size);

// Rewrites the request's ranges into ones a body of size bytes holds, so the library can
// serve them as they stand: an end past the body, or absent, becomes the last byte; a
// suffix becomes the explicit range of its last bytes (all of them when it is longer than
// the body). Returns the bytes the ranges cover in all (size without ranges), or -1, the
// ranges left as they were, when one cannot be served: it starts at or beyond the end,
// ends before it starts, or is a suffix of 0 bytes. A body of 0 bytes drops the ranges
// (it is answered whole). The library hands handlers a const view of its own request
// object and reads the ranges from it again when it writes the body, so they are changed
// in place.
int64_t clamp_ranges(const httplib::Request& request, uint64_t size);

// The multipart/byteranges body of an answer to several ranges, for bodies the server
// writes from a provider (the library's own puts the wrong total in each part's
// Content-Range there): each part's head and the body bytes it carries, then the closing
// line. Ranges as clamp_ranges leaves them; they are then dropped from the request, so the
// library writes the body as it stands (the caller sets status 206).
struct ByteRangePart {
  std::string head;  // boundary line and the part's headers, ending in the empty line
  uint64_t first = 0;
  uint64_t length = 0;
};
struct ByteRangesBody {
  std::string content_type;  // "multipart/byteranges; boundary=..."
  std::vector<ByteRangePart> parts;
  std::string tail;          // CRLF after the last part, then the closing boundary line
  uint64_t length = 0;       // of the whole body
};
ByteRangesBody byte_ranges_body(const httplib::Request& request, uint64_t size, const std::string& content_type,
                                const std::string& boundary);

}  // namespace httpserver
