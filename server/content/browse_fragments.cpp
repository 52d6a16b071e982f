// Prepared DIDL-Lite of a snapshot's objects.
#include "server/content/browse_fragments.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "server/content/didl.h"
#include "server/content/object_ids.h"

namespace {

std::atomic<bool> enabled{true};

// A text made once: the first one stored wins, later makers throw theirs away.
class LazyText {
 public:
  LazyText() = default;
  LazyText(const LazyText&) = delete;
  LazyText& operator=(const LazyText&) = delete;
  ~LazyText() { delete text_.load(); }

  template <typename Make>
  const std::string& get(Make&& make) {
    const std::string* p = text_.load(std::memory_order_acquire);
    if (p != nullptr) return *p;
    auto made = std::make_unique<const std::string>(make());
    if (text_.compare_exchange_strong(p, made.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
      return *made.release();
    }
    return *p;
  }

 private:
  std::atomic<const std::string*> text_{nullptr};
};

// How many ways of writing one snapshot keeps at most (addresses the server listens on
// times the tag settings met during its life).
constexpr size_t kMaxSets = 8;

struct Snapshot;

}  // namespace

class PreparedObjects {
 public:
  PreparedObjects(const Snapshot& snapshot, std::string base_url, bool files, std::set<std::string> tags);

  const Snapshot& snapshot;
  const std::string base_url;
  const bool files;
  const std::set<std::string> tags;
  std::unique_ptr<LazyText[]> entries;  // by the entry's slot: a folder whole, a track's body
  std::unique_ptr<LazyText[]> albums;   // by position in albumOrder
};

namespace {

struct Snapshot {
  explicit Snapshot(const library::Index& i) : index(i) {
    slots.reserve(index.entries.size());
    for (const auto& [id, e] : index.entries) slots.emplace(id, static_cast<uint32_t>(slots.size()));
  }

  const library::Index& index;
  std::unordered_map<uint64_t, uint32_t> slots;  // entry id -> its slot
  std::mutex mutex;                              // guards sets
  std::vector<std::unique_ptr<PreparedObjects>> sets;
};

}  // namespace

PreparedObjects::PreparedObjects(const Snapshot& s, std::string url, bool f, std::set<std::string> t)
    : snapshot(s),
      base_url(std::move(url)),
      files(f),
      tags(std::move(t)),
      entries(new LazyText[s.slots.size()]),
      albums(new LazyText[s.index.albumOrder.size()]) {}

void set_browse_fragments_enabled(bool on) { enabled.store(on); }

PreparedObjects* prepared_objects(const library::Index& index, const std::string& base_url) {
  if (!enabled.load()) return nullptr;
  Snapshot& s = index.derived.get<Snapshot>([&] { return new Snapshot(index); });
  const bool files = file_addresses_now();
  const std::set<std::string>& tags = cds_thread_state().tags;
  std::lock_guard<std::mutex> lock(s.mutex);
  for (const auto& set : s.sets) {
    if (set->files == files && set->base_url == base_url && set->tags == tags) return set.get();
  }
  if (s.sets.size() >= kMaxSets) return nullptr;
  s.sets.push_back(std::make_unique<PreparedObjects>(s, base_url, files, tags));
  return s.sets.back().get();
}

namespace {

LazyText* slot_of(PreparedObjects& objects, uint64_t id) {
  const auto it = objects.snapshot.slots.find(id);
  return it == objects.snapshot.slots.end() ? nullptr : &objects.entries[it->second];
}

bool append(std::string& out, const std::string& text) {
  out += text;
  return !text.empty();
}

}  // namespace

bool append_prepared_track(PreparedObjects& objects, const library::Entry& track,
                           std::string_view escaped_parent_id, std::string& out) {
  LazyText* slot = slot_of(objects, track.id);
  if (slot == nullptr) return false;
  const std::string& body = slot->get(
      [&] { return didl_item_body(objects.snapshot.index, track, objects.base_url, objects.files); });
  count_address(objects.files);
  append_item_start(out, track.id, escaped_parent_id);
  out += body;
  return true;
}

bool append_prepared_entry(PreparedObjects& objects, const library::Entry& entry, std::string& out) {
  const library::Index& index = objects.snapshot.index;
  if (!entry.isFolder) {
    return append_prepared_track(objects, entry, xml_escape(parent_object_id(index, entry)), out);
  }
  LazyText* slot = slot_of(objects, entry.id);
  if (slot == nullptr) return false;
  return append(out, slot->get([&] { return didl_entry(index, entry, objects.base_url, {}); }));
}

bool append_prepared_album(PreparedObjects& objects, uint64_t position, std::string& out) {
  const library::Index& index = objects.snapshot.index;
  if (position >= index.albumOrder.size()) return false;
  return append(out, objects.albums[position].get([&] {
    const uint64_t id = index.albumOrder[position];
    const auto a = index.albums.find(id);
    if (a == index.albums.end()) return std::string();
    const std::vector<uint64_t>& tracks = a->second.trackIds;
    return didl_album(index, "A:" + hex_id(id), "A", a->second, tracks.size(), tracks.empty() ? 0 : tracks[0],
                      objects.base_url);
  }));
}
