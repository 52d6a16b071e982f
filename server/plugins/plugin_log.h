// Log lines of the plug-in host (category "plugins"), each level asked before its text is
// built by the caller's condition: INFO only while INFO lines are on, WARN and ERROR while
// the log is on.
#pragma once

#include <string>

#include "common/log.h"
#include "server/host/server_log.h"

namespace plugins {

inline void log_info(const std::string& text) {
  if (logging_on() && log_info_on()) log_line(LOG_INFO, "plugins", text);
}

inline void log_warn(const std::string& text) {
  if (logging_on()) log_line(LOG_WARN, "plugins", text);
}

inline void log_error(const std::string& text) {
  if (logging_on()) log_line(LOG_ERROR, "plugins", text);
}

}  // namespace plugins
