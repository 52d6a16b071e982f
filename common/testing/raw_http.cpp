// Raw HTTP clients of the tests (see raw_http.h).
#include "common/testing/raw_http.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"

namespace fixtures {

namespace {

// The body length a whole answer in text needs, or -1 while its head is incomplete.
int64_t answer_length(const std::string& text) {
  // The status line has a fixed layout: "HTTP/1.1 " takes nine characters, so head[9] is the first
  // digit of the status. The head is cut after its last header's line break, which lets a search
  // for a name between line breaks find any header line.
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return -1;
  const std::string head = text.substr(0, end + 2);
  // A 1xx, 204 or 304 answer has no body, so it is whole at the blank line whatever length its
  // headers give.
  if (head.size() > 9 && (head[9] == '1' || head.compare(9, 3, "204") == 0 || head.compare(9, 3, "304") == 0)) {
    return static_cast<int64_t>(end + 4);
  }
  for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
    const size_t at = head.find(name);
    // The result counts the head as well as the body, so it compares directly with the bytes
    // received. Both search strings are 18 characters long, hence the offset. With "HTTP/1.1 200
    // OK" and "Content-Length: 5" as the whole head, end is 34 and the result is 34 + 4 + 5 = 43.
    if (at != std::string::npos) return static_cast<int64_t>(end + 4 + std::strtoull(head.c_str() + at + 18, nullptr, 10));
  }
  return INT64_MAX;  // read to the close
}

}  // namespace

RawConnection::RawConnection(uint32_t to, int port, uint32_t from) : s_(platform::tcp_socket()) {
  // Port 0 leaves the choice of the local port to the system. When the bind fails, connected_
  // stays false and no connection is tried from another address.
  if (from != 0 && platform::socket_bind(s_, {from, 0}) != 0) return;
  connected_ = platform::socket_connect(s_, {to, static_cast<uint16_t>(port)}) == 0;
}

RawConnection::~RawConnection() { platform::socket_close(s_); }

