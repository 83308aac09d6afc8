// Reading with a deadline from a pipe: every way the read can end.

#include "plovane/common/deadline_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "plovane/common/unique_fd.h"

using namespace plovane;
using namespace std::chrono_literals;

// Each case fills a fresh pipe before the read starts and either closes the writing end or keeps
// it open, so the outcome depends only on what the pipe holds and needs no second thread.
TEST(DeadlineReadTest, EndsAsTheWriterDoes) {
  struct Case {
    const char* name;
    std::string written;
    bool writerCloses;
    WaitFirst waitFirst;
    std::optional<ErrorKind> failure;
  };
  // Four bytes are asked for each time. With "ab" and a closed writer, the first read takes two,
  // the next returns zero with two still wanted, and the result is invalid; with nothing written,
  // that zero comes before the first byte and means endOfInput.
  const Case cases[] = {
      {"all bytes there", "abcd", true, WaitFirst::yes, std::nullopt},
      {"more than asked, read first", "abcdef", false, WaitFirst::no, std::nullopt},
      {"nothing, then the end", "", true, WaitFirst::yes, ErrorKind::endOfInput},
      {"some, then the end", "ab", true, WaitFirst::no, ErrorKind::invalid},
      {"nothing while the writer stays", "", false, WaitFirst::no, ErrorKind::timedOut},
      {"some while the writer stays", "abc", false, WaitFirst::yes, ErrorKind::timedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    // Non-blocking, so that reading first is allowed; waiting first works on either kind.
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
    UniqueFd reader(ends[0]), writer(ends[1]);
    ASSERT_EQ(::write(writer.get(), c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size()));
    // Once the last writing end is closed, an emptied pipe reads as ended instead of not ready.
    if (c.writerCloses) writer.reset();
    char into[4] = {};
    const auto start = std::chrono::steady_clock::now();
    const Status status = readExactlyBy(reader.get(), into, sizeof into, start + 100ms, c.waitFirst);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!c.failure) {
      ASSERT_TRUE(status) << status.error().message;
      EXPECT_EQ(std::string(into, 4), c.written.substr(0, 4));
    } else {
      ASSERT_FALSE(status);
      EXPECT_TRUE(status.error().is(*c.failure)) << status.error().message;
    }
    if (c.failure == ErrorKind::timedOut) {
      // One millisecond of slack below the 100 ms deadline.
      EXPECT_GE(elapsed, 99ms);
    } else {
      EXPECT_LT(elapsed, 50ms);
    }
  }
}
