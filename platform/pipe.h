// Anonymous pipes: creation, exact reads and complete writes with time-outs, pipe
// capacity. The handles are plain descriptors; any thread may call these functions, but
// one handle should have one reader and one writer at a time (callers serialise).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

using PipeHandle = int;
inline constexpr PipeHandle kInvalidPipe = -1;

// Result codes of the pipe functions.
inline constexpr int kPipeOk = 0;
inline constexpr int kPipeClosed = -1;   // the other end is gone (end of file, broken pipe)
inline constexpr int kPipeError = -2;    // invalid handle or another system error
inline constexpr int kPipeTimeout = -3;  // the time-out passed before all bytes moved

// Creates a pipe whose two ends are close-on-exec (a child gets them only through an
// explicit descriptor mapping). Returns kPipeOk or kPipeError (both outputs then invalid).
int pipe_create(PipeHandle* read_end, PipeHandle* write_end);

// Closes the handle; kInvalidPipe is ignored.
void pipe_close(PipeHandle handle);

// Duplicates the handle into a new close-on-exec handle. kPipeOk or kPipeError.
int pipe_duplicate(PipeHandle handle, PipeHandle* copy);

// True when the handle refers to an open descriptor.
bool pipe_valid(PipeHandle handle);

// Reads exactly len bytes, repeating partial reads. timeout_ms < 0 waits for ever; the
// time-out bounds the whole call. Returns kPipeOk, kPipeClosed (end of file before len
// bytes; *got, when given, tells how many arrived), kPipeError or kPipeTimeout.
int pipe_read_exact(PipeHandle handle, void* buf, size_t len, int timeout_ms,
                    size_t* got = nullptr);

// Reads what is there, at most len bytes, waiting for ever until at least one byte or the
// end arrives (ReadFile on a pipe). Returns kPipeOk with *got > 0, kPipeClosed at the end
// (every writer has closed its end), or kPipeError.
int pipe_read_some(PipeHandle handle, void* buf, size_t len, size_t* got);

// Writes all len bytes, repeating partial writes. Never raises SIGPIPE: a reader that
// went away gives kPipeClosed. timeout_ms < 0 waits for ever. Returns kPipeOk,
// kPipeClosed, kPipeError or kPipeTimeout (some bytes may have been written).
int pipe_write_all(PipeHandle handle, const void* buf, size_t len, int timeout_ms);

// Waits until the handle has data to read (or its end). Returns kPipeOk when readable
// (a following read will not block), kPipeTimeout, or kPipeError.
int pipe_wait_readable(PipeHandle handle, int timeout_ms);

// Capacity of the pipe in bytes, or kPipeError.
int pipe_get_size(PipeHandle handle);
// Asks for a capacity of at least bytes; returns the capacity granted, or kPipeError
// (for example above the system's limit for unprivileged users).
int pipe_set_size(PipeHandle handle, int bytes);

}  // namespace platform
