// The update state files in the suite's shared folder: updating.json (an update is being
// installed) and update-result.json (how the last one ended), the status object for the
// setup pages, and the whole-file write and bounded read they use. Readers turn every
// fault into an empty result; nothing here logs. Any thread.
#pragma once

#include <cstddef>
#include <string>

#include "update/manifest.h"

struct UpdatingMarker {
  bool present = false;
  std::string suite;
  std::string by;
  std::string when;
};

struct UpdateResult {
  bool present = false;
  bool ok = false;
  bool rolled_back = false;
  std::string suite;
  std::string message;
  std::string when;
};

// The ProgramData folder of platform/folders.h (when known and shorter than 260
// characters, else /var/lib) + "/Orvel Audio".
std::string suite_data_folder();
std::string updates_folder();
std::string updating_marker_path();
std::string update_result_path();

bool write_updating_marker(const std::string& by, const UpdateManifest& manifest);
// Absent when missing, larger than 16 KiB or not an object; a marker older than 120 s
// while no updater holds its mutex is stale: it is deleted and reported absent.
UpdatingMarker read_updating_marker();
UpdateResult read_update_result();
std::string update_status_object(const UpdateClientIdentity& identity, const UpdateOffer& offer);

// The target is either the old file or the whole new one; no temporary file stays.
bool write_file_atomic(const std::string& path, const std::string& bytes);
// False (out empty) when the file is missing, unreadable or larger than max_size.
bool read_whole_file(const std::string& path, std::string* out, size_t max_size);
// "2026-11-26 09:05 UTC".
std::string utc_stamp();
