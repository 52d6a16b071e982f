// Files, folders and the program's own location.
// The Windows code this suite follows joins paths with "\"; here every join goes through
// path_join, which uses "/". Any thread may call these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Full path of the running executable (/proc/self/exe); empty when it cannot be read.
std::string exe_path();

// Value of an environment variable; nullopt when it is not set.
std::optional<std::string> get_env(const char* name);
// Sets (an empty value: removes) a variable of this process's environment; tests only,
// before the threads that read it run.
void set_env(const char* name, const std::string& value);

// folder + "/" + name (no doubled separator when folder already ends in one).
std::string path_join(std::string_view folder, std::string_view name);

// True when the path exists (its attributes can be read).
bool path_exists(const std::string& path);
// True when the path exists and is a folder.
bool is_folder(const std::string& path);
// Creates one folder; an existing folder counts as success. On failure returns false
// and sets *win_error (when given) to the Windows code of the same meaning.
bool create_folder(const std::string& path, uint32_t* win_error = nullptr);
// Creates the folder and any missing parents.
bool create_folders(const std::string& path, uint32_t* win_error = nullptr);

// Reads the whole file; nullopt when it cannot be opened or read.
std::optional<std::string> read_file(const std::string& path, uint32_t* win_error = nullptr);

enum class ReplaceMode {
  kWriteThrough,  // temp file, fsync, rename over the target, fsync of the folder
  kReplaceOnly,   // temp file, rename over the target; no fsyncs
};
// Writes data to a temporary file with a unique name beside path and moves it over path.
// Safe against concurrent writers of the same target: each writes its own temporary file
// and the last rename wins whole. Returns false (target untouched) on any failure. The
// first call for a path in a process also removes the stale temporary files of writers
// that died (remove_stale_replace_files).
bool write_file_replace(const std::string& path, std::string_view data, ReplaceMode mode,
                        uint32_t* win_error = nullptr);

// The last-write time of a file in milliseconds since 1970 (UTC); false when it does not
// exist or cannot be asked.
bool file_last_write_ms(const std::string& path, int64_t* ms);

// Reads a regular file of at most max_bytes named by the path itself (a symbolic link, a
// folder, a FIFO or a device is refused without being opened for reading). Results:
enum class SmallFileRead { kOk, kNotAFile, kTooLarge, kReadFailed };
SmallFileRead read_regular_file(const std::string& path, uint64_t max_bytes, std::string* out);

// The absolute path with every link, "." and ".." resolved; empty when it does not exist.
std::string real_path(const std::string& path);

// Sets the permission bits of a file or folder (0700: the owner only); false on failure.
bool set_file_mode(const std::string& path, unsigned mode);

// The owner and group of a file, and setting them; false on failure.
bool file_owner(const std::string& path, uint32_t* uid, uint32_t* gid);
bool set_file_owner(const std::string& path, uint32_t uid, uint32_t gid);

// What a path names (links followed): its kind, permission bits and owner, for checks of
// who could change a program before it is run.
struct FileFacts {
  bool regular = false;  // a plain file
  bool folder = false;
  unsigned mode = 0;     // permission bits (0755, ...)
  uint32_t uid = 0;      // owner
};
// False when the path does not exist or cannot be asked.
bool file_facts(const std::string& path, FileFacts* out);
// True when the calling process may run the file (execute permission for it).
bool file_executable(const std::string& path);

// Copies a file over target the way the system's file copy does: the copy keeps the
// source's permission bits, owner and group, and access and last-write times. The data is
// streamed (never held whole) into a temporary file beside target, flushed and moved over
// it, so target is either its old self or the whole copy. False, with *win_error set when
// given, on any failure; target is then untouched.
bool copy_file(const std::string& source, const std::string& target, uint32_t* win_error = nullptr);

// Copies a file to a new file target, failing (80, file exists) when a file of that name
// exists: the copy is made beside target and linked into place only when no file holds
// the name, so an existing file is never replaced and a half copy is never seen. False,
// with *win_error set when given, on any failure; nothing is left behind.
bool copy_file_new(const std::string& source, const std::string& target, uint32_t* win_error = nullptr);

// Creates the file, failing (80, file exists) when it exists, and writes data with one
// write; a failed or short write deletes it again. False with *win_error on failure.
bool write_new_file(const std::string& path, std::string_view data, uint32_t* win_error = nullptr);

// Size in bytes and last-write time (a Windows file time, as list_folder gives it) of the
// file a path names, links followed; false with *win_error when it cannot be asked.
bool file_stamp(const std::string& path, uint64_t* size, uint64_t* modified,
                uint32_t* win_error = nullptr);

// Moves the file from over to, replacing it. With kWriteThrough the moved file's data is
// flushed first and the folder after the rename, so the move is on disk when it returns.
// False with *win_error on failure (both files are then as they were).
bool move_file_replace(const std::string& from, const std::string& to, ReplaceMode mode,
                       uint32_t* win_error = nullptr);

// Deletes the temporary files that write_file_replace left beside path when its process
// died during a write ("<name>.tmp.<pid>.<n>" of a pid that no longer runs); the files of
// running processes, this one included, stay. Returns how many were deleted.
size_t remove_stale_replace_files(const std::string& path);

// The same through one temporary file of the caller's naming (created or emptied, then
// moved over path; deleted on failure), for a file with a single writer: a writer killed
// half-way leaves one stale temporary file, which the next write replaces.
bool write_file_replace_via(const std::string& path, const std::string& temp,
                            std::string_view data, ReplaceMode mode,
                            uint32_t* win_error = nullptr);

// Deletes a file; false when it did not exist or could not be deleted.
bool delete_file(const std::string& path);
// Removes a folder that holds nothing; false when it could not be removed.
bool remove_empty_folder(const std::string& path);

// Empties an existing file (opened for writing with TRUNCATE_EXISTING, then closed); a
// missing file is not created. False with *win_error (2 when it does not exist) on failure.
bool truncate_existing_file(const std::string& path, uint32_t* win_error = nullptr);

// Maps an errno value to the Windows error code of the same meaning
// (2 file not found, 3 path not found, 5 access denied, 32 sharing violation, ...);
// values without a counterpart are returned unchanged.
uint32_t win_error_from_errno(int err);

}  // namespace platform