bool RawConnection::send(const std::string& bytes) {
  size_t sent = 0;
  // One send may take only part of the bytes, so the loop goes on from the first unsent one.
  while (sent < bytes.size()) {
    const long n = platform::socket_send(s_, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string RawConnection::read_answer(int timeout_ms) {
  std::string got;
  // The deadline covers the whole answer, not each read, so a peer that sends byte by byte cannot
  // extend it.
  const uint64_t end = platform::monotonic_ms() + static_cast<uint64_t>(timeout_ms);
  for (;;) {
    const int64_t need = answer_length(got);
    if (need >= 0 && static_cast<int64_t>(got.size()) >= need) break;
    const uint64_t now = platform::monotonic_ms();
    // The check against end comes first because the times are unsigned: past the deadline, end -
    // now would wrap to a huge value. Leaving here keeps closed_ as it was and returns what has
    // arrived so far.
    if (now >= end || platform::socket_wait(s_, platform::kWaitReadable, static_cast<int>(end - now)) <= 0) break;
    char buf[16384];
    const long n = platform::socket_recv(s_, buf, sizeof buf);
    if (n <= 0) {
      // A receive error counts as a close too. Bytes that came before it are still returned.
      closed_ = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

RawAnswer raw_exchange(uint32_t to, int port, const std::string& request, int timeout_ms, uint32_t from) {
  RawConnection c(to, port, from);
  RawAnswer answer;
  if (!c.connected() || !c.send(request)) return answer;
  const std::string text = c.read_answer(timeout_ms);
  const size_t end = text.find("\r\n\r\n");
  // Twelve characters reach to the end of the status code, as in "HTTP/1.1 200", so the read from
  // offset 9 stays inside the text. A body cut short by the timeout still gives a status.
  if (end == std::string::npos || text.size() < 12) return answer;
  answer.status = std::atoi(text.c_str() + 9);
  answer.head = text.substr(0, end + 2);
  answer.body = text.substr(end + 4);
  return answer;
}

std::vector<std::string> late_probes(std::vector<std::unique_ptr<RawConnection>>& held, const std::string& trickle,
                                     const std::vector<std::string>& probes, uint32_t to, int port, int rounds,
                                     int limit_ms, uint32_t from) {
  std::vector<std::string> late;
  for (int round = 0; round < rounds; ++round) {
    if (!trickle.empty()) {
      for (auto& c : held) c->send(trickle);  // fails once the server gave it up
    }
    for (const std::string& request : probes) {
      const uint64_t start = platform::monotonic_ms();
      // The exchange may run 10 seconds past the limit, so a slow answer is reported with its real
      // status and time. With limit_ms 2000, an answer after 3500 ms gives a line with its status;
      // one that sends nothing for 12000 ms gives status 0.
      const RawAnswer a = raw_exchange(to, port, request, limit_ms + 10000, from);
      const uint64_t took = platform::monotonic_ms() - start;
      if (a.status == 0 || a.status >= 500 || took > static_cast<uint64_t>(limit_ms)) {
        late.push_back("round " + std::to_string(round) + ": " + request.substr(0, request.find('\r')) + " -> " +
                       std::to_string(a.status) + " after " + std::to_string(took) + " ms");
      }
    }
    platform::sleep_ms(200);
  }
  return late;
}

HugeBodies send_huge_setup_bodies(const std::string& path, uint32_t to, int port, uint32_t from, int pid) {
  const std::string chunk(size_t{1} << 20, 'f');
  constexpr int kSenders = 8;
  // The vector has its full size before the threads start and each thread writes only its own
  // element, so the answers need no lock.
  std::vector<std::string> answers(kSenders);
  std::atomic<int> running{kSenders};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    // The index is captured by value because the loop changes it. The rest is captured by
    // reference, which holds because all threads are joined before the function returns.
    senders.emplace_back([&, i] {
      const std::string host = i % 2 ? platform::format_ipv4(to) : "rebind.example";
      RawConnection c(to, port, from);
      if (c.send("POST " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                 "\r\nX-Setup: 1\r\nContent-Type: text/plain\r\nContent-Length: 104857600\r\n\r\nx=")) {
        // A failed send ends the loop but not the exchange: the server may have answered and
        // stopped reading before the whole body was out, and that answer is still read below.
        for (int n = 0; n < 100 && c.send(chunk); ++n) {
        }
        answers[i] = c.read_answer(3000);
      }
      --running;
    });
  }
  HugeBodies out;
  // The first sample replaces the initial 0, so the result is -1 when no sample could be read.
  out.peak_kib = resident_kib(pid);
  while (running > 0) {
    out.peak_kib = std::max(out.peak_kib, resident_kib(pid));
    platform::sleep_ms(20);
  }
  for (auto& t : senders) t.join();
  out.peak_kib = std::max(out.peak_kib, resident_kib(pid));
  for (const std::string& a : answers) {
    // rfind with position 0 matches only at the start, so it tests for a prefix.
    if (!a.empty() && a.rfind("HTTP/1.1 403", 0) != 0 && a.rfind("HTTP/1.1 413", 0) != 0) out.not_refused.push_back(a);
  }
  return out;
}

bool add_test_lan_address(const std::string& cidr) {
  platform::SpawnOptions o;
  o.program = "/bin/sh";
  // The add may fail, for instance when the address is already there. The shell's exit code is
  // that of grep, the last command, so only the address's presence on lan0 decides.
  o.args = {"-c", "ip addr add " + cidr + " dev lan0 2>/dev/null; ip -4 addr show dev lan0 | grep -q 'inet " + cidr + "'"};
  platform::Process p;
  if (platform::process_spawn(o, &p) != platform::kProcessOk) return false;
  const bool done = platform::process_wait(p, 10000) == platform::kProcessOk && p.exit_code == 0;
  platform::process_close(p);
  return done;
}

int64_t resident_kib(int pid) {
  const std::string status = platform::read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
  const size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return -1;
  // strtoll skips the blanks after the six characters of "VmRSS:" and stops before the unit.
  return std::strtoll(status.c_str() + at + 6, nullptr, 10);
}

}  // namespace fixtures
