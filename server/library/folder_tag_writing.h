// Folder tag writing: after each folder tagging pass, the tags that the server knows for a
// WAV file without tags of its own are written into the file (tag folders in write mode),
// writes that failed are remembered so that an unchanged file is not tried again, and the
// last run's counts per tag folder are kept for the setup page. The writing runs on the
// scanner thread; the status is read from HTTP workers. One mutex guards the status table
// and the failed-write set and is never held while a file is written.
#pragma once

#include <cstdint>
#include <string>

#include "server/host/server_config.h"
#include "server/library/library.h"

namespace library {

// The last writing run's result for one tag folder.
struct FolderTagStatus {
  std::u16string folder;  // the key: the tag folder's path without trailing separators
  uint64_t tracks = 0;    // library tracks below the tag folder
  uint64_t tagged = 0;    // of these, tracks with a title, album, artists, album artists,
                          // track, date or disc not from the file
  uint64_t written = 0;   // files written in this run; the previous run's when none
  uint64_t failed = 0;    // failed writes of this run, remembered failures included
  std::string lastError;  // "<file name>: <error>" of this run's last failure; else the previous
};

// Installs the settings' tag folders (unknown layouts as "artist-album") as the folder
// tagging table and logs each in category "tags".
void log_folder_tagging_setup(const ServerConfig& settings);

// Writes the tags of the qualifying WAV tracks of the index (after apply_folder_tagging);
// returns the number of files written.
uint64_t write_folder_tags(const Index& index);

// The status table as a JSON array in key order:
// [{"folder":..,"tracks":n,"tagged":n,"written":n,"failed":n,"lastError":..},...]
std::string folder_tagging_status_json();

// Tests: empties the status table and the failed-write set.
void reset_folder_tag_writing_for_tests();

}  // namespace library
