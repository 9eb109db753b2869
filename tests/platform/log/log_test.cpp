/*
 * Checks a logger by the bytes it puts out. Most tests point the logger at a pipe through Capture,
 * let it write, call Finish to end the capture, and only then match the text against a time stamp
 * and the expected rest. The exit test forks instead, because the call under test ends its
 * process, and reads the child's line from a pipe of its own. The time test needs no pipe, as it
 * looks at a formatted line directly.
 */
#include "internal/platform/log/log.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Captures everything the logger writes while alive, through a pipe read by
// a thread so that large outputs cannot block the writers.
class Capture {
 public:
  // The reader runs before the output is switched, so the pipe is drained from the first write on.
  // The descriptor returned by SetOutput is kept for Finish to put back.
  Capture() {
    if (pipe(fds_) != 0) {
      throw std::runtime_error("pipe");
    }
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) {
        out_.append(buf, static_cast<size_t>(n));
      }
    });
    old_ = platform::log::SetOutput(fds_[1]);
  }
  // The order matters. The logger must leave the pipe before its write end is closed, and that
  // close is what makes read return 0 so that join can end. The text is read only after the join,
  // when the thread no longer appends to it. Call this once for each Capture, because destroying a
  // std::thread that is still joinable ends the program.
  std::string Finish() {
    platform::log::SetOutput(old_);
    close(fds_[1]);
    reader_.join();
    close(fds_[0]);
    return out_;
  }

 private:
  int fds_[2];
  int old_;
  std::thread reader_;
  std::string out_;
};

const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST(LogTest, LineFormatAndLineFeedRule) {
  struct Case {
    std::string message;
    std::string rest;  // what follows the time stamp
  } cases[] = {
      {"hello", "hello\n"}, {"ends with feed\n", "ends with feed\n"}, {"two feeds\n\n", "two feeds\n\n"},
      {"", "\n"},           {"inner\nfeed", "inner\nfeed\n"},
  };
  for (const auto& c : cases) {
    Capture cap;
    platform::log::Print(c.message);
    std::string out = cap.Finish();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, kStamp, std::regex_constants::match_continuous)) << out;
    EXPECT_EQ(out.substr(m.length()), c.rest) << "message " << c.message;
  }
}

TEST(LogTest, StampIsLocalTime) {
  // The second may change while the line is made, so a stamp from either side of the call is
  // accepted.
  std::time_t before = std::time(nullptr);
  std::string line = platform::log::FormatLine("x");
  std::time_t after = std::time(nullptr);
  auto stamp = [](std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S x\n", &tm);
    return std::string(buf);
  };
  EXPECT_TRUE(line == stamp(before) || line == stamp(after)) << line;
}

TEST(LogTest, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8, kLines = 300;
  Capture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long enough that a split write would show.
      std::string body(2000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        platform::log::Print("t" + std::to_string(t) + " " + body);
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  std::string out = cap.Finish();

  // One digit is enough for the thread number, since kThreads is 8. The captured digit tells which
  // letter the 2000 bytes after it must repeat.
  const std::regex head(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} t(\d) )");
  int counts[kThreads] = {};
  size_t pos = 0, total = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string l = out.substr(pos, nl - pos);
    pos = nl + 1;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(l, m, head, std::regex_constants::match_continuous)) << l.substr(0, 80);
    int t = std::stoi(m[1]);
    ASSERT_EQ(l.substr(m.length()), std::string(2000, static_cast<char>('a' + t)));
    ++counts[t];
    ++total;
  }
  EXPECT_EQ(total, size_t{kThreads * kLines});
  for (int c : counts) {
    EXPECT_EQ(c, kLines);
  }
}

TEST(LogTest, FatalWritesTheLineAndExitsWithOne) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    platform::log::SetOutput(fds[1]);
    platform::log::Fatal("listen tcp :80: bind: address already in use");
  }
  // The parent has to drop its own copy of the write end, or read would never see the end of the
  // data after the child exits.
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_TRUE(std::regex_match(
      out,
      std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} listen tcp :80: bind: address already in use\n)")))
      << out;
}

}  // namespace
