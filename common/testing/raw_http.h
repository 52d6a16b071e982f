// Raw HTTP clients for the tests that play hostile peers: a connection from a chosen
// address of this PC (a second host of the test LAN, 127.0.0.2 on loopback) that sends
// whatever it is given and reads when asked, one whole exchange with any head, a second
// address on the test LAN, and the resident memory of a process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/net.h"

namespace fixtures {

class RawConnection {
 public:
  // Connects to to:port from the address from (0: the one the system picks).
  RawConnection(uint32_t to, int port, uint32_t from = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // False when not everything could be sent.
  bool send(const std::string& bytes);
  // What arrives within timeout_ms, until the peer closes (closed() then) or a whole
  // answer with a Content-Length body (or none: a 1xx, 204 or 304 head) is in.
  std::string read_answer(int timeout_ms);
  bool closed() const { return closed_; }

 private:
  platform::Socket s_;
  bool connected_ = false;
  bool closed_ = false;
};

struct RawAnswer {
  int status = 0;    // 0: no whole head came back
  std::string head;  // status line and headers
  std::string body;
};
// Sends request on a fresh connection and reads one answer (at most timeout_ms).
RawAnswer raw_exchange(uint32_t to, int port, const std::string& request, int timeout_ms = 10000,
                       uint32_t from = 0);

// Probes a server while held connections stay open: in each of `rounds` rounds (about
// 200 ms apart) every held connection is sent `trickle` (when not empty), then each probe
// request goes on a fresh connection from `from`. Returns a line for each probe that was
// not answered with a status below 500 within limit_ms; none when all were.
std::vector<std::string> late_probes(std::vector<std::unique_ptr<RawConnection>>& held, const std::string& trickle,
                                     const std::vector<std::string>& probes, uint32_t to, int port, int rounds,
                                     int limit_ms, uint32_t from = 0);

// Eight POSTs of 100 MiB bodies to a setup route at to:port, sent at once from `from`,
// each on a connection of its own: half with a Host that names this PC (the body is too
// large), half with a rebinding name, while the resident memory of process pid is
// sampled. The highest sample, and the answers that were not refusals (403 or 413, or
// nothing when the server's close overtook the answer).
struct HugeBodies {
  int64_t peak_kib = 0;
  std::vector<std::string> not_refused;
};
HugeBodies send_huge_setup_bodies(const std::string& path, uint32_t to, int port, uint32_t from, int pid);

// Adds an address (e.g. "10.77.0.3/24") to the test LAN's lan0; true when it is there.
bool add_test_lan_address(const std::string& cidr);

// VmRSS of the process in KiB, -1 when it cannot be read.
int64_t resident_kib(int pid);

}  // namespace fixtures
