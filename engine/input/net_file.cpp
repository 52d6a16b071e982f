// Local files as streams: net_open_file makes up the HTTP/1.0 response header for the
// asked range, the net thread reads the file unbuffered straight into Buffer1 (or,
// where that is refused, through the system cache and a staging buffer).
#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/text.h"
#include "engine/engine_log.h"
#include "engine/input/net_internal.h"

namespace net_detail {

namespace {

// Delivers a local file into Buffer1 behind a made-up HTTP response header. net_open_file closes
// the previous stream, opens the file, fills g_net and g_stream under the Buffer1 lock and queues
// the work; serve_file then publishes the header and moves the file's bytes until the range is
// delivered, the stream is replaced or a read fails. The generation number ties the two together:
// serve_file tests it each time it takes the lock and leaves quietly once it is outdated.
// local_read_range stands apart and reads a range straight into the caller's memory.
constexpr uint64_t kAlign = platform::kUnbufferedAlign;
constexpr uint64_t kUnbufferedReadMax = 4194304;
constexpr uint64_t kStagingBytes = 262144;
constexpr uint64_t kRangeReadMax = 1048576;
uint8_t staging_buf[kStagingBytes];  // net thread only

// If kAlign were 4096, 10000 would round up to 12288 and down to 8192; an exact multiple stays as
// it is in both.
uint64_t round_up(uint64_t n) { return (n + kAlign - 1) / kAlign * kAlign; }
uint64_t round_down(uint64_t n) { return n / kAlign * kAlign; }

// An empty result leaves just the error number in the log line.
const char* open_failure_suffix(uint32_t error) {
  switch (error) {
    case 2:
    case 3:
      return ": not found";
    case 5:
      return ": access denied - the account the renderer runs under cannot read this folder";
    case 53:
    case 67:
      return ": network path not reachable";
    case platform::kErrorNotAFile:
      return ": not a regular file";
    default:
      return "";
  }
}

void finish_file(platform::FileHandle file) { platform::file_close(file); }

}  // namespace

// Owns the file handle from here on: each way out closes it, including the handle that may replace
// it midway.
void serve_file(uint32_t generation, platform::FileHandle file, bool unbuffered, uint64_t first,
                uint64_t left, const std::string& header, const std::string& path) {
  uint32_t error = 0;
  // Unbuffered reads must start on an aligned offset, so the read begins a little before the
  // wanted byte; the surplus is skipped when the first block is committed.
  const uint64_t seek_to = unbuffered ? round_down(first) : first;
  if (!platform::file_seek(file, seek_to, &error)) {
    ENGINE_LOG(verbosity(), 1, "local file: cannot move to byte %llu (error %lu)",
               static_cast<unsigned long long>(seek_to), static_cast<unsigned long>(error));
    end_stream(generation, NET_END_LOCAL);
    finish_file(file);
    return;
  }
  {
    std::lock_guard<RingLock> lock(g_buffer1.lock);
    // A newer stream owns the shared state now, so nothing is published and no end is reported.
    if (!is_current(generation)) {
      finish_file(file);
      return;
    }
    const size_t n = std::min(header.size(), kNetHeaderBytes - 1);
    std::memcpy(g_header_buf, header.data(), n);
    g_header_buf[n] = '\0';
    g_net.header_text = g_header_buf;
    g_net.header_len = n;
    // In the held state the loop below reads nothing and sleeps until the state changes and the
    // space event is signalled.
    g_net.state = g_net.hold_after_headers ? NET_HELD : NET_BODY;
  }
  wake_controller();

  for (;;) {
    uint64_t space = 0, received = 0;
    uint8_t* write_at = nullptr;
    {
      std::lock_guard<RingLock> lock(g_buffer1.lock);
      if (!is_current(generation)) break;
      if (g_net.state == NET_HELD) {
        space = 0;
      } else if (left == 0) {
        // Copied under the lock for the log line, which is written after the lock is released.
        received = g_net.bytes_received;
        // An end already recorded by someone else keeps its own end code.
        if (g_net.state > NET_ENDED) {
          g_net.state = NET_ENDED;
          g_net.end_code = NET_END_NORMAL;
        }
        space = UINT64_MAX;  // marks the end below
      } else {
        // A direct read needs one contiguous aligned stretch at the write position, so the run up
        // to the wrap counts, rounded down. Staged bytes are copied in by store, so there the
        // whole free space counts.
        space = unbuffered ? round_down(ring_writable_run(&g_buffer1)) : ring_free_space(&g_buffer1);
        write_at = g_buffer1.write;
        g_net.buffer_full = space == 0;
        // A quarter of the buffer, at most 64 MiB: 128 MiB gives 32 MiB, 512 MiB gives 64 MiB.
        g_net.low_water = std::min<uint64_t>(g_buffer1.size / 4, 67108864);
      }
    }
    if (space == UINT64_MAX) {
      ENGINE_LOG(verbosity(), 2, "end of local file (%llu bytes)",
                 static_cast<unsigned long long>(received));
      wake_decoder();
      wake_controller();
      break;
    }
    if (space == 0) {
      // Waits without a time limit, so whoever frees space, lifts the hold or replaces the stream
      // has to signal this event.
      space_event().wait(-1);
      continue;
    }

    // Bytes between the aligned start and the first wanted one. Only the first block can need
    // them: once it is committed, first lies on a boundary until the tail of the range.
    const uint64_t skip_in = first % kAlign;
    // The unbuffered length is rounded up and may run past the range; the excess is cut off after
    // the read. With kAlign at 4096, first 10000 and left 100, skip_in is 1808 and 4096 bytes are
    // read.
    const uint64_t want = unbuffered
        ? std::min({space, kUnbufferedReadMax, round_up(skip_in + left)})
        : std::min({space, kStagingBytes, left});
    const long long got = platform::file_read(file, unbuffered ? write_at : staging_buf,
                                              static_cast<size_t>(want), &error);
    if (got < 0 && unbuffered) {
      uint32_t reopen_error = 0;
      const platform::FileHandle buffered = platform::file_open_read(path, false, &reopen_error);
      // Resumes at the exact next undelivered byte, since nothing of the failed read was committed
      // and a buffered read needs no alignment.
      if (buffered != platform::kInvalidFile && platform::file_seek(buffered, first, &reopen_error)) {
        finish_file(file);
        file = buffered;
        unbuffered = false;
        ENGINE_LOG(verbosity(), 1,
                   "local file: unbuffered read refused (Windows error %lu) - reading on through "
                   "the system's file cache",
                   static_cast<unsigned long>(error));
        // Space is measured again, because the buffered path counts it differently.
        continue;
      }
      platform::file_close(buffered);
      error = reopen_error;
    }
    if (got < 0) {
      ENGINE_LOG(verbosity(), 1, "local file: read failed (error %lu)",
                 static_cast<unsigned long>(error));
      end_stream(generation, NET_END_LOCAL);
      break;
    }
    if (got == 0) {
      left = 0;  // the file is shorter than it was
      continue;
    }

    bool wake = false, changed = false;
    {
      std::lock_guard<RingLock> lock(g_buffer1.lock);
      // The stream was replaced during the read: the bytes are never committed and the handle is
      // closed after the loop.
      if (!is_current(generation)) break;
      uint64_t n = static_cast<uint64_t>(got);
      if (unbuffered) {
        const uint64_t skip = std::min(n, skip_in);
        // Drops the lead-in and whatever lies beyond the range: of 4096 bytes with skip 1808 and
        // left 100, 100 count.
        n = std::min(n - skip, left);
        // The read went into free space without the lock: it counts only where it landed.
        changed = g_buffer1.write != write_at || (skip > 0 && g_buffer1.read != write_at);
        if (!changed) {
          // Commits the lead-in too, because the bytes already lie in the ring in that order, then
          // moves the read position past it. That is right only while the ring is empty, which is
          // why the test above wants read at write_at when skip is not 0.
          ring_commit_write(&g_buffer1, skip + n);
          ring_advance_read(&g_buffer1, skip);
        }
      } else {
        n = std::min(n, left);
        store(staging_buf, n);
      }
      if (!changed) {
        first += n;
        left -= n;
        // Both position counters move before the accounting, inside the same lock as the commit.
        wake = account_stored(n, 0, false);
      }
    }
    if (changed) {
      // The commit was skipped, so the ring holds none of this block; going on would leave a hole
      // in the stream.
      ENGINE_LOG(verbosity(), 1, "local file: Buffer1 changed during a read - stream ended");
      end_stream(generation, NET_END_LOCAL);
      break;
    }
    if (wake) wake_controller();
    wake_decoder();
  }
  finish_file(file);
}

}  // namespace net_detail

