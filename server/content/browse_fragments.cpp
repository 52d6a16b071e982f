// Prepared DIDL-Lite of a snapshot's objects.
#include "server/content/browse_fragments.h"

#include <atomic>
#include <bit>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "server/content/didl.h"
#include "server/content/object_ids.h"

namespace {

// An object's text; a track's item goes on after its parentID attribute from `body` on.
struct Text {
  std::string text;
  size_t body = 0;
};

// A text made once: the first one stored wins, later makers throw theirs away.
class LazyText {
 public:
  LazyText() = default;
  LazyText(const LazyText&) = delete;
  LazyText& operator=(const LazyText&) = delete;
  ~LazyText() { delete text_.load(); }

  template <typename Make>
  const Text& get(Make&& make) {
    const Text* p = text_.load(std::memory_order_acquire);
    if (p != nullptr) return *p;
    auto made = std::make_unique<const Text>(make());
    if (text_.compare_exchange_strong(p, made.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
      return *made.release();
    }
    return *p;
  }

 private:
  std::atomic<const Text*> text_{nullptr};
};

// How many ways of writing one snapshot keeps at most (addresses the server listens on
// times the tag settings met during its life).
constexpr size_t kMaxSets = 8;

}  // namespace

namespace browse_detail {

// What all ways of writing one snapshot share: each entry's slot, found by its id in an
// open-addressing table (ids are hashes already, so their low bits spread well).
struct Snapshot {
  explicit Snapshot(const library::Index& i) : index(i) {
    entries.reserve(index.entries.size());
    const size_t size = std::bit_ceil(index.entries.size() * 2 + 2);
    table.assign(size, Probe{});
    mask = size - 1;
    for (const auto& [id, e] : index.entries) {
      size_t at = id & mask;
      while (table[at].id != 0) at = (at + 1) & mask;
      table[at] = {id, static_cast<uint32_t>(entries.size())};
      entries.push_back(&e);
    }
  }

  // The entry's slot, or -1.
  int64_t slot_of(uint64_t id) const {
    if (id == 0) return -1;
    for (size_t at = id & mask;; at = (at + 1) & mask) {
      if (table[at].id == id) return table[at].slot;
      if (table[at].id == 0) return -1;
    }
  }

  struct Probe {
    uint64_t id = 0;  // 0: free (no entry has id 0)
    uint32_t slot = 0;
  };
  const library::Index& index;
  std::vector<Probe> table;
  size_t mask = 0;
  std::vector<const library::Entry*> entries;  // by slot
  std::mutex mutex;                            // guards sets
  std::vector<std::unique_ptr<PreparedObjects>> sets;
};

}  // namespace browse_detail

class PreparedObjects {
 public:
  PreparedObjects(const browse_detail::Snapshot& s, std::string url, bool f, std::set<std::string> t)
      : snapshot(s),
        base_url(std::move(url)),
        files(f),
        tags(std::move(t)),
        entries(new LazyText[s.entries.size()]),
        albums(new LazyText[s.index.albumOrder.size()]) {}

  const browse_detail::Snapshot& snapshot;
  const std::string base_url;
  const bool files;
  const std::set<std::string> tags;
  std::unique_ptr<LazyText[]> entries;  // by slot, as a folder lists it
  std::unique_ptr<LazyText[]> albums;   // by position in albumOrder
};

PreparedObjects* prepared_objects(const library::Index& index, const std::string& base_url) {
  auto& s = index.derived.get<browse_detail::Snapshot>([&] { return new browse_detail::Snapshot(index); });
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

// The entry's text as its folder lists it, or null when the snapshot has no such entry.
const Text* entry_text(PreparedObjects& objects, uint64_t id) {
  const int64_t slot = objects.snapshot.slot_of(id);
  if (slot < 0) return nullptr;
  const Text& text = objects.entries[slot].get([&] {
    const library::Entry& e = *objects.snapshot.entries[static_cast<size_t>(slot)];
    const library::Index& index = objects.snapshot.index;
    if (e.isFolder) return Text{didl_entry(index, e, objects.base_url, {}), 0};
    Text t;
    append_item_start(t.text, e.id, xml_escape(parent_object_id(index, e)));
    t.body = t.text.size();
    t.text += didl_item_body(index, e, objects.base_url, objects.files);
    return t;
  });
  if (text.body != 0) count_address(objects.files);
  return &text;
}

}  // namespace

bool append_prepared_entry(PreparedObjects& objects, uint64_t id, std::string& out) {
  const Text* text = entry_text(objects, id);
  if (text == nullptr) return false;
  out += text->text;
  return !text->text.empty();
}

bool append_prepared_track(PreparedObjects& objects, uint64_t id, std::string_view escaped_parent_id,
                           std::string& out) {
  const Text* text = entry_text(objects, id);
  if (text == nullptr) return false;
  if (text->body == 0) {  // a folder
    out += text->text;
    return !text->text.empty();
  }
  append_item_start(out, id, escaped_parent_id);
  out.append(text->text, text->body);
  return true;
}

bool append_prepared_album(PreparedObjects& objects, uint64_t position, std::string& out) {
  const library::Index& index = objects.snapshot.index;
  if (position >= index.albumOrder.size()) return false;
  const Text& text = objects.albums[position].get([&] {
    const uint64_t id = index.albumOrder[position];
    const auto a = index.albums.find(id);
    if (a == index.albums.end()) return Text{};
    const std::vector<uint64_t>& tracks = a->second.trackIds;
    return Text{didl_album(index, "A:" + hex_id(id), "A", a->second, tracks.size(), tracks.empty() ? 0 : tracks[0],
                           objects.base_url),
                0};
  });
  out += text.text;
  return !text.text.empty();
}
