// Album covers from the untagged-albums page: an internet address (through the guarded
// fetch only) or, for a caller on this PC, a picture file; scaled to a JPEG of at most
// 1000 pixels a side, kept in a small memory cache per album so that previewing and then
// saving fetch once, and saved as Cover.jpg in the album's folder through a temporary
// file. HTTP worker threads; the cache mutex is held only to look up and store.
#pragma once

#include <cstddef>
#include <string>

#include "server/enrich/cover_scale.h"

namespace enrich {

inline constexpr int32_t kCoverSide = 1000;
inline constexpr size_t kCoverFileCap = 26214400;  // 25 MiB
inline constexpr size_t kCoverCacheEntries = 16;   // albums; the least recently used goes

// source: "http://" or "https://" + address (exactly so, lower case), else a file path,
// taken only when callerOnThisPc.
bool fetch_cover_image(const std::string& key, const std::string& source, bool callerOnThisPc, CoverImage* image,
                       std::string* error);
// The same for an album of the library.
bool album_cover_image(const std::string& key, const std::string& source, bool callerOnThisPc, CoverImage* image,
                       std::string* error);
// Saves the scaled image as <album folder>/Cover.jpg and asks for a rescan.
bool save_fetched_cover(const std::string& key, const std::string& source, bool callerOnThisPc,
                        std::string* message);

// Tests: empties the cache.
void reset_cover_cache_for_tests();

}  // namespace enrich
