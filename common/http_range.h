// Range checks for bodies served with cpp-httplib, which serves the ranges of a content
// provider unchecked. Any thread.
#pragma once

#include <cstddef>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace httpserver {

// True when every byte range the request asks for lies inside a body of size bytes (or it
// asks for none). The library serves ranges of a content provider unchecked.
bool ranges_within(const httplib::Request& request, size_t size);
// Status 416 with "Content-Range: bytes */size" and no body.
void refuse_range(httplib::Response& response, size_t size);

}  // namespace httpserver
