// Console control events over a blocked signal mask and sigwaitinfo on one thread.
#include "platform/signals.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform {

namespace {

std::atomic<ConsoleHandler> console_handler{nullptr};
std::mutex install_mutex;  // guards the two values below
bool signal_thread_started = false;
pthread_t signal_thread;  // read by the forwarder once it is installed

void console_signal_set(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGQUIT);
  sigaddset(set, SIGHUP);
  sigaddset(set, SIGTERM);
}

int signal_of_event(uint32_t event) {
  switch (event) {
    case kConsoleCtrlC:
      return SIGINT;
    case kConsoleBreak:
      return SIGQUIT;
    case kConsoleClose:
      return SIGHUP;
    case kConsoleShutdown:
      return SIGTERM;
    default:
      return -1;
  }
}

// The default action of an unhandled event, on this thread alone.
void die_by_default(int sig) {
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);  // not reached unless the default action is to carry on
}

// A thread started before the mask was set may still take a console signal: hand it
// to the signal thread, which has it blocked and collects it with sigwaitinfo.
void forward_to_signal_thread(int sig) {
  const int saved = errno;
  pthread_kill(signal_thread, sig);
  errno = saved;
}

void signal_loop(std::mutex* ready_mutex, std::condition_variable* ready, bool* running) {
  sigset_t set;
  console_signal_set(&set);
  {
    std::lock_guard<std::mutex> lock(*ready_mutex);
    signal_thread = pthread_self();
    *running = true;
  }
  ready->notify_all();
  for (;;) {
    siginfo_t info;
    const int sig = sigwaitinfo(&set, &info);
    if (sig < 0) {
      if (errno == EINTR) continue;
      return;
    }
    const int event = console_event_of_signal(sig);
    const ConsoleHandler handler = console_handler.load();
    if (event < 0) continue;
    if (!handler || !handler(static_cast<uint32_t>(event))) die_by_default(sig);
  }
}

}  // namespace

int console_event_of_signal(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return kConsoleCtrlC;
    case SIGQUIT:
      return kConsoleBreak;
    case SIGHUP:
      return kConsoleClose;
    case SIGTERM:
      return kConsoleShutdown;
    default:
      return -1;
  }
}

int console_handler_install(ConsoleHandler handler) {
  std::lock_guard<std::mutex> lock(install_mutex);
  sigset_t set;
  console_signal_set(&set);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  console_handler.store(handler);
  if (signal_thread_started) return 0;
  std::mutex ready_mutex;
  std::condition_variable ready;
  bool running = false;
  try {
    std::thread(signal_loop, &ready_mutex, &ready, &running).detach();
  } catch (...) {
    return -1;
  }
  {
    std::unique_lock<std::mutex> lock(ready_mutex);
    ready.wait(lock, [&] { return running; });
  }
  struct sigaction forward = {};
  forward.sa_handler = forward_to_signal_thread;
  forward.sa_flags = SA_RESTART;
  sigfillset(&forward.sa_mask);
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaction(sig, &forward, nullptr);
  signal_thread_started = true;
  return 0;
}

int console_raise(uint32_t event) {
  const int sig = signal_of_event(event);
  if (sig < 0) return -1;
  return kill(getpid(), sig) == 0 ? 0 : -1;
}

int console_send(int pid, uint32_t event) {
  const int sig = signal_of_event(event);
  if (sig < 0 || pid <= 0) return -1;
  return kill(pid, sig) == 0 ? 0 : -1;
}

}  // namespace platform
