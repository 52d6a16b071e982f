// Child processes over fork/exec, pidfd and waitpid.
#include "platform/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/cpu.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace platform {

namespace {

struct SpawnRequest {
  const SpawnOptions* options;
  Process result;
  int err = 0;  // errno of the failure, 0 on success
  bool done = false;
};

// The spawner: a PR_SET_PDEATHSIG child is killed when the *thread* that forked it ends,
// so every fork happens on this one thread, which lives as long as the process.
// Allocated once and never freed, so it outlives static destruction at exit.
struct Spawner {
  std::mutex mutex;  // guards the three members below
  std::condition_variable cv;
  std::deque<SpawnRequest*> queue;
  bool started = false;
};

Spawner& spawner() {
  static Spawner* s = new Spawner;
  return *s;
}

// Direct system calls: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_kill(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

uint64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void close_from(int first, int last) {
  if (first > last) return;
  if (close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) return;
  struct rlimit rl;
  int limit = 1024;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    limit = static_cast<int>(rl.rlim_cur < 1048576 ? rl.rlim_cur : 1048576);
  }
  if (last > limit - 1) last = limit - 1;
  for (int fd = first; fd <= last; ++fd) close(fd);
}

// Child side between fork and exec: async-signal-safe calls only.
[[noreturn]] void child_exec(const SpawnOptions& o, char* const* argv, char* const* envp,
                             int parent_pid, int null_fd, int err_fd, const cpu_set_t* cpus,
                             size_t cpus_size) {
  if (o.die_with_parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the line above took effect.
    if (getppid() != parent_pid) _exit(127);
  }
  if (o.own_process_group) setpgid(0, 0);
  if (cpus) sched_setaffinity(0, cpus_size, cpus);
  if (o.nice != 0) setpriority(PRIO_PROCESS, 0, o.nice);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // Lift the sources (and the error pipe) above 2 first, so that mapping one never
  // overwrites another when this process runs with a standard handle closed.
  if (err_fd < 3) err_fd = fcntl(err_fd, F_DUPFD_CLOEXEC, 3);
  const int sources[3] = {o.stdin_fd, o.stdout_fd, o.stderr_fd};
  int lifted[3];
  bool ok = true;
  for (int i = 0; i < 3 && ok; ++i) {
    lifted[i] = fcntl(sources[i] >= 0 ? sources[i] : null_fd, F_DUPFD, 3);
    ok = lifted[i] >= 0;
  }
  for (int i = 0; i < 3 && ok; ++i) ok = dup2(lifted[i], i) >= 0;
  if (ok && !o.cwd.empty()) ok = chdir(o.cwd.c_str()) == 0;
  if (ok) {
    close_from(3, err_fd - 1);
    close_from(err_fd + 1, 0x7fffffff);
    execve(o.program.c_str(), argv, envp);
  }
  const int e = errno;
  ssize_t ignored = write(err_fd, &e, sizeof e);
  (void)ignored;
  _exit(127);
}

// The mark of the descendants of group_dies_with_parent children: the environment entry
// "<family_name>=<family>". The name is made once, before the watcher is forked, so the
// watcher knows it too. Spawner thread only, except reads after that.
constexpr size_t kFamilyNameBytes = 32;
char family_name[kFamilyNameBytes] = "";
int last_family = 0;

