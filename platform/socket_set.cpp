// Readiness set over epoll with an eventfd for wake-ups.
#include "platform/socket_set.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// Reports which sockets have input, by keys the caller chose, from one epoll set that also holds
// an eventfd. A socket is armed for a single report, so once wait has returned its key it must be
// armed again; wake ends a blocked wait early. The all-ones key marks the eventfd and must not be
// given to a socket.
constexpr uint64_t kWakeKey = ~uint64_t{0};


}  // namespace

SocketSet::SocketSet() {
  set_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (set_ < 0 || wake_ < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (::epoll_ctl(set_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
    ::close(wake_);
    wake_ = -1;
  }
}

SocketSet::~SocketSet() {
  if (wake_ >= 0) ::close(wake_);
  if (set_ >= 0) ::close(set_);
}

int SocketSet::arm(Socket s, uint64_t key) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = key;
  // MOD re-arms a socket already in the set, even after its report was spent; ENOENT means it is
  // new and needs ADD.
  if (::epoll_ctl(set_, EPOLL_CTL_MOD, s, &ev) == 0) return 0;
  if (errno == ENOENT && ::epoll_ctl(set_, EPOLL_CTL_ADD, s, &ev) == 0) return 0;
  return -1;
}

int SocketSet::remove(Socket s) {
  epoll_event ev{};
  if (::epoll_ctl(set_, EPOLL_CTL_DEL, s, &ev) == 0 || errno == ENOENT) return 0;
  return -1;
}

int SocketSet::wait(uint64_t* keys, size_t capacity, int timeout_ms) {
  if (capacity == 0) return 0;
  epoll_event events[128];
  const int room = capacity < 128 ? static_cast<int>(capacity) : 128;
  int n;
  do {
    n = ::epoll_wait(set_, events, room, timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  int count = 0;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == kWakeKey) {
      uint64_t drained = 0;
      // The eventfd stays readable until emptied, and a count left in it would end the next wait
      // at once. A wait ended by wake alone returns 0, like a time-out.
      while (::read(wake_, &drained, sizeof drained) > 0) {
      }
      continue;
    }
    keys[count++] = events[i].data.u64;
  }
  return count;
}

void SocketSet::wake() {
  const uint64_t one = 1;
  while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace platform
