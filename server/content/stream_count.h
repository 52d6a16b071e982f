// How many media files are being streamed right now. The MusicBrainz client holds its
// requests back while any is; streaming raises the count when it opens a track and lowers
// it when the open file is finally released. Any thread.
#pragma once

#include <cstdint>

// A track stream has been opened.
void note_stream_start();
// That stream is over (finished or broken off); the count never goes below 0. Wakes every
// waiter of wait_until_no_streams.
void note_stream_end();
// Streams open now.
int32_t streams_open();
// Blocks while any stream is open.
void wait_until_no_streams();