const char* family_mark_name() {
  if (family_name[0] != '\0') return family_name;
  unsigned char r[8] = {};
  if (!system_random_bytes(r, sizeof r)) {
    const uint64_t v = (static_cast<uint64_t>(getpid()) << 32) ^ now_ms();
    for (size_t i = 0; i < sizeof r; ++i) r[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "ORVEL_FAMILY_";
  for (const unsigned char b : r) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  std::memcpy(family_name, name.c_str(), name.size() + 1);
  return family_name;
}

// Whether the environment the process started its program with holds an entry that
// begins with the given bytes (pass "NAME=" for any value, "NAME=value" and its zero byte
// for one). System calls only: the watcher runs this after a fork.
bool environ_holds(int pid, const char* entry, size_t entry_len) {
  char path[48] = "/proc/";
  char digits[16];
  int n = 0;
  for (int v = pid; v > 0 && n < 15; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  size_t at = 6;
  while (n > 0) path[at++] = digits[--n];
  for (const char* tail = "/environ"; *tail != '\0'; ++tail) path[at++] = *tail;
  path[at] = '\0';
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  bool entry_start = true, matching = false, found = false;
  size_t matched = 0;
  while (!found) {
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got && !found; ++i) {
      if (entry_start) {
        matching = true;
        matched = 0;
        entry_start = false;
      }
      if (matching) {
        if (buf[i] == entry[matched]) {
          found = ++matched == entry_len;
        } else {
          matching = false;
        }
      }
      if (buf[i] == '\0') entry_start = true;
    }
  }
  close(fd);
  return found;
}

// Kills every process (but this one) that carries the entry, pass after pass until a pass
// finds none, so that what one of them forks meanwhile goes too. Through a pidfd checked
// after the environment was read, so a reused pid is never hit. System calls only.
void kill_marked(const char* entry, size_t entry_len) {
  const int self = getpid();
  for (int pass = 0; pass < 100; ++pass) {
    int found = 0;
    const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return;
    alignas(struct dirent64) char dents[8192];
    for (;;) {
      const ssize_t got = getdents64(proc, dents, sizeof dents);
      if (got <= 0) break;
      for (ssize_t off = 0; off < got;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(dents + off);
        off += d->d_reclen;
        int pid = 0;
        const char* c = d->d_name;
        for (; *c >= '0' && *c <= '9' && pid < 100000000; ++c) pid = pid * 10 + (*c - '0');
        if (*c != '\0' || pid <= 0 || pid == self) continue;
        const int pidfd = open_pidfd(pid);
        if (pidfd < 0) continue;
        if (environ_holds(pid, entry, entry_len) && pidfd_kill(pidfd, 0) == 0) {
          pidfd_kill(pidfd, SIGKILL);
          ++found;
        }
        close(pidfd);
      }
    }
    close(proc);
    if (found == 0) return;
    struct timespec pause = {0, 2 * 1000000L};
    nanosleep(&pause, nullptr);
  }
}

// "<family_name>=" (any family of this process), or "<family_name>=<family>" and its
// zero byte (one family), into out; the length.
size_t family_entry(int family, char (&out)[kFamilyNameBytes + 16]) {
  size_t at = 0;
  for (const char* c = family_name; *c != '\0'; ++c) out[at++] = *c;
  out[at++] = '=';
  if (family <= 0) return at;
  char digits[12];
  int n = 0;
  for (int v = family; v > 0 && n < 11; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  while (n > 0) out[at++] = digits[--n];
  out[at++] = '\0';
  return at;
}

// The group watcher (see group_dies_with_parent). This process alone holds the other end
// of its connection (close-on-exec, and closed in every spawned child), so the watcher
// reads the end of it when this process ends. Messages are one int32 each: +group to
// watch it, -group to forget it.
constexpr int kMaxWatchedGroups = 1024;
std::atomic<int> watcher_fd{-1};
bool watcher_tried = false;  // spawner thread only

// The watcher's body, between fork and _exit: system calls only.
[[noreturn]] void watch_groups(int read_fd) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaction(sig, &ignore, nullptr);
  // Nothing of this process stays open here (listening sockets above all).
  close_from(0, read_fd - 1);
  close_from(read_fd + 1, 0x7fffffff);
  int groups[kMaxWatchedGroups];
  int count = 0;
  for (;;) {
    int32_t v = 0;
    const ssize_t n = read(read_fd, &v, sizeof v);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof v)) break;  // this process has ended
    if (v > 0 && count < kMaxWatchedGroups) {
      groups[count++] = v;
    } else if (v < 0) {
      for (int i = 0; i < count; ++i)
        if (groups[i] == -v) groups[i--] = groups[--count];
    }
  }
  for (int i = 0; i < count; ++i) kill(-groups[i], SIGKILL);
  // Descendants that left the groups (setsid) carry the mark.
  if (family_name[0] != '\0') {
    char entry[kFamilyNameBytes + 16];
    kill_marked(entry, family_entry(0, entry));
  }
  _exit(0);
}

