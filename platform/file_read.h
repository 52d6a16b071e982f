// Reading local files the way the engine's file input does on Windows: opened for reading
// while others may go on reading, writing or deleting the file, either through the system
// cache with a sequential-scan hint or unbuffered (O_DIRECT), where every offset, length
// and buffer address must be a multiple of kUnbufferedAlign. Failures give the Windows
// error of the same meaning (2 not found, 3 path not found, 5 access denied, 87 invalid
// parameter, ...). Any thread; one handle is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

using FileHandle = int;
inline constexpr FileHandle kInvalidFile = -1;
inline constexpr uint32_t kUnbufferedAlign = 4096;

// What opening a FIFO, a device or a socket gives (ERROR_CANT_ACCESS_FILE).
inline constexpr uint32_t kErrorNotAFile = 1920;

// Opens an existing regular file, never waiting on the open (a folder is access denied,
// as on Windows; a FIFO, device or socket is kErrorNotAFile).
// Returns the handle, or kInvalidFile with *win_error set.
FileHandle file_open_read(const std::string& path, bool unbuffered, uint32_t* win_error);
// Opens an existing file for reads that jump around it (a header probe): random-access hint,
// no read-ahead. Same results as file_open_read.
FileHandle file_open_random(const std::string& path, uint32_t* win_error);
// Closes the handle; kInvalidFile is ignored.
void file_close(FileHandle file);
// The file's size in bytes; false with *win_error on failure.
bool file_size(FileHandle file, uint64_t* size, uint32_t* win_error);
// Moves the read position; false with *win_error on failure.
bool file_seek(FileHandle file, uint64_t offset, uint32_t* win_error);
// Reads at the read position and moves it on. Returns the byte count (0 at the end of
// the file) or -1 with *win_error. An unbuffered read of a misaligned length, offset or
// buffer fails with 87.
long long file_read(FileHandle file, void* buffer, size_t n, uint32_t* win_error);
// Reads at offset without moving the read position (the same result convention).
long long file_read_at(FileHandle file, uint64_t offset, void* buffer, size_t n,
                       uint32_t* win_error);
// Reads exactly n bytes at offset: true only when every byte arrived (a read that ends at
// the end of the file, or fails, is false; what arrived is left in buffer).
bool file_read_exact_at(FileHandle file, uint64_t offset, void* buffer, size_t n);

// Tests only: makes unbuffered opens or unbuffered reads fail with 87, as a volume that
// refuses unbuffered access would (most Linux file systems accept O_DIRECT).
enum class UnbufferedFault { kNone, kRefuseOpen, kRefuseRead };
void set_unbuffered_fault_for_tests(UnbufferedFault fault);

}  // namespace platform
