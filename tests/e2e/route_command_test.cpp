// The route command end to end: the built binary, a route file in a
// temporary directory, and byte-exact output.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace e2e {
namespace {

using testsupport::ReadFile;
using testsupport::RunAgent;
using testsupport::TempDir;
using testsupport::WriteFile;
using Args = std::vector<std::string>;

// Runs the built agent's proxy subcommand in temporary directories and compares exit status,
// output, file content, file mode and directory listing with fixed expectations. Two tables drive
// the failing and the succeeding command lines, and routeFile builds the expected files, so its
// layout must match the program's byte for byte. The mode doubles as a write detector: seeds are
// set to 0644, while a file the command writes ends up 0600. Further tests cover unusable paths,
// the order of flushes and rename, and many writers at once.
const std::string kUsage =
    "Usage of proxy:\n"
    "  -db string\n"
    "    \troute file path (default \"./routes.json\")\n";

// Writes the expected JSON by hand, so spacing and field order are pinned too. Each route but the
// last closes with a comma: of two routes, the first ends in "}," and the second in "}". Names go
// in unescaped and in the given order, so callers must list routes in the order the program stores
// them.
std::string routeFile(const std::vector<std::pair<std::string, int>>& routes) {
  std::string out = "{\n  \"routes\": [\n";
  for (size_t i = 0; i < routes.size(); ++i) {
    out += "    {\n      \"Hostname\": \"" + routes[i].first +
           "\",\n      \"Port\": " + std::to_string(routes[i].second) +
           (i + 1 < routes.size() ? "\n    },\n" : "\n    }\n");
  }
  return out + "  ]\n}\n";
}

const std::string kSeed = routeFile({{"a.example", 8080}});

// The mask keeps the permission and special bits and drops the file type. A failed stat gives 0,
// which matches neither 0644 nor 0600, so a missing file fails the comparison.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Directory iteration has no fixed order, so the names are sorted to compare as a list. Hidden
// names are included, which is how a leftover .routes- temporary file would show up.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Several rows hold two mistakes and so pin the order of the checks: shop+1 with port 0 reports
// the port, and an empty -db path is reported before the unknown command nonsense.
TEST(RouteCommand, FailuresLeaveTheRouteFileAlone) {
  struct Case {
    Args args;
    std::string err;
    // Rows that leave this out start from the one-route seed. The last two override it, with an
    // empty file and with a second route whose port is 0.
    std::string seed = kSeed;
  } cases[] = {
      {{"proxy"}, "error: usage: agent proxy [-db path] <add|update|edit> hostname port\n"},
      {{"proxy", "-db", ""}, "error: usage: agent proxy [-db path] <add|update|edit> hostname port\n"},
      {{"proxy", "--"}, "error: usage: agent proxy [-db path] <add|update|edit> hostname port\n"},
      {{"proxy", "-db", "", "add", "shop.example", "80"}, "error: route file path must not be empty\n"},
      {{"proxy", "-db=", "nonsense"}, "error: route file path must not be empty\n"},
      {{"proxy", "add", "shop.example"}, "error: usage: agent proxy add hostname port\n"},
      {{"proxy", "update"}, "error: usage: agent proxy update hostname port\n"},
      {{"proxy", "edit", "shop.example", "80", "extra"}, "error: usage: agent proxy edit hostname port\n"},
      {{"proxy", "add", "shop.example", "-db", "other.json", "80"},
       "error: usage: agent proxy add hostname port\n"},
      {{"proxy", "remove", "shop.example", "80"},
       "error: unknown proxy command \"remove\"; use add, update, or edit\n"},
      {{"proxy", "ADD", "shop.example", "80"},
       "error: unknown proxy command \"ADD\"; use add, update, or edit\n"},
      {{"proxy", "remove"}, "error: unknown proxy command \"remove\"; use add, update, or edit\n"},
      {{"proxy", "re\"mo\tve"}, "error: unknown proxy command \"re\\\"mo\\tve\"; use add, update, or edit\n"},
      {{"proxy", "-", "add", "x", "1"}, "error: unknown proxy command \"-\"; use add, update, or edit\n"},
      {{"proxy", "add", "shop.example", "0"}, "error: port must be an integer between 1 and 65535\n"},
      {{"proxy", "add", "shop+1", "0"}, "error: port must be an integer between 1 and 65535\n"},
      {{"proxy", "add", "shop.example", "65536"}, "error: port must be an integer between 1 and 65535\n"},
      {{"proxy", "add", "shop.example", " 80"}, "error: port must be an integer between 1 and 65535\n"},
      {{"proxy", "add", "shop+1", "80"}, "error: hostname contains invalid character '+'\n"},
      {{"proxy", "add", "", "80"}, "error: hostname must not be empty\n"},
      {{"proxy", "add", "a.example", "80"}, "error: route already exists\n"},
      {{"proxy", "add", " A.Example. ", "80"}, "error: route already exists\n"},
      {{"proxy", "update", "nope.example", "80"}, "error: route not found\n"},
      {{"proxy", "edit", "nope.example", "80"}, "error: route not found\n"},
      {{"proxy", "-h"}, kUsage + "error: flag: help requested\n"},
      {{"proxy", "--help", "add", "shop.example", "80"}, kUsage + "error: flag: help requested\n"},
      {{"proxy", "-x", "add", "shop.example", "80"},
       "flag provided but not defined: -x\n" + kUsage + "error: flag provided but not defined: -x\n"},
      {{"proxy", "-db"}, "flag needs an argument: -db\n" + kUsage + "error: flag needs an argument: -db\n"},
      {{"proxy", "---db", "x", "add", "shop.example", "80"},
       "bad flag syntax: ---db\n" + kUsage + "error: bad flag syntax: ---db\n"},
      {{"proxy", "-=x", "add"}, "bad flag syntax: -=x\n" + kUsage + "error: bad flag syntax: -=x\n"},
      {{"proxy", "add", "shop.example", "80"},
       "error: decode route file: json: unexpected end of JSON input\n",
       ""},
      {{"proxy", "add", "shop.example", "80"},
       "error: invalid route 2: port must be between 1 and 65535\n",
       R"({"routes":[{"Hostname":"a.example","Port":1},{"Hostname":"b.example","Port":0}]})"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.File("routes.json");
    WriteFile(path, c.seed);
    // The mode is set explicitly so that the umask can't change it. Even a rewrite with identical
    // bytes would be noticed, because written files get 0600.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    auto r = RunAgent(c.args, dir.Path());
    std::string shown;
    for (const auto& a : c.args) {
      shown += " [" + a + "]";
    }
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(r.err, c.err) << shown;
    EXPECT_EQ(ReadFile(path), c.seed) << shown;
    EXPECT_EQ(modeOf(path), 0644u) << shown;
    // A single entry proves that no temporary file stayed behind and that a -db given after the
    // command, as in the other.json row, created nothing.
    EXPECT_EQ(entries(dir.Path()), std::vector<std::string>{"routes.json"}) << shown;
  }
}

// A directory stands where the route file should be. It can be opened but not read, and this holds
// for root as well, whereas a file without read permission would still open for root.
TEST(RouteCommand, UnreadableRouteFile) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("routes.json").c_str(), 0700), 0);
  auto r = RunAgent({"proxy", "add", "shop.example", "80"}, dir.Path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: read route file: read ./routes.json: is a directory\n");
}