// Starts the watcher on first use (spawner thread); its write end, or -1 when it could
// not be started.
int group_watcher() {
  if (watcher_tried) return watcher_fd.load();
  watcher_tried = true;
  // A socket pair rather than a pipe: sends to a watcher that is gone raise no SIGPIPE.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) watch_groups(fds[0]);
  close(fds[0]);
  if (pid < 0) {
    close(fds[1]);
    return -1;
  }
  watcher_fd = fds[1];
  return fds[1];
}

void tell_watcher(int fd, int32_t message) {
  if (fd < 0) return;
  ssize_t n;
  do {
    n = send(fd, &message, sizeof message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
}

// This process's environment with the extra entries applied. Built before the fork: the
// child may only make async-signal-safe calls.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  for (const std::string& entry : extra) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string prefix = entry.substr(0, eq + 1);
    std::erase_if(out, [&](const std::string& v) { return v.compare(0, prefix.size(), prefix) == 0; });
    out.push_back(entry);
  }
  return out;
}

void spawn_now(SpawnRequest& req) {
  const SpawnOptions& o = *req.options;
  std::vector<std::string> strings;
  strings.reserve(o.args.size() + 1);
  strings.push_back(o.program);
  for (const std::string& a : o.args) strings.push_back(a);
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const bool family = o.own_process_group && o.group_dies_with_parent;
  std::vector<std::string> extra = o.env;
  if (family) extra.push_back(std::string(family_mark_name()) + "=" + std::to_string(last_family + 1));
  std::vector<std::string> env_strings = child_environment(extra);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    req.err = errno;
    return;
  }
  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    req.err = errno;
    close(null_fd);
    return;
  }
  // Every processor this process may use, made before the fork (allocation is not safe
  // after it).
  cpu_set_t* cpus = nullptr;
  size_t cpus_size = 0;
  if (const std::vector<int> allowed = o.all_processors ? cpu_allowed_cpus() : std::vector<int>();
      !allowed.empty()) {
    cpus = CPU_ALLOC(allowed.back() + 1);
    cpus_size = CPU_ALLOC_SIZE(allowed.back() + 1);
    if (cpus) {
      CPU_ZERO_S(cpus_size, cpus);
      for (int i : allowed) CPU_SET_S(static_cast<size_t>(i), cpus_size, cpus);
    }
  }
  const int parent_pid = getpid();
  const pid_t pid = fork();
  if (pid == 0)
    child_exec(o, argv.data(), envp.data(), parent_pid, null_fd, err_pipe[1], cpus, cpus_size);
  const int fork_errno = errno;
  if (cpus) CPU_FREE(cpus);
  close(err_pipe[1]);
  close(null_fd);
  if (pid < 0) {
    close(err_pipe[0]);
    req.err = fork_errno;
    return;
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(err_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(err_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    req.err = child_errno != 0 ? child_errno : ENOEXEC;
    return;
  }
  if (family) {
    tell_watcher(group_watcher(), pid);
    req.result.family = ++last_family;
  }
  req.result.pid = pid;
  req.result.pidfd = open_pidfd(pid);
  req.result.reaped = false;
  req.result.exit_code = -1;
}

void spawner_loop() {
  Spawner& s = spawner();
  for (;;) {
    SpawnRequest* req;
    {
      std::unique_lock<std::mutex> lock(s.mutex);
      s.cv.wait(lock, [&] { return !s.queue.empty(); });
      req = s.queue.front();
      s.queue.pop_front();
    }
    spawn_now(*req);
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      req->done = true;
    }
    s.cv.notify_all();
  }
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Collects the status when the child has ended; true when it has.
bool try_reap(Process& p) {
  if (p.reaped) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(p.pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == p.pid) {
    p.reaped = true;
    p.exit_code = exit_code_of(status);
    return true;
  }
  if (r < 0 && errno == ECHILD) {
    // Collected elsewhere; the status is lost but the child is gone.
    p.reaped = true;
    return true;
  }
  return false;
}

}  // namespace

