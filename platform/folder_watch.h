// Change notifications of one folder (not its sub-folders), standing in for
// FindFirstChangeNotification with last-write and file-name changes: a file created,
// deleted, renamed into or out of the folder, or written. Notifications that arrive while
// nobody waits are kept and reported by the next wait as one. One thread uses a watch at a
// time; open and close from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct FolderWatch;

// Null with *win_error (when given) on failure: 3 when the folder does not exist, else the
// code of the failed system call.
FolderWatch* folder_watch_open(const std::string& folder, uint32_t* win_error = nullptr);

enum class WatchWait { kChanged, kTimedOut, kFailed };
// Waits at most timeout_ms (kWatchForever: no limit) for changes; on kChanged every change
// so far has been taken. With only_name, only changes of that file name count.
inline constexpr uint32_t kWatchForever = 0xFFFFFFFF;
WatchWait folder_watch_wait(FolderWatch* watch, uint32_t timeout_ms, const std::string& only_name = {});

// For a wait on several things at once: the descriptor that becomes readable when a change
// is pending (-1 for a null watch), and the taking of what is pending without waiting:
// 1 when a change (of only_name, when given) was among it, 0 when none, -1 on failure.
int folder_watch_descriptor(const FolderWatch* watch);
int folder_watch_take(FolderWatch* watch, const std::string& only_name = {});

void folder_watch_close(FolderWatch* watch);

}  // namespace platform