using namespace net_detail;

void net_file_header(uint64_t size, uint64_t from, uint64_t to, char (&header)[256],
                     uint64_t* first, uint64_t* count) {
  int n = -1;
  *first = from;
  *count = 0;
  // Two zeros mean the whole file; an empty file also lands here and gets length 0.
  if (from == 0 && to == 0) {
    *count = size;
    n = format_text(header, sizeof header - 1, "HTTP/1.0 200 OK\r\nContent-Length: %llu\r\n\r\n",
                    static_cast<unsigned long long>(size));
  } else if (from < size && (to == 0 || to >= from)) {
    // The end is inclusive and 0 means up to the last byte. For size 1000, 100 to 199 gives 100
    // bytes, and 900 to 5000 is cut to 999, also 100 bytes.
    const uint64_t last = (to > 0 && to < size) ? to : size - 1;
    *count = last - from + 1;
    n = format_text(header, sizeof header - 1,
                    "HTTP/1.0 206 Partial Content\r\nContent-Range: bytes %llu-%llu/%llu\r\n"
                    "Content-Length: %llu\r\n\r\n",
                    static_cast<unsigned long long>(from), static_cast<unsigned long long>(last),
                    static_cast<unsigned long long>(size), static_cast<unsigned long long>(*count));
  } else {
    // Beyond the end, or a range that ends before it begins: nothing to deliver.
    n = format_text(header, sizeof header - 1,
                    "HTTP/1.0 416 Range Not Satisfiable\r\nContent-Range: bytes */%llu\r\n\r\n",
                    static_cast<unsigned long long>(size));
  }
  // A failed format leaves an empty header.
  header[n < 0 ? 0 : n] = '\0';
}

