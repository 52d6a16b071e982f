// A set of sockets that one thread waits on until they turn readable (epoll here, an I/O
// completion port's role on Windows). A socket is armed for one report: once wait() has
// named it, it stays quiet until it is armed again, so the thread that takes it over owns
// it alone. arm, remove and wake may be called from any thread, wait from one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/net.h"

namespace platform {

class SocketSet {
 public:
  SocketSet();
  ~SocketSet();
  SocketSet(const SocketSet&) = delete;
  SocketSet& operator=(const SocketSet&) = delete;

  // False when the set could not be made (every call then fails).
  bool valid() const { return set_ >= 0 && wake_ >= 0; }

  // Watches s for one report of readable data or a hang-up, with key as its name.
  // 0, or -1.
  int arm(Socket s, uint64_t key);
  // Stops watching s; call it before s is closed while it may still be armed. 0 or -1.
  int remove(Socket s);
  // Waits up to timeout_ms (negative: for ever) and writes the keys of ready sockets into
  // keys. Returns their count, 0 on time-out or after wake(), -1 on error.
  int wait(uint64_t* keys, size_t capacity, int timeout_ms);
  // Makes the wait under way return (or the next one, when none is).
  void wake();

 private:
  int set_ = -1;
  int wake_ = -1;
};

}  // namespace platform
