// Thread priorities as per-thread nice values (setpriority on the thread id).
#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

static int nice_of(ThreadPriority priority) {
  switch (priority) {
    case ThreadPriority::kLowest: return 19;
    case ThreadPriority::kBelowNormal: return 10;
    default: return 0;
  }
}

bool set_current_thread_priority(ThreadPriority priority) {
  const id_t tid = static_cast<id_t>(gettid());
  return setpriority(PRIO_PROCESS, tid, nice_of(priority)) == 0;
}

int current_thread_nice() {
  errno = 0;
  const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  return errno == 0 ? value : 0;
}

// The I/O priority interface has no C library wrapper.
constexpr int kIoprioWhoProcess = 1;  // with a thread id: that thread alone
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassIdle = 3;

bool set_current_thread_background() {
  const bool cpu = set_current_thread_priority(ThreadPriority::kLowest);
  const long io = ::syscall(SYS_ioprio_set, kIoprioWhoProcess, static_cast<int>(gettid()),
                            kIoprioClassIdle << kIoprioClassShift);
  return cpu && io == 0;
}

bool current_thread_io_idle() {
  const long value = ::syscall(SYS_ioprio_get, kIoprioWhoProcess, static_cast<int>(gettid()));
  return value >= 0 && (value >> kIoprioClassShift) == kIoprioClassIdle;
}

}  // namespace platform