// A missing route file is no error by itself, as the other.json row in Successes shows. Here its
// directory is absent too, so the command fails when it creates its temporary file beside the
// target.
TEST(RouteCommand, MissingDirectory) {
  TempDir dir;
  auto r = RunAgent({"proxy", "-db", "missing/routes.json", "add", "shop.example", "80"}, dir.Path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: create temporary route file: open missing/.routes-")) << r.err;
  EXPECT_TRUE(r.err.ends_with(".tmp: no such file or directory\n")) << r.err;
  EXPECT_TRUE(entries(dir.Path()).empty());
}

// The rows pin how input is normalized: Shop.EXAMPLE. with port 0080 is echoed with the name as
// typed and port 80, and stored as shop.example. The route 0.example lands before a.example, not
// at the end. A repeated -db takes the last value, and -db accepts even -x as its value.
TEST(RouteCommand, Successes) {
  struct Case {
    Args args;
    std::string out;
    std::map<std::string, std::string> files;  // every file in the directory afterwards
    std::string written = "routes.json";       // the one file rewritten (mode 0600)
  } cases[] = {
      {{"proxy", "add", "Shop.EXAMPLE.", "0080"},
       "proxy route Shop.EXAMPLE. -> 127.0.0.1:80\n",
       {{"routes.json", routeFile({{"a.example", 8080}, {"shop.example", 80}})}}},
      {{"proxy", "add", "0.example", "65535"},
       "proxy route 0.example -> 127.0.0.1:65535\n",
       {{"routes.json", routeFile({{"0.example", 65535}, {"a.example", 8080}})}}},
      {{"proxy", "--", "add", "shop.example", "80"},
       "proxy route shop.example -> 127.0.0.1:80\n",
       {{"routes.json", routeFile({{"a.example", 8080}, {"shop.example", 80}})}}},
      {{"proxy", "--db=other.json", "add", "shop.example", "80"},
       "proxy route shop.example -> 127.0.0.1:80\n",
       {{"routes.json", kSeed}, {"other.json", routeFile({{"shop.example", 80}})}},
       "other.json"},
      {{"proxy", "-db", "other.json", "-db", "routes.json", "add", "shop.example", "80"},
       "proxy route shop.example -> 127.0.0.1:80\n",
       {{"routes.json", routeFile({{"a.example", 8080}, {"shop.example", 80}})}}},
      {{"proxy", "-db", "-x", "add", "shop.example", "80"},
       "proxy route shop.example -> 127.0.0.1:80\n",
       {{"routes.json", kSeed}, {"-x", routeFile({{"shop.example", 80}})}},
       "-x"},
      {{"proxy", "update", "a.example", "9"},
       "proxy route a.example -> 127.0.0.1:9\n",
       {{"routes.json", routeFile({{"a.example", 9}})}}},
      {{"proxy", "edit", "A.Example", "8080"},
       "proxy route A.Example -> 127.0.0.1:8080\n",
       {{"routes.json", kSeed}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir.File("routes.json"), kSeed);
    ASSERT_EQ(chmod(dir.File("routes.json").c_str(), 0644), 0);
    auto r = RunAgent(c.args, dir.Path());
    std::string shown;
    for (const auto& a : c.args) {
      shown += " [" + a + "]";
    }
    EXPECT_EQ(r.status, 0) << shown << " " << r.err;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.err, "") << shown;
    std::vector<std::string> want;
    for (const auto& [name, content] : c.files) {
      want.push_back(name);
      EXPECT_EQ(ReadFile(dir.File(name)), content) << shown << " " << name;
    }
    EXPECT_EQ(entries(dir.Path()), want) << shown;
    // The file the command wrote is owner-only (even when its content came out the
    // same); one it did not touch keeps its mode.
    for (const auto& name : want) {
      EXPECT_EQ(modeOf(dir.File(name)), name == c.written ? 0600u : 0644u) << shown << " " << name;
    }
  }
}

// What reaches the disk, seen in the system calls of the built binary (a
// preloaded library records each fsync and rename as it is made): every
// command that writes flushes the temporary file holding the new routes,
// renames it over the route file, then flushes the directory.
TEST(RouteCommand, ChangesAreFlushedToDiskAroundTheRename) {
  TempDir dir;
  // The log lives in its own directory so that the final listing of the route directory still
  // holds just routes.json.
  TempDir logDir;
  const std::string real = std::filesystem::canonical(dir.Path());
  const std::string path = real + "/routes.json";
  const std::string log = logDir.File("syscalls.log");
  const Args cases[] = {
      {"proxy", "-db", path, "add", "a.example", "8080"},  // a new route file
      {"proxy", "-db", path, "add", "b.example", "80"},
      {"proxy", "-db", path, "update", "a.example", "9"},
      {"proxy", "-db", path, "edit", "b.example", "80"},  // the same content, written again
  };
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The value is copied because the setenv calls below may invalidate the pointer from getenv.
  const std::string asanBefore = asan != nullptr ? asan : "";
  for (const auto& args : cases) {
    SCOPED_TRACE(args[3] + " " + args[4]);
    std::filesystem::remove(log);
    // A preloaded library comes before a sanitizer's runtime in the load order.
    setenv("ASAN_OPTIONS", (asanBefore + ":verify_asan_link_order=0").c_str(), 1);
    setenv("AGENT_TEST_SYSCALL_LOG", log.c_str(), 1);
    setenv("LD_PRELOAD", SYSCALL_RECORD_LIBRARY, 1);
    auto r = RunAgent(args);
    unsetenv("LD_PRELOAD");
    unsetenv("AGENT_TEST_SYSCALL_LOG");
    if (asan != nullptr) {
      setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
    } else {
      unsetenv("ASAN_OPTIONS");
    }
    // The environment is restored before this first assertion, since a failed ASSERT returns from
    // the test at once.
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string content = ReadFile(path);
    std::vector<std::string> calls;
    std::istringstream in(ReadFile(log));
    for (std::string line; std::getline(in, line);) {
      calls.push_back(line);
    }
    ASSERT_EQ(calls.size(), 3u) << ReadFile(log);
    // fsync <dir>/.routes-<n>.tmp <size of the new content>
    const std::string tempPrefix = "fsync " + real + "/.routes-";
    const std::string size = " " + std::to_string(content.size());
    // The size recorded at the flush equals the size of the final route file, so the new content
    // was already complete when it was flushed.
    ASSERT_TRUE(calls[0].starts_with(tempPrefix) && calls[0].ends_with(".tmp" + size)) << calls[0];
    // Cuts out the path between the six characters of "fsync " and the size. For "fsync
    // /t/.routes-7.tmp 64" that is 25 - 6 - 3 = 16 characters, giving /t/.routes-7.tmp.
    const std::string temp = calls[0].substr(6, calls[0].size() - 6 - size.size());
    EXPECT_EQ(calls[1], "rename " + temp + " " + path);
    // A directory's own size depends on the file system, so it is left out. The space after the
    // path keeps a file inside the directory from matching.
    EXPECT_TRUE(calls[2].starts_with("fsync " + real + " ")) << calls[2];
  }
  EXPECT_EQ(entries(real), std::vector<std::string>{"routes.json"});
}

// An add has to keep the routes already in the file, so two processes that both start from the
// same old content could lose one addition. All forty are started before the first is waited for,
// each with its own pair, from host0 with 1000 to host39 with 1039.
TEST(RouteCommand, ManyConcurrentAddsAreAllKept) {
  TempDir dir;
  const std::string path = dir.File("routes.json");
  constexpr int kProcs = 40;
  std::string bin = AGENT_BINARY;
  std::vector<pid_t> pids;
  // posix_spawn rather than fork: nothing runs in the child before exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (int i = 0; i < kProcs; ++i) {
    std::vector<std::string> args = {
        bin, "proxy", "-db", path, "add", "host" + std::to_string(i) + ".example", std::to_string(1000 + i)};
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ), 0);
    pids.push_back(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  for (pid_t pid : pids) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }

  std::string content = ReadFile(path);
  for (int i = 0; i < kProcs; ++i) {
    // Repeats routeFile's layout for one route. The newline after the port keeps a longer number
    // with the same first digits from matching, and the route's place in the file does not matter.
    std::string entry = "\"Hostname\": \"host" + std::to_string(i) +
                        ".example\",\n      \"Port\": " + std::to_string(1000 + i) + "\n";
    EXPECT_NE(content.find(entry), std::string::npos) << "host" << i << " lost";
  }
  EXPECT_EQ(entries(dir.Path()), std::vector<std::string>{"routes.json"});
  EXPECT_EQ(modeOf(path), 0600u);
}

}  // namespace
}  // namespace e2e