int process_spawn(const SpawnOptions& options, Process* out, uint32_t* win_error) {
  if (!out) return kProcessFailed;
  SpawnRequest req{&options, {}, 0, false};
  Spawner& s = spawner();
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.started) {
      try {
        std::thread(spawner_loop).detach();
      } catch (...) {
        if (win_error) *win_error = win_error_from_errno(EAGAIN);
        return kProcessFailed;
      }
      s.started = true;
    }
    s.queue.push_back(&req);
    s.cv.notify_all();
    s.cv.wait(lock, [&] { return req.done; });
  }
  if (req.err != 0) {
    if (win_error) *win_error = win_error_from_errno(req.err);
    return kProcessFailed;
  }
  *out = req.result;
  return kProcessOk;
}

int process_wait(Process& process, uint32_t timeout_ms) {
  if (process.pid <= 0) return kProcessNoChild;
  if (try_reap(process)) return kProcessOk;
  const uint64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    const uint64_t now = now_ms();
    const int left = now >= deadline ? 0 : static_cast<int>(deadline - now);
    if (process.pidfd >= 0) {
      struct pollfd pfd = {process.pidfd, POLLIN, 0};
      const int r = poll(&pfd, 1, left);
      if (r < 0 && errno != EINTR) return kProcessFailed;
    } else {
      struct timespec ts = {0, (left < 5 ? left : 5) * 1000000L};
      nanosleep(&ts, nullptr);
    }
    if (try_reap(process)) return kProcessOk;
    if (now_ms() >= deadline) return kProcessTimeout;
  }
}

bool process_running(Process& process) {
  if (process.pid <= 0) return false;
  return !try_reap(process);
}

int process_terminate(Process& process) {
  if (process.pid <= 0) return kProcessNoChild;
  if (try_reap(process)) return kProcessOk;
  // An unreaped child keeps its pid, so the signal cannot reach a stranger.
  const int r =
      process.pidfd >= 0 ? pidfd_kill(process.pidfd, SIGKILL) : kill(process.pid, SIGKILL);
  if (r == 0 || errno == ESRCH) return kProcessOk;
  return kProcessFailed;
}

int process_terminate_group(Process& process, uint32_t wait_ms) {
  if (process.pid <= 0) return kProcessNoChild;
  // The group outlives its leader's end until its last member ends: signal it first.
  kill(-process.pid, SIGKILL);
  tell_watcher(watcher_fd.load(), -process.pid);
  process_terminate(process);
  if (process.family > 0) {
    char entry[kFamilyNameBytes + 16];
    kill_marked(entry, family_entry(process.family, entry));
  }
  return process_wait(process, wait_ms);
}

void process_close(Process& process) {
  if (process.pid > 0) try_reap(process);
  if (process.pidfd >= 0) close(process.pidfd);
  process = Process{};
}

uint32_t last_system_error() { return win_error_from_errno(errno); }

int current_process_id() { return getpid(); }

bool process_exists(int pid) {
  if (pid <= 0) return false;
  return kill(pid, 0) == 0 || errno == EPERM;
}

bool wait_for_process_end(int pid, uint32_t timeout_ms) {
  if (pid <= 0) return true;
  const int fd = open_pidfd(pid);
  if (fd < 0) {
    if (errno == ESRCH) return true;
    const uint64_t deadline = now_ms() + timeout_ms;
    while (process_exists(pid)) {
      if (now_ms() >= deadline) return false;
      struct timespec ts = {0, 20 * 1000000L};
      nanosleep(&ts, nullptr);
    }
    return true;
  }
  const uint64_t deadline = now_ms() + timeout_ms;
  bool ended = false;
  for (;;) {
    const uint64_t now = now_ms();
    const int left = now >= deadline ? 0 : static_cast<int>(deadline - now);
    struct pollfd pfd = {fd, POLLIN, 0};
    const int r = poll(&pfd, 1, left);
    if (r > 0) {
      ended = true;
      break;
    }
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  close(fd);
  return ended;
}

}  // namespace platform
