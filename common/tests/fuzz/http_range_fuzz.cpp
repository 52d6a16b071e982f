// Range headers from any bytes, parsed by the HTTP library as a request on a stream in
// memory, then checked and clamped by common/http_range for a body whose size the input
// names: clamped ranges lie inside the body and add up to the total, a multipart body's
// length is the sum of its pieces, and an answer served whole carries no Content-Range.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <httplib.h>

#include "common/http_range.h"
#include "common/testing/fuzz_seeds.h"

namespace {

class MemoryStream : public httplib::Stream {
 public:
  explicit MemoryStream(std::string input) : input_(std::move(input)) {}
  bool is_readable() const override { return at_ < input_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, input_.size() - at_);
    input_.copy(ptr, n, at_);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    output.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 1;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 2;
  }
  socket_t socket() const override { return 0; }
  std::string output;

 private:
  std::string input_;
  size_t at_ = 0;
};

class Server : public httplib::Server {
 public:
  Server() {
    Get("/f", [this](const httplib::Request& req, httplib::Response& res) { file(req, res); });
    Get("/w", [](const httplib::Request& req, httplib::Response& res) {
      httpserver::serve_whole(req);
      res.status = 200;
      res.set_content("whole", "text/plain");
    });
  }
  std::string run(const std::string& request) {
    MemoryStream stream(request);
    bool closed = false;
    process_request(stream, true, closed, nullptr);
    return stream.output;
  }
  uint64_t size = 0;

 private:
  void file(const httplib::Request& req, httplib::Response& res) {
    const bool within = httpserver::ranges_within(req, size);
    const size_t asked = req.ranges.size();
    // The library reads a bare "-" as (-1, -1): the whole body to ranges_within, which
    // lets the library serve it, a range clamp_ranges cannot serve (the files answer 416).
    bool bare = false;
    for (const auto& r : req.ranges) bare = bare || (r.first == -1 && r.second == -1);
    const int64_t total = httpserver::clamp_ranges(req, size);
    if (within && !bare && total < 0 && size > 0) __builtin_trap();
    if (total < 0) {
      httpserver::refuse_range(res, size);
      return;
    }
    if (size > 0 && req.ranges.size() != asked) __builtin_trap();
    int64_t sum = 0;
    for (const auto& r : req.ranges) {
      if (r.first < 0 || r.first > r.second || static_cast<uint64_t>(r.second) >= size) __builtin_trap();
      sum += r.second - r.first + 1;
    }
    if (!req.ranges.empty() && sum != total) __builtin_trap();
    if (req.ranges.size() > 1) {
      const httpserver::ByteRangesBody body = httpserver::byte_ranges_body(req, size, "audio/flac", "b");
      uint64_t length = body.tail.size();
      for (const auto& part : body.parts) {
        if (part.first + part.length > size) __builtin_trap();
        length += part.head.size() + part.length;
      }
      if (length != body.length || !req.ranges.empty()) __builtin_trap();
    }
    res.set_content_provider(static_cast<size_t>(size), "application/octet-stream",
                             [](size_t, size_t length, httplib::DataSink& sink) {
                               const std::string zeros(std::min<size_t>(length, 4096), '\0');
                               return sink.write(zeros.data(), zeros.size());
                             });
  }
};

}  // namespace

// Input: two bytes of body size, then the Range header's value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static Server server;
  server.size = static_cast<uint64_t>(data[0]) << 8 | data[1];
  std::string range(reinterpret_cast<const char*>(data) + 2, size - 2);
  for (char& c : range) {
    if (c == '\r' || c == '\n') c = ' ';  // one header line
  }
  server.run("GET /f HTTP/1.1\r\nHost: h\r\nRange: " + range + "\r\n\r\n");
  const std::string whole = server.run("GET /w HTTP/1.1\r\nHost: h\r\nRange: " + range + "\r\n\r\n");
  if (whole.rfind("HTTP/1.1 200", 0) == 0 && whole.find("Content-Range") != std::string::npos) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixtures::write_fuzz_seeds({std::string("\x01\x00", 2) + "bytes=0-1", std::string("\x00\x10", 2) + "bytes=-5,3-",
                              std::string("\x00\x00", 2) + "bytes=0-0", std::string("\x02\x00", 2) + "bytes=1-2,4-9,100-"});
  return 0;
}
