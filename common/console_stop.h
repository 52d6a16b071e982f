// The console stop both programs share: Ctrl+C, Ctrl+Break, closing the console, logoff
// and shutdown (SIGINT, SIGTERM, SIGHUP, SIGQUIT here) end the process at once with exit
// code 0, after the program's own farewell (a byebye, the engine's stop).
#pragma once

#include <functional>

// Installs the handler; before_exit runs on the signal thread, then standard output and
// error are flushed and the process ends without running static destructors. Returns
// what platform::console_handler_install returns.
int install_console_stop(std::function<void()> before_exit);
