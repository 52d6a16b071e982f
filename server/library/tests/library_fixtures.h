// Libraries built in memory for the cache and reader tests (header only, so the test tools
// can use them as well).
#pragma once

#include <string>

#include "server/library/library.h"

namespace librarytest {

// A folder with a cover and two tracks whose every field holds a value of its own, and a
// second root folder with one bare track.
inline library::Index sample_library() {
  using namespace library;
  Index index;
  Entry folder;
  folder.isFolder = true;
  folder.path = u"/music/Ärzte – Live";
  // Hashes the path, so the path has to be final before this line. The same order holds for the
  // tracks below.
  folder.id = path_id(folder.path);
  folder.name = "Ärzte – Live";
  folder.coverPath = folder.path + u"/folder.jpg";
  folder.coverType = "jpg";
  for (int i = 1; i <= 2; ++i) {
    Entry t;
    // The digit is computed from u'0' and works for 1 to 9 only. The clef lies outside the 16-bit
    // range: it takes two units in this path and four bytes in the UTF-8 name, which tests both
    // forms.
    t.path = folder.path + u"/0" + char16_t(u'0' + i) + u" Lied 𝄞.flac";
    t.id = path_id(t.path);
    t.parentId = folder.id;
    t.name = "0" + std::to_string(i) + " Lied 𝄞";
    t.extension = "flac";
    t.format = kFormatFlac;
    // Size and time both exceed 32 bits, so a field stored too narrowly shows up. Adding i keeps
    // the two tracks apart.
    t.fileSize = 123456789012ull + i;
    t.modified = 134000000000000000ull + i;
    // The durations 202.25 and 203.25 are exact in binary and can be compared without tolerance.
    // The codec is set on a FLAC track only so that the field is not empty.
    t.props = {.sampleRate = 96000, .bitsPerSample = 24, .channels = 2,
               .duration = 201.25 + i, .bitrate = 576000, .codec = "ALAC"};
    Tags& g = t.tags;
    g.title = "Lied " + std::to_string(i);
    g.album = "Live";
    g.date = "1999";
    g.artists = {"Farin", "Bela"};
    g.albumArtists = {"Die Ärzte"};
    // The empty second genre must survive as an element: the list has two entries, not one.
    g.genres = {"Punk", ""};
    g.composers = {"Urlaub"};
    g.track = static_cast<uint32_t>(i);
    g.disc = 2;
    g.pictureOffset = 4096;
    g.pictureLength = 70000;
    g.pictureType = "png";
    g.conductors = {"c"};
    g.orchestras = {"o1", "o2"};
    g.soloists = {"s"};
    g.ensembles = {"e"};
    g.choirs = {"ch"};
    g.producers = {"p"};
    g.engineers = {"en"};
    g.involvedPeople = {"i"};
    g.instruments = {"guitar"};
    g.work = "w";
    g.movement = "m";
    g.movementName = "mn";
    g.discSubtitle = "ds";
    g.style = "st";
    g.period = "pe";
    g.label = "la";
    g.publisher = "pu";
    g.recordingDate = "rd";
    g.recordingLocation = "rl";
    t.filledMask = kFilledTitle | kFilledComposers;
    t.titleSuffix = " [24/96]";
    // Recorded before the track is moved into the index on the next line.
    folder.childIds.push_back(t.id);
    index.entries.emplace(t.id, std::move(t));
  }
  index.rootFolderIds.push_back(folder.id);
  // The folder goes in after the loop, because its child list is complete only then and the move
  // empties the local one.
  index.entries.emplace(folder.id, std::move(folder));

  Entry other;
  other.isFolder = true;
  other.path = u"/other";
  other.id = path_id(other.path);
  other.name = "other";
  // Tags, properties and masks keep their defaults here, the counterpart to the fully filled
  // tracks above.
  Entry bare;
  bare.path = u"/other/x.wav";
  bare.id = path_id(bare.path);
  bare.parentId = other.id;
  bare.name = "x";
  bare.extension = "wav";
  bare.format = kFormatWav;
  other.childIds.push_back(bare.id);
  index.entries.emplace(bare.id, std::move(bare));
  index.rootFolderIds.push_back(other.id);
  index.entries.emplace(other.id, std::move(other));
  // Counted by hand and not derived from entries: two tracks and the bare one, and below the two
  // root folders. Adding an entry means changing these too.
  index.trackCount = 3;
  index.folderCount = 2;
  return index;
}

// The cache writer tool alternates between two libraries of these sizes, by generation.
inline size_t writer_library_size(uint32_t generation) { return generation % 2 ? 6000 : 9000; }

// Even generations give 9000 tracks and odd ones 6000. Only path and id differ between tracks, and
// no folder entries are made.
inline library::Index writer_library(uint32_t generation) {
  library::Index index;
  const size_t n = writer_library_size(generation);
  for (size_t i = 0; i < n; ++i) {
    library::Entry e;
    e.path = u"/music/album ";
    // std::to_string yields ASCII digits only, so widening them one by one is a correct conversion
    // to UTF-16.
    for (char c : std::to_string(i)) e.path.push_back(static_cast<char16_t>(c));
    e.path += u"/a track with a name of ordinary length.flac";
    e.id = library::path_id(e.path);
    e.tags.title = "A track with a name of ordinary length";
    e.tags.artists = {"An artist"};
    index.entries.emplace(e.id, std::move(e));
  }
  // Equals the number of entries, so a reader can check a loaded library against one of the two
  // sizes.
  index.trackCount = n;
  return index;
}

}  // namespace librarytest