void net_open_file(const char* url, uint64_t from, uint64_t to, uint32_t prebuffer_bytes,
                   bool hold_after_headers) {
  net_close();
  const std::optional<std::string> path = file_url_to_path(url ? url : "");
  uint32_t unbuffered_error = 0;
  bool unbuffered = true;
  platform::FileHandle file = platform::kInvalidFile;
  if (path) file = platform::file_open_read(*path, true, &unbuffered_error);
  if (file == platform::kInvalidFile) {
    // The second try goes through the system cache, and open_local_as logs why if this fails as
    // well.
    unbuffered = false;
    file = open_local_as(url, false, nullptr);
    if (file != platform::kInvalidFile)
      ENGINE_LOG(verbosity(), 1,
                 "local file: cannot be read unbuffered (Windows error %lu) - reading %s through "
                 "the system's file cache",
                 static_cast<unsigned long>(unbuffered_error), url);
  }
  uint64_t size = 0;
  // Without a size no header can be made up, so this counts as a failed open.
  if (file != platform::kInvalidFile && !platform::file_size(file, &size, nullptr)) {
    platform::file_close(file);
    file = platform::kInvalidFile;
  }
  if (file == platform::kInvalidFile) {
    // No work is queued on this path; the failure shows only in the state and end code.
    std::lock_guard<RingLock> lock(g_buffer1.lock);
    g_net.state = NET_ENDED;
    g_net.end_code = NET_END_NO_CONNECTION;
    return;
  }

  char header[256];
  uint64_t first = 0, count = 0;
  net_file_header(size, from, to, header, &first, &count);
  if (from != 0 || to != 0)
    ENGINE_LOG(verbosity(), 2, "local file %s from byte %llu (%llu bytes)", url,
               static_cast<unsigned long long>(from), static_cast<unsigned long long>(count));
  else
    ENGINE_LOG(verbosity(), 2, "local file %s (%llu bytes)", url,
               static_cast<unsigned long long>(size));
  {
    std::lock_guard<RingLock> lock(g_buffer1.lock);
    // All positions return to the base, which empties the ring and drops the history of the
    // previous stream.
    g_buffer1.read = g_buffer1.write = g_buffer1.hist_start = g_buffer1.base;
    // Outdates any serve call still running for an earlier stream.
    ++g_stream.generation;
    g_net.push_back_len = g_net.push_back_pos = 0;
    g_stream.file = file;
    g_stream.unbuffered = unbuffered;
    g_stream.first = first;
    g_stream.count = count;
    std::memcpy(g_stream.file_header, header, sizeof header);
    // Kept so that serve_file can reopen the file if an unbuffered read is refused.
    g_stream.path = path ? *path : std::string();
    g_net.hold_after_headers = hold_after_headers;
    g_net.prebuffer_bytes = prebuffer_bytes;
    g_net.header_text = g_header_buf;
    g_net.header_len = 0;
    g_net.bytes_received = 0;
    g_net.rate_bps = 0;
    g_net.rate_window_tick = 0;
    g_net.rate_window_bytes = 0;
    g_net.state = NET_QUEUED;
    g_net.end_code = NET_END_NORMAL;
  }
  // Comes after the block above, so the net thread finds the job completely filled in.
  queue_work();
}

platform::FileHandle open_local_as(const char* url, bool unbuffered, uint32_t* win_error) {
  const std::optional<std::string> path = file_url_to_path(url ? url : "");
  if (!path) {
    // A failed unbuffered try is not logged here, because a buffered one can still follow.
    if (!unbuffered) ENGINE_LOG(verbosity(), 1, "local file: not a local file path: %s", url ? url : "");
    if (win_error) *win_error = 123;  // ERROR_INVALID_NAME
    return platform::kInvalidFile;
  }
  uint32_t error = 0;
  const platform::FileHandle file = platform::file_open_read(*path, unbuffered, &error);
  if (file == platform::kInvalidFile && !unbuffered)
    ENGINE_LOG(verbosity(), 1, "local file: cannot open %s (Windows error %lu%s)", url,
               static_cast<unsigned long>(error), open_failure_suffix(error));
  if (win_error) *win_error = error;
  return file;
}

// True only when all count bytes arrived; on false, dst may already hold the first part. Reads go
// in pieces of at most 1 MiB, so 2.5 MiB takes at least three.
bool local_read_range(const char* url, uint64_t offset, uint64_t count, void* dst) {
  const platform::FileHandle file = open_local_as(url, false, nullptr);
  if (file == platform::kInvalidFile) return false;
  uint64_t done = 0;
  if (platform::file_seek(file, offset, nullptr)) {
    auto* out = static_cast<uint8_t*>(dst);
    while (done < count) {
      const long long got = platform::file_read(
          file, out + done, static_cast<size_t>(std::min(count - done, kRangeReadMax)), nullptr);
      if (got <= 0) break;
      done += static_cast<uint64_t>(got);
    }
  }
  platform::file_close(file);
  return done == count;
}
