// Child processes: start with an exact standard-handle mapping, wait with a time-out,
// terminate, exit status. Stands in for CreateProcess with a handle list inside a
// kill-on-close job object: a child started with die_with_parent ends when this process
// ends, however it ends (kill -9 included). Any thread may call these functions; one
// Process record is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Result codes of this file; 0 means success.
enum ProcessResult : int {
  kProcessOk = 0,
  kProcessTimeout = -1,  // the wait ended before the child did
  kProcessFailed = -2,   // the system call failed (win_error says why where offered)
  kProcessNoChild = -3,  // the record holds no process
};

// One child. Plain value: copy it only to read pid; wait/terminate/close on one copy.
struct Process {
  int pid = -1;
  int pidfd = -1;       // pollable handle of the child; -1 when the kernel offers none
  bool reaped = false;  // its exit status has been collected
  int exit_code = -1;   // exit code, or 128 + signal number; valid once reaped
  int family = 0;       // with group_dies_with_parent: the mark its descendants carry
};

struct SpawnOptions {
  std::string program;            // path of the executable (no PATH search)
  std::vector<std::string> args;  // argv[1..]; argv[0] is program
  // The child's standard input, output and error; -1 gives /dev/null. The descriptors
  // stay open in this process. Every other descriptor is closed in the child.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The child is killed when this process ends (the job object's kill-on-close).
  bool die_with_parent = true;
  // The child gets a process group of its own, so a terminal's Ctrl+C reaches only us
  // (the engine has no console of its own either).
  bool own_process_group = true;
  // With own_process_group: every descendant of the child is killed when this process
  // ends, however it ends, and when process_terminate_group ends the child; also those
  // that left its group or session (setsid). A watcher process, forked once and holding
  // nothing of ours but one pipe, sees the end and kills the groups it was told of and
  // every process that carries this process's mark: an environment entry the child gets
  // and its descendants inherit (read from /proc/<pid>/environ, which only the owner and
  // root may read). A descendant that replaces its whole environment is not found.
  bool group_dies_with_parent = false;
  // The child may run on every processor this process may use (cpu_allowed_cpus),
  // whatever placement this process or the spawning thread has (set before the program
  // starts, so none of its threads escape).
  bool all_processors = false;
  // The child's nice value (10: below normal), set before the program starts; 0 keeps
  // the spawning thread's.
  int nice = 0;
  // The child's working folder; empty: this process's.
  std::string cwd;
  // "NAME=value" entries added to the environment the child inherits; an entry replaces
  // an inherited variable of the same name, and a later entry an earlier one. An entry
  // without "=" is ignored.
  std::vector<std::string> env;
};

// Starts the program. The child starts with every signal unblocked. Returns kProcessOk
// and fills *out, or kProcessFailed with *win_error (when given) set to the Windows code
// of the reason (2 when the program does not exist, 5 when it may not be run, ...).
// Starting happens on one long-lived helper thread, so that the death of the calling
// thread does not take a die_with_parent child with it.
int process_spawn(const SpawnOptions& options, Process* out, uint32_t* win_error = nullptr);

// Waits at most timeout_ms for the child to end and collects its exit status.
// kProcessOk (exit_code set), kProcessTimeout, or kProcessNoChild for an empty record.
// A child that has already been reaped returns kProcessOk at once.
int process_wait(Process& process, uint32_t timeout_ms);

// True when the child has not ended yet (collects its status when it has).
bool process_running(Process& process);

// Kills the child (SIGKILL); it ends without a chance to clean up. kProcessOk when the
// signal was sent or the child had already ended; the status is collected by a wait.
int process_terminate(Process& process);

// Kills the child and every process of its process group (a child started with
// own_process_group leads its own group), and with group_dies_with_parent every process
// that carries its mark, then waits at most wait_ms for the child. kProcessOk when the
// child has ended.
int process_terminate_group(Process& process, uint32_t wait_ms);

// Releases the record. A child that has not ended is left running (closing a handle does
// not end a process); its status is collected when it has already ended.
void process_close(Process& process);

// The Windows code of the calling thread's last failed system call (errno mapped), for
// messages after a platform call that reports failure without a code of its own.
uint32_t last_system_error();

// The id of this process.
int current_process_id();

// True when a process with this id exists (it may belong to another user).
bool process_exists(int pid);

// Waits at most timeout_ms for any process (not only a child) to end. True when it has
// ended or never existed, false when it still runs after the time-out.
bool wait_for_process_end(int pid, uint32_t timeout_ms);

}  // namespace platform
