// Machine-wide named manual-reset events ("Global\OrvelAudioRendererPlaying"), standing in
// for Windows' CreateEvent/OpenEvent/SetEvent/ResetEvent/WaitForSingleObject. Any thread.
//
// Each name is a small file beside the named mutexes' lock files (the same folder and name
// escaping, ".event" in place of ".lock") holding its creator's process id and start time
// and the state. An event exists while its creator process lives: once the creator has
// ended (killed included) the file counts as missing, and a later create makes the event
// anew. A wait watches the file through folder
// change notifications and the creator through its process handle, so it sleeps until
// either changes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

struct NamedEvent;

// Opens the event of this name when its creator lives (*already_exists true, the state is
// kept), else creates it with the given state as this process's. Null on failure with
// *win_error (87 for an empty name, or the code of the failed file call).
NamedEvent* named_event_create(std::string_view name, bool initially_set, bool* already_exists = nullptr,
                               uint32_t* win_error = nullptr);
// Opens the event only when it exists; null with *win_error 2 when it does not.
NamedEvent* named_event_open(std::string_view name, uint32_t* win_error = nullptr);

// Switch the state; false when the file could not be written or the event has gone.
bool named_event_set(NamedEvent* event);
bool named_event_reset(NamedEvent* event);
// True when the event exists and is set (a wait of 0 ms).
bool named_event_is_set(NamedEvent* event);

enum class EventWait {
  kSignaled,  // the event is set
  kTimedOut,
  kGone,      // its creator ended, or another process made the name anew
  kFailed,
};
// Waits at most timeout_ms (0xFFFFFFFF: no limit) for the event to be set.
EventWait named_event_wait(NamedEvent* event, uint32_t timeout_ms);

// Closes the handle (null is ignored). The event lives as long as its creator process.
void named_event_close(NamedEvent* event);

// The file that stands for this name.
std::string named_event_path(std::string_view name);

}  // namespace platform
