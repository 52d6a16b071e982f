// Console control events. Stands in for SetConsoleCtrlHandler: SIGINT, SIGQUIT, SIGHUP
// and SIGTERM are taken on one dedicated thread and handed to the program's handler as
// the console event codes of the Windows code this suite follows.
#pragma once

#include <cstdint>

namespace platform {

// Console event codes, as the handler receives them.
enum ConsoleEvent : uint32_t {
  kConsoleCtrlC = 0,     // SIGINT
  kConsoleBreak = 1,     // SIGQUIT
  kConsoleClose = 2,     // SIGHUP: the terminal went away
  kConsoleLogoff = 5,    // not raised here
  kConsoleShutdown = 6,  // SIGTERM
};

// The program's handler; runs on the signal thread. True: handled. False: the signal's
// default action follows (the process ends), as an unhandled console event ends it.
using ConsoleHandler = bool (*)(uint32_t event);

// Blocks the four signals in the calling thread (threads created afterwards inherit the
// mask) and starts the signal thread, which calls handler for each signal that arrives,
// one at a time. A thread started earlier that takes one of the signals hands it on to
// the signal thread. A second call replaces the handler. Returns 0, or -1 when the mask
// or the thread could not be set up.
int console_handler_install(ConsoleHandler handler);

// The event code of a signal number; -1 for a signal that is not a console event.
int console_event_of_signal(int signal_number);

// Sends the signal of a console event to this process (tests; the restart helpers).
// Returns 0, or -1 for an event without a signal or a failed send.
int console_raise(uint32_t event);

// Sends the signal of a console event to another process (tests; the restart helpers).
// Returns 0, or -1 for an event without a signal or a failed send.
int console_send(int pid, uint32_t event);

}  // namespace platform
