// Standard streams: reopening standard error on the log file, truncating it, and the
// engine's trick of keeping the real standard output for frames while the runtime's
// stdout goes to /dev/null.
#pragma once

#include <cstdio>
#include <string>

namespace platform {

// Reopens the stream in append mode on path; "NUL" means /dev/null. False on failure
// (the stream is then left on /dev/null).
bool reopen_stream_append(FILE* stream, const std::string& path);
// Flushes the stream and truncates the file behind it to length 0.
bool truncate_stream(FILE* stream);

}  // namespace platform
