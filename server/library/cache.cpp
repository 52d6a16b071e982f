// library.cache read and write: little-endian integers, length-prefixed UTF-8 and UTF-16LE
// strings, one record per entry (field order below is the file's).
#include "server/library/cache.h"

#include <bit>
#include <cstring>

#include "platform/file_read.h"
#include "platform/fs.h"

namespace library {

namespace {

constexpr char kMagic[4] = {'V', 'K', 'N', 'T'};
constexpr size_t kMaxCacheBytes = 0x7fffffff;
// The fewest bytes a record can take (every string and list empty): bounds how much room
// an announced record count may reserve.
constexpr size_t kMinRecordBytes = 212;

// Starts at the last byte, which is the most significant: 34 12 becomes 0x1234 on a machine of
// either byte order.
uint64_t load_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

uint8_t CacheReader::u8() {
  // The comma expression first clears ok and then yields the 0 that is returned. The other reads
  // use the same form.
  if (!ok || remaining() < 1) return ok = false, 0;
  return *pos++;
}

uint16_t CacheReader::u16() {
  if (!ok || remaining() < 2) return ok = false, 0;
  const uint64_t v = load_le(pos, 2);
  pos += 2;
  return static_cast<uint16_t>(v);
}

uint32_t CacheReader::u32() {
  if (!ok || remaining() < 4) return ok = false, 0;
  const uint64_t v = load_le(pos, 4);
  pos += 4;
  return static_cast<uint32_t>(v);
}

uint64_t CacheReader::u64() {
  if (!ok || remaining() < 8) return ok = false, 0;
  const uint64_t v = load_le(pos, 8);
  pos += 8;
  return v;
}

// After a failed read u64 gives 0, which becomes 0.0 here.
double CacheReader::f64() { return std::bit_cast<double>(u64()); }

std::string CacheReader::string() {
  const uint32_t n = u32();
  if (!ok || remaining() < n) return ok = false, std::string();
  std::string s(reinterpret_cast<const char*>(pos), n);
  pos += n;
  return s;
}

std::u16string CacheReader::wide_string() {
  const uint32_t n = u32();
  // Dividing the remaining bytes instead of doubling n avoids overflow where size_t has 32 bits.
  // The length counts UTF-16 units: 3 units need 6 bytes.
  if (!ok || remaining() / 2 < n) return ok = false, std::u16string();
  std::u16string s(n, u'\0');
  for (uint32_t i = 0; i < n; ++i) s[i] = static_cast<char16_t>(pos[2 * i] | (pos[2 * i + 1] << 8));
  pos += 2 * static_cast<size_t>(n);
  return s;
}

std::vector<uint64_t> read_u64_array(CacheReader& reader) {
  const uint32_t n = reader.u32();
  // Eight bytes per element must remain before the vector is allocated, so a damaged count cannot
  // ask for more memory than the file's own size.
  if (!reader.ok || reader.remaining() / 8 < n) return reader.ok = false, std::vector<uint64_t>();
  std::vector<uint64_t> out(n);
  for (uint32_t i = 0; i < n; ++i) out[i] = reader.u64();
  return out;
}

std::vector<std::string> read_string_list(CacheReader& reader) {
  const uint32_t n = reader.u32();
  // One length word per string at least.
  if (!reader.ok || reader.remaining() / 4 < n) return reader.ok = false, std::vector<std::string>();
  std::vector<std::string> out;
  out.reserve(n);
  for (uint32_t i = 0; i < n && reader.ok; ++i) out.push_back(reader.string());
  // A list that breaks off partway is emptied, so callers get the whole list or none of it.
  if (!reader.ok) out.clear();
  return out;
}

namespace {

// Must read the same fields in the same order and widths as write_entry. Nothing in a record names
// its fields, so a change to one function needs the same change in the other and a new
// kCacheVersion. Failure is not checked here: after the first short read the rest yield 0 or
// empty, and the caller tests ok once.
void read_entry(CacheReader& r, Entry& e) {
  e.id = r.u64();
  e.parentId = r.u64();
  e.isFolder = r.u8() != 0;
  e.path = r.wide_string();
  e.name = r.string();
  e.extension = r.string();
  e.format = static_cast<AudioFormat>(r.u8());
  e.fileSize = r.u64();
  e.modified = r.u64();
  e.props.sampleRate = r.u32();
  e.props.bitsPerSample = r.u16();
  e.props.channels = r.u16();
  e.props.duration = r.f64();
  e.props.bitrate = r.u32();
  e.props.codec = r.string();
  Tags& t = e.tags;
  t.title = r.string();
  t.album = r.string();
  t.date = r.string();
  t.artists = read_string_list(r);
  t.albumArtists = read_string_list(r);
  t.genres = read_string_list(r);
  t.composers = read_string_list(r);
  t.track = r.u32();
  t.disc = r.u32();
  t.pictureOffset = r.u64();
  t.pictureLength = r.u32();
  t.pictureType = r.string();
  // The order of the members in this list and the next is part of the file format; swapping two
  // would silently exchange their values.
  for (auto* list : {&t.conductors, &t.orchestras, &t.soloists, &t.ensembles, &t.choirs,
                     &t.producers, &t.engineers, &t.involvedPeople, &t.instruments})
    *list = read_string_list(r);
  for (auto* text : {&t.work, &t.movement, &t.movementName, &t.discSubtitle, &t.style,
                     &t.period, &t.label, &t.publisher, &t.recordingDate, &t.recordingLocation})
    *text = r.string();
  e.filledMask = r.u16();
  e.childIds = read_u64_array(r);
  e.coverPath = r.wide_string();
  e.coverType = r.string();
}

}  // namespace

bool parse_library_cache(std::string_view bytes, Index* index, uint32_t* generation,
                         uint64_t* fingerprint) {
  // The cursor points into the caller's bytes, which must stay alive during the parse; the strings
  // it returns are copies.
  CacheReader r{reinterpret_cast<const uint8_t*>(bytes.data()),
                reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size()};
  bool accepted = false;
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kMagic, 4) == 0) {
    r.pos += 4;
    // A file with another version is refused rather than converted, since its records may be laid
    // out differently.
    if (r.u32() == kCacheVersion) {
      *generation = r.u32();
      *fingerprint = r.u64();
      index->trackCount = r.u64();
      index->folderCount = r.u64();
      index->rootFolderIds = read_u64_array(r);
      const uint32_t count = r.u32();
      // Reserves for no more records than the remaining bytes could hold: with 21,200 bytes left,
      // a count of a million reserves room for 100.
      if (r.ok) index->entries.reserve(std::min<size_t>(count, r.remaining() / kMinRecordBytes));
      for (uint32_t i = 0; i < count && r.ok; ++i) {
        Entry e;
        read_entry(r, e);
        // A record cut short leaves ok false and is not stored.
        if (r.ok) index->entries.try_emplace(e.id, std::move(e));  // the first record of an id wins
      }
      // Bytes left over after the last record also refuse the file, as they show that count and
      // content disagree.
      accepted = r.ok && r.remaining() == 0;
    }
  }
  // Entries may already have been stored when a later record fails, so the whole index is reset.
  if (!accepted) *index = Index();
  return accepted;
}

