// Per-thread scheduling priority. The Windows levels the suite uses map to nice values
// of the calling thread alone (Linux keeps a nice value per thread): normal 0,
// below normal 10, lowest 19. Any thread may call these for itself.
#pragma once

namespace platform {

enum class ThreadPriority { kNormal, kBelowNormal, kLowest };

// Sets the calling thread's priority. Returns false when the system refused the change
// (raising a thread back up needs privileges); the thread then keeps its priority.
bool set_current_thread_priority(ThreadPriority priority);

// The calling thread's nice value (0 normal .. 19 lowest).
int current_thread_nice();

// Background processing mode for the calling thread, for its whole life: lowest CPU
// priority (nice 19) and the idle I/O class, so its disk reads wait for everyone else's.
// False when either change was refused (the other one still holds).
bool set_current_thread_background();

// True when the calling thread's I/O priority is the idle class.
bool current_thread_io_idle();

}  // namespace platform
