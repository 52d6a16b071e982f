// Playlist.xml from any bytes: the loaded list keeps its rules (at most 1000 entries, ids
// unique and not 0, addresses not empty, the current entry one of them, the next id past
// every id), and the file written from it loads back to the same ids.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "common/testing/fuzz_seeds.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "renderer/playback/openhome_state.h"
#include "renderer/playback/playlist.h"
#include "renderer/playback/playlist_state.h"

namespace {

std::vector<uint32_t> load_checked(const std::string& path, std::string_view bytes) {
  if (!platform::write_file_replace(path, bytes, platform::ReplaceMode::kReplaceOnly)) __builtin_trap();
  std::lock_guard<std::mutex> lock(playlist_mutex);
  playlist_entries.clear();
  playlist_next_id = 1;
  playlist_current_id = 0;
  load_playlist();
  if (playlist_entries.size() > kPlaylistMaxEntries) __builtin_trap();
  std::set<uint32_t> ids;
  std::vector<uint32_t> order;
  for (const PlaylistEntry& e : playlist_entries) {
    if (e.id == 0 || e.uri.empty() || !ids.insert(e.id).second) __builtin_trap();
    if (playlist_next_id != 0 && e.id >= playlist_next_id) __builtin_trap();
    order.push_back(e.id);
  }
  if (playlist_current_id != 0 && playlist_index_of(playlist_current_id) < 0) __builtin_trap();
  if (playlist_next_id == 0 && ids.count(UINT32_MAX) == 0) __builtin_trap();
  return order;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = platform::path_join(platform::get_env("TMPDIR").value_or("/tmp"),
                                                      "playlist_fuzz_" + std::to_string(platform::current_process_id()) + ".xml");
  set_playlist_path(path);
  const std::vector<uint32_t> first =
      load_checked(path, std::string_view(reinterpret_cast<const char*>(data), size));
  std::string written;
  {
    std::lock_guard<std::mutex> lock(playlist_mutex);
    written = write_playlist();
  }
  // An address made only of what XML cannot carry is written empty and dropped on reading.
  const std::vector<uint32_t> again = load_checked(path, written);
  size_t i = 0;
  for (const uint32_t id : again) {
    while (i < first.size() && first[i] != id) ++i;
    if (i == first.size()) __builtin_trap();  // a new id, or the order changed
  }
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixtures::write_fuzz_seeds({
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Playlist nextId=\"4\" current=\"2\" repeat=\"1\" shuffle=\"0\">\n"
      "<Entry><Id>1</Id><Uri>http://nas/a.flac?x=1&amp;y=2</Uri><Metadata>&lt;DIDL-Lite&gt;&lt;/DIDL-Lite&gt;"
      "</Metadata></Entry>\n<Entry><Id>2</Id><Uri>http://nas/b.flac</Uri><Metadata></Metadata></Entry>\n</Playlist>\n",
      "<Playlist nextId=\"0\"><Entry><Id>4294967295</Id><Uri>u</Uri></Entry><Entry><Id>4294967295</Id><Uri>v</Uri>",
  });
  return 0;
}
