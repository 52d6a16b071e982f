// The album report: a plain text that explains how the music files were grouped into
// albums and lists the two situations that surprise users most: titles shown more than
// once (copies of one album, or albums that share a title) and folders whose tracks carry
// different album tags. Built anew from one snapshot for each request; any thread.
#pragma once

#include <string>

#include "server/library/library.h"

namespace library {

// The report of the published library.
std::string album_report();
// The report of one index.
std::string album_report_of(const Index& index);

}  // namespace library
