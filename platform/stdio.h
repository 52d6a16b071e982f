// Standard streams: reopening standard error on the log file, truncating it, and the
// engine's trick of keeping the real standard output for frames while the runtime's
// stdout goes to /dev/null.
#pragma once

#include <cstdio>
#include <string>

#include "platform/pipe.h"

namespace platform {

// Reopens the stream in append mode on path; "NUL" means /dev/null. False on failure
// (the stream is then left on /dev/null).
bool reopen_stream_append(FILE* stream, const std::string& path);
// Flushes the stream, truncates the file behind it to length 0 and moves the stream to its
// start. False when the stream has no descriptor, is not on a disk file (/dev/null, a
// console, a pipe) or the cut failed.
bool truncate_stream(FILE* stream);

// The process's standard input handle; kInvalidPipe when it is closed or invalid, or was
// closed when the process started (such a descriptor is held on /dev/null from before
// the program's first static object, so nothing else takes its number).
PipeHandle standard_input_handle();
// The process's standard output handle; kInvalidPipe under the same rule.
PipeHandle standard_output_handle();

// Keeps the standard output for the caller's own writes: duplicates it into a new
// close-on-exec handle (*frames), then reopens the runtime's stdout on /dev/null, so
// that nothing printed afterwards (by us or a library, through stdout or the raw
// descriptor) reaches the original. Returns 0, or -1 when the duplication failed
// (standard output untouched).
int take_standard_output(PipeHandle* frames);

// Makes the standard error stream unbuffered: every write reaches the descriptor at once.
void unbuffer_standard_error();

}  // namespace platform
