// Album test mode: builds a library index from a described track list (no audio files),
// runs album building on it and writes one line per album. Runs on the main thread of
// `Biblorn --album-test`; nothing else of the server starts.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "server/library/library.h"

namespace library {

// The list: one track a line, tab-separated: path, album, album artists (";"), artists
// (";"), track number, title, sample rate, bits per sample. Returns the exit code:
// 0 after a run, 2 when the list cannot be read or the result cannot be written.
int run_album_test(const std::string& list_path, const std::string& out_path);

// The index being built from a list and the folders made so far.
struct AlbumTestState {
  Index index;
  uint64_t nextId = 1;
  std::unordered_map<std::u16string, uint64_t> folders;  // exact path -> folder id
};

// Id of the folder entry for the whole path, after making the entries of every level of
// it that does not exist yet.
uint64_t register_test_folder(const std::u16string& folder, AlbumTestState& state);

// Adds one line of a list to the index; false when the line is skipped.
bool add_album_test_line(std::string_view line, AlbumTestState& state);

// The result file's text of a built index: the summary line, an empty line, the album
// lines. *summary (when given) receives the summary line.
std::string album_test_result(const Index& index, std::string* summary);

}  // namespace library
