// The media server's log level and the lines its plug-ins print. The server writes its
// log with the common writer (common/log.h); the level decides which lines are written at
// all, and every call site asks before it builds a text:
//   DEBUG: logging_on() && log_debug_on();  INFO: logging_on() && log_info_on();
//   WARN and ERROR: logging_on().
// set_log_level runs once at start, before any other thread; the rest from any thread.
#pragma once

#include <string_view>

// Level 0 warnings only, 1 normal, 2 debug; on: the log file could be opened.
void set_log_level(int level, bool on);
// True when INFO lines are written (level above 0).
bool log_info_on();
// True when DEBUG lines are written (level above 1).
bool log_debug_on();

// Empties the log file for the setup page; false when the log is not a disk file
// (no log file, or a console) or the cut failed.
bool clear_log_file();

// Copies one line printed by a plug-in (without its line end) into the log, or drops it,
// by the level token of its "[time] [LEVEL] [category] text" form; a bracketed time of
// day without a date gets today's date put in front.
void log_plugin_line(std::string_view line);
