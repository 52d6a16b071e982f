// Writing local files in place: positioned writes into a file that one writer owns, a
// flush that returns once the data is on disk, and the owner and permission bits of one
// file given to another (a replacement keeps what the file it replaces had). Failures give
// the Windows error of the same meaning. Any thread; one handle is used by one thread at a
// time. Handles are closed with file_close (file_read.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file_read.h"

namespace platform {

// Creates the file, or empties an existing one, for sequential writing.
FileHandle file_create_write(const std::string& path, uint32_t* win_error);
// Opens an existing file for reading and writing.
FileHandle file_open_read_write(const std::string& path, uint32_t* win_error);
// Writes n bytes at offset; true only when every byte was written.
bool file_write_at(FileHandle file, uint64_t offset, const void* data, size_t n,
                   uint32_t* win_error);
// Returns once the file's data and size are on disk.
bool file_flush(FileHandle file, uint32_t* win_error);
// Gives the open file the owner, group and permission bits of the file at `from` (the
// owner only when it differs: changing it needs the right to).
bool file_copy_owner_mode(FileHandle file, const std::string& from, uint32_t* win_error);

}  // namespace platform
