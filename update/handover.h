// The hand-over of a verified update to the updater program: the protected Updates folder,
// the proven download of the installer, the updater's copy in Updates/run, updating.json
// and the detached start of the copy with the installer's and the previous release's data
// as its arguments. Also the renderer's two named events that tell the media server
// whether it plays. Nothing here logs; the callers log and show the error texts.
#pragma once

#include <string>
#include <vector>

#include "update/manifest.h"

// True when the updater program was started; otherwise *error says why, and neither the
// new installer nor updating.json is left behind. One preparation per process at a time:
// a call while another prepares is refused at once. Blocks for the whole download.
bool start_update(const UpdateClientIdentity& identity, const UpdateManifest& manifest, std::string* error);

// The updater's arguments (after the program path) for this manifest and installer path.
std::vector<std::string> updater_arguments(const UpdateManifest& manifest, const std::string& installer_path);

// The suite name of the installer file: the entry's, or the manifest's when it has none.
std::string installer_suite(const UpdateManifest& manifest);

// Creates the folder for the service account alone (mode 0700, owned by it), or makes an
// existing folder so; false when that cannot be done (typically: not the service).
bool create_system_only_folder(const std::string& path);

// The text before the last "/"; empty when there is none.
std::string parent_folder(const std::string& path);

// Switches the renderer's events "Global\OrvelAudioRendererPlaying" and
// "Global\OrvelAudioRendererStopped" (made on first use, stopped); any thread.
void set_renderer_playing(bool playing);

inline constexpr const char* kRendererPlayingEvent = "Global\\OrvelAudioRendererPlaying";
inline constexpr const char* kRendererStoppedEvent = "Global\\OrvelAudioRendererStopped";
