// Probing fixture bytes as files: each is written to a temporary folder and probed the way
// the scan does it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/testing/media_fixtures.h"
#include "common/text_unicode.h"
#include "platform/tests/test_support.h"
#include "server/library/probe.h"

namespace librarytest {

struct Probed {
  bool ok = false;
  library::AudioProps props;
  library::Tags tags;
};

// Writes the bytes into dir under name and probes them as the given format.
inline Probed probe_bytes(const testsupport::TempDir& dir, const fixtures::Bytes& bytes,
                          library::AudioFormat format, const std::string& name = "track") {
  const std::string path = dir.put(name, std::string(bytes.begin(), bytes.end()));
  Probed p;
  p.ok = library::probe_audio_file(utf8_to_wide(path), format, bytes.size(), p.props, p.tags);
  return p;
}

// Offset of the first occurrence of needle in haystack (for picture offsets), or npos.
inline size_t offset_of(const fixtures::Bytes& haystack, const fixtures::Bytes& needle) {
  const auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
  return it == haystack.end() ? std::string::npos : static_cast<size_t>(it - haystack.begin());
}

}  // namespace librarytest