bool read_library_cache(const std::string& path, Index* index, uint32_t* generation,
                        uint64_t* fingerprint) {
  uint32_t error = 0;
  const platform::FileHandle file = platform::file_open_read(path, false, &error);
  if (file == platform::kInvalidFile) return false;
  uint64_t size = 0;
  std::string bytes;
  // The size is checked before the buffer is made; an empty file counts as unreadable.
  bool whole = platform::file_size(file, &size, &error) && size >= 1 && size <= kMaxCacheBytes;
  if (whole) {
    bytes.resize(size);
    size_t got = 0;
    // One read may return fewer bytes than asked for, so reading goes on until the size is
    // reached. An error or an early end leaves got short and the file is refused.
    while (got < size) {
      const long long n = platform::file_read(file, bytes.data() + got, size - got, &error);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    whole = got == size;
  }
  // Closed on this one path for whole and partial reads alike, before parsing starts.
  platform::file_close(file);
  if (!whole) return false;
  return parse_library_cache(bytes, index, generation, fingerprint);
}

namespace {

// The counterpart of CacheReader: it appends to one growing string and has no failure state.
// Lengths and counts are written as 32 bits.
struct CacheWriter {
  std::string out;

  void u8(uint8_t v) { out.push_back(static_cast<char>(v)); }
  void le(uint64_t v, int n) {
    // Low byte first, whatever the machine's own order: le(0x1234, 2) appends 34 12.
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void u16(uint16_t v) { le(v, 2); }
  void u32(uint32_t v) { le(v, 4); }
  void u64(uint64_t v) { le(v, 8); }
  void f64(double v) { u64(std::bit_cast<uint64_t>(v)); }
  void string(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    out.append(s);
  }
  void wide_string(const std::u16string& s) {
    // Counts UTF-16 units and not bytes, as wide_string of the reader expects.
    u32(static_cast<uint32_t>(s.size()));
    for (char16_t c : s) le(c, 2);
  }
  void list(const std::vector<std::string>& items) {
    u32(static_cast<uint32_t>(items.size()));
    for (const std::string& s : items) string(s);
  }
  void ids(const std::vector<uint64_t>& items) {
    u32(static_cast<uint32_t>(items.size()));
    for (uint64_t v : items) u64(v);
  }
};

// The field order must match read_entry exactly. Folders and tracks share one layout, so a folder
// record carries the track fields too.
void write_entry(CacheWriter& w, const Entry& e) {
  w.u64(e.id);
  w.u64(e.parentId);
  w.u8(e.isFolder ? 1 : 0);
  w.wide_string(e.path);
  w.string(e.name);
  w.string(e.extension);
  w.u8(static_cast<uint8_t>(e.format));
  w.u64(e.fileSize);
  w.u64(e.modified);
  w.u32(e.props.sampleRate);
  w.u16(e.props.bitsPerSample);
  w.u16(e.props.channels);
  w.f64(e.props.duration);
  w.u32(e.props.bitrate);
  w.string(e.props.codec);
  const Tags& t = e.tags;
  w.string(t.title);
  w.string(t.album);
  w.string(t.date);
  w.list(t.artists);
  w.list(t.albumArtists);
  w.list(t.genres);
  w.list(t.composers);
  w.u32(t.track);
  w.u32(t.disc);
  w.u64(t.pictureOffset);
  w.u32(t.pictureLength);
  w.string(t.pictureType);
  for (const auto* list : {&t.conductors, &t.orchestras, &t.soloists, &t.ensembles, &t.choirs,
                           &t.producers, &t.engineers, &t.involvedPeople, &t.instruments})
    w.list(*list);
  for (const auto* text : {&t.work, &t.movement, &t.movementName, &t.discSubtitle, &t.style,
                           &t.period, &t.label, &t.publisher, &t.recordingDate,
                           &t.recordingLocation})
    w.string(*text);
  w.u16(e.filledMask);
  w.ids(e.childIds);
  w.wide_string(e.coverPath);
  w.string(e.coverType);
}

}  // namespace

std::string library_cache_bytes(const Index& index, uint32_t generation, uint64_t fingerprint) {
  CacheWriter w;
  // Most records are a path and a few tags: a guess that saves most regrowth.
  w.out.reserve(64 + index.entries.size() * (kMinRecordBytes + 256));
  // The fixed part takes 44 bytes when there are no root folders: 4 each for magic, version and
  // generation, 8 each for fingerprint and the two totals, and 4 each for the two counts.
  w.out.append(kMagic, 4);
  w.u32(kCacheVersion);
  w.u32(generation);
  w.u64(fingerprint);
  w.u64(index.trackCount);
  w.u64(index.folderCount);
  w.ids(index.rootFolderIds);
  w.u32(static_cast<uint32_t>(index.entries.size()));
  // The map key is not written separately because the reader takes it from the record's own id.
  for (const auto& [id, entry] : index.entries) write_entry(w, entry);
  // A member of a local object is not moved implicitly on return, so without std::move the whole
  // buffer would be copied.
  return std::move(w.out);
}

bool write_library_cache(const std::string& path, const Index& index, uint32_t generation,
                         uint64_t fingerprint) {
  const std::string bytes = library_cache_bytes(index, generation, fingerprint);
  // The temporary file lies in the same folder and so on the same file system, which replacing by
  // rename relies on.
  return platform::write_file_replace_via(path, path + ".tmp", bytes,
                                          platform::ReplaceMode::kWriteThrough);
}

}  // namespace library
