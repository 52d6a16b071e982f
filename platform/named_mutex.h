// Machine-wide named mutexes ("Global\OrvelAudioCoreLayout"), standing in for Windows'
// CreateMutex/OpenMutex/WaitForSingleObject/ReleaseMutex. Any thread may call these.
//
// Each name is a lock file (mode 0600) in the lock folder of platform/folders.h, which
// only its owner may enter: another user can neither hold nor block these mutexes. The file
// name is the mutex name with every character other than letters, digits, ".", "-" and "_" written as "%XX", plus ".lock".
// Ownership is a flock(2) on that file, so the kernel releases it when the owning process
// dies; the owner also writes a marker into the file, and an owner that finds the marker
// of a predecessor learns that the mutex was abandoned.
//
// As on Windows, ownership belongs to a thread: other threads of the same process wait
// like other processes do, and the owning thread may wait again (each wait counts and
// needs its own release). All handles of one name in a process share one object.
//
// Unlike Windows, a mutex "exists" for other processes only while some process owns it:
// a process that merely holds a handle cannot be seen from outside. Closing the last
// handle of a process while one of its threads owns the mutex abandons it. A thread that
// ends while it owns the mutex keeps it (it is not abandoned until the process ends).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

struct NamedMutex;  // one handle; close it with named_mutex_close

inline constexpr uint32_t kWaitForever = 0xFFFFFFFF;

enum class MutexWait {
  kAcquired,   // the calling thread owns the mutex
  kAbandoned,  // owns it, and its previous owner ended without releasing it
  kTimedOut,   // another thread or process still owns it
  kFailed,     // the wait itself failed; win_error says why
};

// Opens the mutex of this name, creating it when no process has it. With initial_owner
// the calling thread takes it when it is free. *already_exists (when given) is true when
// the mutex was already owned by a process or open in this one; then initial_owner gives
// no ownership (as on Windows). Returns null on failure with *win_error: 87 for an empty
// name, 206 for a name longer than 260 characters, else the code of the failed file call.
NamedMutex* named_mutex_create(std::string_view name, bool initial_owner,
                               bool* already_exists = nullptr, uint32_t* win_error = nullptr);

// Opens the mutex only when it exists (see above): when it is open in this process or
// owned by another process. Null otherwise, with *win_error 2 (ERROR_FILE_NOT_FOUND), or
// the codes of named_mutex_create. Closing the handle again at once is the way to ask
// whether, for example, an updater runs.
NamedMutex* named_mutex_open(std::string_view name, uint32_t* win_error = nullptr);

// True when some thread or process owns the mutex now (it may be released a moment later).
bool named_mutex_is_owned(std::string_view name);

// Waits at most timeout_ms (kWaitForever: no limit; 0: a test without waiting) for the
// mutex. kFailed (win_error 6) for a null handle.
MutexWait named_mutex_wait(NamedMutex* mutex, uint32_t timeout_ms, uint32_t* win_error = nullptr);

// Releases one ownership count of the calling thread. False with *win_error 288
// (ERROR_NOT_OWNER) when the calling thread does not own it, 6 for a null handle.
bool named_mutex_release(NamedMutex* mutex, uint32_t* win_error = nullptr);

// Closes the handle (null is ignored). Does not release an ownership of the caller.
void named_mutex_close(NamedMutex* mutex);

// The lock file that stands for this name in the current lock folder.
std::string named_mutex_path(std::string_view name);

}  // namespace platform
