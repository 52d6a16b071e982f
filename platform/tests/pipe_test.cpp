// Pipes: exact reads and complete writes with time-outs, the end of the other side, and
// pipe capacity.
#include "platform/tests/test_support.h"
#include "platform/pipe.h"
#include "platform/system.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using testsupport::Pipe;

TEST(PipeTest, ExactReadCollectsPartialWrites) {
  Pipe p;
  // Three writes of 2, 3 and 1 bytes make up the 6 that the reader asks for. The read has to go on
  // across them, whatever their timing.
  std::thread writer([&] {
    for (const char* piece : {"ab", "cde", "f"})
      EXPECT_EQ(platform::pipe_write_all(p.w, piece, std::char_traits<char>::length(piece), 1000), 0);
  });
  char buf[6];
  EXPECT_EQ(platform::pipe_read_exact(p.r, buf, 6, 5000), platform::kPipeOk);
  EXPECT_EQ(std::string(buf, 6), "abcdef");
  writer.join();
}

// What is there comes back at once, however little; the end of the writers ends it.
TEST(PipeTest, ReadSomeGivesWhatIsThere) {
  Pipe p;
  ASSERT_EQ(platform::pipe_write_all(p.w, "ab", 2, 1000), 0);
  // Much larger than the two bytes in the pipe, so a read that tried to fill the buffer would not
  // return here.
  char buf[4096];
  size_t got = 0;
  EXPECT_EQ(platform::pipe_read_some(p.r, buf, sizeof buf, &got), platform::kPipeOk);
  EXPECT_EQ(std::string(buf, got), "ab");
  std::thread writer([&] {
    // Gives the reader time to block on the empty pipe first, so this checks waiting for data as
    // well as taking it.
    platform::sleep_ms(20);
    EXPECT_EQ(platform::pipe_write_all(p.w, "c", 1, 1000), 0);
    p.close_writer();
  });
  EXPECT_EQ(platform::pipe_read_some(p.r, buf, sizeof buf, &got), platform::kPipeOk);
  EXPECT_EQ(std::string(buf, got), "c");
  // The byte was delivered before the end was reported. Closed comes only when the pipe is empty
  // and no writer is left.
  EXPECT_EQ(platform::pipe_read_some(p.r, buf, sizeof buf, &got), platform::kPipeClosed);
  EXPECT_EQ(got, 0u);
  writer.join();
  EXPECT_EQ(platform::pipe_read_some(platform::kInvalidPipe, buf, sizeof buf, &got), platform::kPipeError);
}

TEST(PipeTest, EndOfTheWriterBeforeAllBytes) {
  Pipe p;
  ASSERT_EQ(platform::pipe_write_all(p.w, "xyz", 3, 1000), 0);
  p.close_writer();
  char buf[5];
  // A value the call cannot produce, so the 3 below must have been stored by it. A short read is
  // reported as closed together with the bytes that did arrive.
  size_t got = 99;
  EXPECT_EQ(platform::pipe_read_exact(p.r, buf, 5, 1000, &got), platform::kPipeClosed);
  EXPECT_EQ(got, 3u);
  // A time-out of -1 waits without limit, yet this returns at once because the end of the writers
  // is already known.
  EXPECT_EQ(platform::pipe_read_exact(p.r, buf, 1, -1, &got), platform::kPipeClosed);
  EXPECT_EQ(got, 0u);
}

TEST(PipeTest, TimeOuts) {
  Pipe p;
  char buf[1];
  EXPECT_EQ(platform::pipe_read_exact(p.r, buf, 1, 0), platform::kPipeTimeout);
  EXPECT_EQ(platform::pipe_wait_readable(p.r, 0), platform::kPipeTimeout);
  // A full pipe refuses more within the time-out.
  const int size = platform::pipe_get_size(p.w);
  ASSERT_GT(size, 0);
  // Filling the pipe to exactly its capacity succeeds with no reader at work; one byte more then
  // has no room, and a time-out of 0 gives up at once.
  const std::string fill(static_cast<size_t>(size), 'f');
  ASSERT_EQ(platform::pipe_write_all(p.w, fill.data(), fill.size(), 1000), 0);
  EXPECT_EQ(platform::pipe_write_all(p.w, "x", 1, 0), platform::kPipeTimeout);
  EXPECT_EQ(platform::pipe_wait_readable(p.r, 0), platform::kPipeOk);
}

TEST(PipeTest, VanishedReaderGivesClosedNotASignal) {
  Pipe p;
  p.close_reader();
  // By default a write to a pipe without a reader raises SIGPIPE and ends the process, so reaching
  // the next line is part of the check.
  EXPECT_EQ(platform::pipe_write_all(p.w, "x", 1, 1000), platform::kPipeClosed);
  EXPECT_EQ(platform::pipe_write_all(p.w, "x", 1, -1), platform::kPipeClosed);
}

TEST(PipeTest, InvalidHandles) {
  char buf[1];
  EXPECT_EQ(platform::pipe_read_exact(platform::kInvalidPipe, buf, 1, 0), platform::kPipeError);
  EXPECT_EQ(platform::pipe_write_all(platform::kInvalidPipe, buf, 1, 0), platform::kPipeError);
  EXPECT_FALSE(platform::pipe_valid(platform::kInvalidPipe));
  EXPECT_EQ(platform::pipe_get_size(platform::kInvalidPipe), platform::kPipeError);
  // Starts as a number that looks valid, to show that a failed duplicate resets it and leaves the
  // caller nothing to close by mistake.
  platform::PipeHandle copy = 7;
  EXPECT_EQ(platform::pipe_duplicate(platform::kInvalidPipe, &copy), platform::kPipeError);
  EXPECT_EQ(copy, platform::kInvalidPipe);
  platform::pipe_close(platform::kInvalidPipe);  // ignored
}

TEST(PipeTest, SizeAndDuplicate) {
  Pipe p;
  // At least, not exactly, because the kernel may round the size up. The read end reports the new
  // size too, since both ends share one buffer.
  EXPECT_GE(platform::pipe_set_size(p.w, 131072), 131072);
  EXPECT_GE(platform::pipe_get_size(p.r), 131072);
  EXPECT_EQ(platform::pipe_set_size(p.w, 0), platform::kPipeError);
  platform::PipeHandle copy;
  ASSERT_EQ(platform::pipe_duplicate(p.w, &copy), platform::kPipeOk);
  EXPECT_TRUE(platform::pipe_valid(copy));
  ASSERT_EQ(platform::pipe_write_all(copy, "d", 1, 1000), 0);
  platform::pipe_close(copy);
  // Both write ends must be closed before the reader can see the end. It asks for 2 bytes, gets
  // the 1 written through the copy, and then closed.
  p.close_writer();  // the copy was the last other writer: the reader sees its byte, then the end
  char buf[2];
  size_t got = 0;
  EXPECT_EQ(platform::pipe_read_exact(p.r, buf, 2, 1000, &got), platform::kPipeClosed);
  EXPECT_EQ(got, 1u);
}

}  // namespace
