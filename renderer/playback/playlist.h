// The OpenHome Playlist service, the driver that plays the playlist through the audio engine,
// and the file Playlist.xml that keeps the list across restarts. The actions run on the HTTP
// workers, the driver on the change-event dispatcher's thread, the saver on a thread of its
// own; all meet under playlist_mutex (playlist_state.h), always taken first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/xml.h"

struct Config;

// ---- service (playlist_service.cpp) ----

// The answer of one Playlist action, or a SoapFault (800 id not found, 801 refused or
// failed, 802 index out of range, 402 bad argument, 401 unknown action).
SoapArguments handle_playlist_action(const Config& config, const std::string& action,
                                     const SoapArguments& in);

// Largest Uri and Metadata an Insert takes, and most ids a ReadList answers: the engine
// reports addresses of at most 2047 bytes, and the list with its answers stays bounded.
inline constexpr size_t kPlaylistMaxUriBytes = 2047;
inline constexpr size_t kPlaylistMaxMetadataBytes = 64 * 1024;
inline constexpr size_t kPlaylistMaxReadListIds = 1000;

// ---- driver (playlist_driver.cpp); the first three expect playlist_mutex held ----

// Starts the entry now, or restarts it from the buffered audio when it is current and
// playing. Nothing for an id not in the list.
void play_playlist_entry(uint32_t id);
// Moves the engine on to the entry already queued as its next track; false (nothing
// changed) when that cannot be done.
bool skip_to_queued_entry(uint32_t id);
// Makes the engine's next track the entry after the current one (or none).
void queue_next_playlist_entry();
// One pass of the change-event dispatcher with OpenHome on. Takes playlist_mutex.
void drive_playlist(const Config& config, uint32_t bits);
// AVTransport took the transport over: the playlist lets go of the engine. Takes the mutex.
void release_playlist();
// AVTransport stopped: no next entry starts by itself. Takes the mutex.
void halt_playlist();

// ---- file (playlist_file.cpp) ----

// Where the file lives; set at start before the load and the saver.
void set_playlist_path(const std::string& path);
std::string playlist_path();
// Reads playlist_path into the playlist values. A file with damage (cut off, entries
// skipped, doubled ids, more entries than the list holds) is copied aside to
// playlist_path + ".bad" before anything else writes the file. The caller holds
// playlist_mutex.
void load_playlist();
// The file text for the current values. The caller holds playlist_mutex.
std::string write_playlist();
// Asks the saver to write the file after 2 s without another request; returns at once.
void request_playlist_save();
// The saver's body: never returns.
[[noreturn]] void save_playlist_thread();
// Starts the saver as a detached thread; once (later calls do nothing).
void start_playlist_saver();
// Number of files the saver has written since the program started.
uint32_t playlist_saves_written();
// The text between the first start marker and the first end marker after it; empty when
// either is missing.
std::string_view text_between(std::string_view text, std::string_view start, std::string_view end);
