/*
 * Checks the file-backed route store from the outside: a test puts bytes at a path, calls List,
 * Add, Update or Delete, then compares the returned routes or error and the bytes left on disk.
 * The fixture gives each test its own temporary directory, a path in it with no file yet, and a
 * store opened on that path. Opening touches no file and later calls see new content, so a test
 * may write the file after the store exists. Other tests fork, start threads or hold the directory
 * lock to show that a change is written to a temporary file and renamed into place under that
 * lock.
 */
#include "internal/reverseproxy/adapter/storage/file/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/fs/fs.hpp"
#include "support/support.hpp"

namespace {

using reverseproxy::adapter::storage::file::Store;
using reverseproxy::domain::Route;
using reverseproxy::ports::ErrRouteAlreadyExists;
using reverseproxy::ports::ErrRouteNotFound;
using testsupport::DirEntries;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

const platform::Context kBg = platform::Context::Background();

// Exact bytes of a rewritten file: two-space indent, Hostname before Port, hostnames in ascending
// order and a final newline. It serves as input and as expected output, so a change of layout in
// the store must be made here, in oneRoute and in the literals inside the tests.
const std::string kTwoRoutes =
    "{\n"
    "  \"routes\": [\n"
    "    {\n"
    "      \"Hostname\": \"a.example\",\n"
    "      \"Port\": 8080\n"
    "    },\n"
    "    {\n"
    "      \"Hostname\": \"b.example\",\n"
    "      \"Port\": 9000\n"
    "    }\n"
    "  ]\n"
    "}\n";

// Builds the same layout for a single route. The host is pasted in without JSON escaping, so pass
// only names that need none.
std::string oneRoute(const std::string& host, int port) {
  return "{\n  \"routes\": [\n    {\n      \"Hostname\": \"" + host +
         "\",\n      \"Port\": " + std::to_string(port) + "\n    }\n  ]\n}\n";
}

// Uses lstat so that a symlink reports itself and not its target, which the symlink test depends
// on. A path that cannot be examined gives 0, which matches neither a regular file nor mode 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    return 0;
  }
  return st.st_mode;
}

class StoreTest : public ::testing::Test {
 protected:
  // Uses EXPECT because gtest's ASSERT macros work only in functions returning void; a failure is
  // recorded and a null pointer returned. Within the fixture this name hides the POSIX function,
  // so the lock tests have to write ::open.
  std::unique_ptr<Store> open(const std::string& path) {
    auto s = Store::New(path);
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : nullptr;
  }

  // Declaration order matters: path_ is built from dir_ and store_ from path_. Destruction runs in
  // reverse, so the store goes before the directory object.
  TempDir dir_;
  std::string path_ = dir_.File("routes.json");
  std::unique_ptr<Store> store_ = open(path_);
};

TEST_F(StoreTest, NewRefusesOnlyTheEmptyPathAndTouchesNothing) {
  auto empty = Store::New("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "route file path must not be empty");
  auto free = reverseproxy::adapter::storage::file::New("");
  ASSERT_FALSE(free.has_value());
  EXPECT_EQ(free.error().Message(), "route file path must not be empty");

  // Only the empty string is refused. A single space and a path whose parent does not exist are
  // both accepted, because nothing is looked up on disk until an operation runs. The repeated
  // Close below must also return no error.
  EXPECT_TRUE(Store::New(" ").has_value());
  EXPECT_TRUE(Store::New(dir_.File("sub/routes.json")).has_value());
  EXPECT_TRUE(DirEntries(dir_.Path()).empty());
  EXPECT_FALSE(store_->Close());
  EXPECT_FALSE(store_->Close());
}

// A missing file counts as an empty route list, not as a failure. List therefore succeeds, Update
// and Delete find no match, and none of them creates the file; the first successful Add does.
TEST_F(StoreTest, MissingFile) {
  auto routes = store_->List(kBg);
  ASSERT_TRUE(routes.has_value());
  EXPECT_TRUE(routes->empty());
  EXPECT_EQ(store_->Update(kBg, {"a.example", 80}), ErrRouteNotFound);
  EXPECT_EQ(store_->Delete(kBg, "a.example"), ErrRouteNotFound);
  EXPECT_TRUE(DirEntries(dir_.Path()).empty());

  ASSERT_FALSE(store_->Add(kBg, {"a.example", 80}));
  EXPECT_EQ(ReadFile(path_), oneRoute("a.example", 80));
  EXPECT_EQ(DirEntries(dir_.Path()), std::vector<std::string>{"routes.json"});
}

// A missing directory also reads as an empty list, so Update answers "not found" instead of a file
// error. Add gets further and fails on creating its temporary file, which shows that the store
// does not make the parent directory.
TEST_F(StoreTest, MissingDirectory) {
  std::string missing = dir_.File("missing/routes.json");
  auto s = open(missing);
  auto routes = s->List(kBg);
  ASSERT_TRUE(routes.has_value());
  EXPECT_TRUE(routes->empty());
  EXPECT_EQ(s->Update(kBg, {"a.example", 80}), ErrRouteNotFound);

  platform::Error err = s->Add(kBg, {"a.example", 80});
  ASSERT_TRUE(err);
  EXPECT_TRUE(std::regex_match(err.Message(),
                               std::regex("create temporary route file: open " + dir_.Path() +
                                          "/missing/\\.routes-[0-9]{1,10}\\.tmp: no such file or directory")))
      << err.Message();
  EXPECT_TRUE(DirEntries(dir_.Path()).empty());
}

// Only "no such file" is treated as empty; other read failures are returned. Going through a plain
// file fails at open, while a directory can be opened for reading and fails at the read, hence
// "open" in one message and "read" in the other. Changes return the same error because they read
// first.
TEST_F(StoreTest, ReadFailuresOtherThanMissing) {
  WriteFile(dir_.File("plain"), "x");
  auto throughFile = open(dir_.File("plain/routes.json"));
  auto r1 = throughFile->List(kBg);
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error().Message(),
            "read route file: open " + dir_.File("plain/routes.json") + ": not a directory");
  EXPECT_EQ(throughFile->Add(kBg, {"a.example", 80}).Message(), r1.error().Message());

  ASSERT_EQ(mkdir(dir_.File("isdir").c_str(), 0700), 0);
  auto directory = open(dir_.File("isdir"));
  auto r2 = directory->List(kBg);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().Message(), "read route file: read " + dir_.File("isdir") + ": is a directory");
  EXPECT_EQ(directory->Update(kBg, {"a.example", 80}).Message(), r2.error().Message());
}

TEST_F(StoreTest, ListNormalisesAndSortsWithoutRewriting) {
  // Each entry needs a different clean-up: lower case and a trailing dot for "Zed.Example.",
  // surrounding spaces for " b.example ", lower case for "A.EXAMPLE". List does this only in its
  // result, while the Add below writes all the entries back normalised and sorted.
  const std::string content =
      R"({"routes":[{"Hostname":"Zed.Example.","Port":3},{"Hostname":" b.example ","Port":2},)"
      R"({"Hostname":"A.EXAMPLE","Port":1}]})";
  WriteFile(path_, content);
  auto routes = store_->List(kBg);
  ASSERT_TRUE(routes.has_value()) << routes.error().Message();
  EXPECT_EQ(*routes, (std::vector<Route>{{"a.example", 1}, {"b.example", 2}, {"zed.example", 3}}));
  EXPECT_EQ(ReadFile(path_), content);

  ASSERT_FALSE(store_->Add(kBg, {"c.example", 4}));
  EXPECT_EQ(ReadFile(path_),
            "{\n  \"routes\": [\n"
            "    {\n      \"Hostname\": \"a.example\",\n      \"Port\": 1\n    },\n"
            "    {\n      \"Hostname\": \"b.example\",\n      \"Port\": 2\n    },\n"
            "    {\n      \"Hostname\": \"c.example\",\n      \"Port\": 4\n    },\n"
            "    {\n      \"Hostname\": \"zed.example\",\n      \"Port\": 3\n    }\n"
            "  ]\n}\n");
}

TEST_F(StoreTest, AddUpdateWriteTheExactLayout) {
  // b.example goes in before a.example, so the match with kTwoRoutes also proves that writing
  // sorts by hostname.
  ASSERT_FALSE(store_->Add(kBg, {"b.example", 9000}));
  ASSERT_FALSE(store_->Add(kBg, {"a.example", 1}));
  EXPECT_EQ(store_->Add(kBg, {"a.example", 2}), ErrRouteAlreadyExists);
  ASSERT_FALSE(store_->Update(kBg, {"a.example", 8080}));
  EXPECT_EQ(ReadFile(path_), kTwoRoutes);
  auto routes = store_->List(kBg);
  ASSERT_TRUE(routes.has_value());
  EXPECT_EQ(*routes, (std::vector<Route>{{"a.example", 8080}, {"b.example", 9000}}));

  // An update to the same port still rewrites: the file comes back normalised.
  WriteFile(path_,
            R"({"routes":[{"Hostname":"A.example","Port":8080},{"Hostname":"b.example","Port":9000}]})");
  ASSERT_FALSE(store_->Update(kBg, {"a.example", 8080}));
  EXPECT_EQ(ReadFile(path_), kTwoRoutes);
}

// Port must be written as plain digits that fit 16 bits: 65536 is too large, and -0, 80.0 and 8e1
// are refused although their values are whole numbers in range. Port 0 is not listed because it
// decodes and is rejected later, as an invalid route.
TEST_F(StoreTest, DecodeErrorsFailEveryOperationAndLeaveTheFile) {
  const char* cases[] = {
      "",
      " \n\t ",
      "{",
      R"({"routes":[]} x)",
      R"({"routes":[]}{})",
      R"({"routes":[],})",
      R"({"routes":[{"Hostname":"a.example","Port":65536}]})",
      R"({"routes":[{"Hostname":"a.example","Port":99999999999999999999999}]})",
      R"({"routes":[{"Hostname":"a.example","Port":-1}]})",
      R"({"routes":[{"Hostname":"a.example","Port":-0}]})",
      R"({"routes":[{"Hostname":"a.example","Port":80.0}]})",
      R"({"routes":[{"Hostname":"a.example","Port":8e1}]})",
      R"({"routes":[{"Hostname":"a.example","Port":"80"}]})",
      R"({"routes":[{"Hostname":"a.example","Port":{}}]})",
      R"({"routes":[{"Hostname":"a.example","Port":true}]})",
      R"({"routes":[{"Hostname":5,"Port":80}]})",
      R"({"routes":[{"Hostname":["a.example"],"Port":80}]})",
      R"({"routes":{}})",
      R"({"routes":"a.example"})",
      R"({"routes":["a.example"]})",
      R"([])",
      R"("routes")",
      "1",
      "true",
      "// comment\n{}",
      R"({"routes":[{"Hostname":"a.example","Port":080}]})",
      // A syntax error after a wrong type is still a decode error.
      R"({"routes":[{"Hostname":5,"Port":80}] x)",
  };
  for (const char* content : cases) {
    WriteFile(path_, content);
    auto routes = store_->List(kBg);
    ASSERT_FALSE(routes.has_value()) << content;
    EXPECT_TRUE(routes.error().Message().starts_with("decode route file: "))
        << content << " -> " << routes.error().Message();
    // The message must be longer than its prefix, so a decode error always carries a cause.
    EXPECT_GT(routes.error().Message().size(), std::string("decode route file: ").size());
    EXPECT_EQ(store_->Add(kBg, {"new.example", 1}).Message(), routes.error().Message()) << content;
    EXPECT_EQ(store_->Update(kBg, {"a.example", 1}).Message(), routes.error().Message()) << content;
    EXPECT_EQ(store_->Delete(kBg, "a.example").Message(), routes.error().Message()) << content;
    EXPECT_EQ(ReadFile(path_), content);
  }
}

TEST_F(StoreTest, DecodeCausesSayWhatWasWrong) {
  struct Case {
    const char* content;
    const char* message;
  } cases[] = {
      {"", "decode route file: json: unexpected end of JSON input"},
      {R"({"routes":[{"Port":"80"}]})", "decode route file: json: cannot unmarshal string into Port"},
      {R"({"routes":[{"Port":70000}]})", "decode route file: json: cannot unmarshal number 70000 into Port"},
      {R"({"routes":[{"Hostname":1}]})", "decode route file: json: cannot unmarshal number into Hostname"},
      {"[]", "decode route file: json: cannot unmarshal array into route file document"},
  };
  // Matching only the start lets the decoder add further detail, such as a position, after the
  // cause.
  for (const auto& c : cases) {
    WriteFile(path_, c.content);
    auto routes = store_->List(kBg);
    ASSERT_FALSE(routes.has_value());
    EXPECT_TRUE(routes.error().Message().starts_with(c.message)) << routes.error().Message();
  }
}

// Keys match in any letter case and the last value wins: Hostname x.example then hostname
// a.example, with Port 5 then PORT 1, gives a.example on port 1. A null Hostname or Port keeps the
// earlier value, but a null routes clears the list. A repeated routes array replaces the first one
// instead of adding to it. Unknown keys are skipped at any depth.
TEST_F(StoreTest, AcceptedForms) {
  struct Case {
    const char* content;
    std::vector<Route> want;
  } cases[] = {
      {"null", {}},
      {" {} \n", {}},
      {R"({"routes":null})", {}},
      {R"({"routes":[]})", {}},
      {R"({"ROUTES":[{"hostname":"a.example","PORT":1}]})", {{"a.example", 1}}},
      {R"({"Routes":[{"HostName":"a.example","pOrT":1}]})", {{"a.example", 1}}},
      {"{\"ro\\u0075tes\":[{\"Hostname\":\"a.ex\\u0061mple\",\"Port\":1}]}", {{"a.example", 1}}},
      {R"({"version":2,"routes":[{"Hostname":"a.example","Port":1,"Weight":{"x":[1,{"y":null}]}}],)"
       R"("extra":[[[]]]})",
       {{"a.example", 1}}},
      {R"({"routes":[{"Hostname":"x.example","hostname":"a.example","Port":5,"PORT":1}]})",
       {{"a.example", 1}}},
      {R"({"routes":[{"Hostname":"a.example","Port":1,"Hostname":null,"Port":null}]})", {{"a.example", 1}}},
      {R"({"routes":[{"Hostname":"x.example","Port":9}],"routes":[{"Hostname":"a.example","Port":1}]})",
       {{"a.example", 1}}},
      {R"({"routes":[{"Hostname":"a.example","Port":65535}]})", {{"a.example", 65535}}},
      {R"({"routes":[{"Hostname":"a.example","Port":1}],"routes":null})", {}},
  };
  for (const auto& c : cases) {
    WriteFile(path_, c.content);
    auto routes = store_->List(kBg);
    ASSERT_TRUE(routes.has_value()) << c.content << " -> " << routes.error().Message();
    EXPECT_EQ(*routes, c.want) << c.content;
  }

  // Other key cases and extra keys are read; a rewrite uses only the canonical keys.
  WriteFile(path_, R"({"ROUTES":[{"HOSTNAME":"b.example","port":9000,"note":"x"}],"extra":1})");
  ASSERT_FALSE(store_->Add(kBg, {"a.example", 8080}));
  EXPECT_EQ(ReadFile(path_), kTwoRoutes);
}

TEST_F(StoreTest, InvalidEntriesAreNumberedInFileOrder) {
  struct Case {
    const char* content;
    const char* message;
  } cases[] = {
      {R"({"routes":[{"Hostname":"a.example","Port":80},{"Hostname":"b.example","Port":0}]})",
       "invalid route 2: port must be between 1 and 65535"},
      {R"({"routes":[{"Hostname":"z.example","Port":80},{"Hostname":"b.example"}]})",
       "invalid route 2: port must be between 1 and 65535"},
      {R"({"routes":[{"Port":80}]})", "invalid route 1: hostname must not be empty"},
      {R"({"routes":[{}]})", "invalid route 1: hostname must not be empty"},
      {R"({"routes":[null]})", "invalid route 1: hostname must not be empty"},
      {R"({"routes":[{"Hostname":"a.example","Port":1},{"Hostname":"a_b","Port":1}]})",
       "invalid route 2: hostname contains invalid character '_'"},
  };
  for (const auto& c : cases) {
    WriteFile(path_, c.content);
    auto routes = store_->List(kBg);
    ASSERT_FALSE(routes.has_value()) << c.content;
    EXPECT_EQ(routes.error().Message(), c.message);
    EXPECT_TRUE(routes.error().Unwrap()) << "the rule's error is kept as the cause";
    EXPECT_EQ(store_->Add(kBg, {"c.example", 1}).Message(), c.message);
    EXPECT_EQ(store_->Update(kBg, {"a.example", 1}).Message(), c.message);
    EXPECT_EQ(ReadFile(path_), c.content);
  }
}

// Duplicates already in the file are tolerated when read, though Add refuses to create one.
// Sorting keeps equal hostnames in file order, so port 1 stays before port 3.
TEST_F(StoreTest, DuplicateHostnames) {
  WriteFile(path_, R"({"routes":[{"Hostname":"b.example","Port":1},{"Hostname":"a.example","Port":2},)"
                   R"({"Hostname":"b.example","Port":3}]})");
  auto routes = store_->List(kBg);
  ASSERT_TRUE(routes.has_value());
  EXPECT_EQ(*routes, (std::vector<Route>{{"a.example", 2}, {"b.example", 1}, {"b.example", 3}}));
  EXPECT_EQ(store_->Add(kBg, {"b.example", 4}), ErrRouteAlreadyExists);

  // Update and Delete each act on the first match only: port 1 becomes 7 while 3 stays, then
  // Delete removes the 7 and leaves 3.
  ASSERT_FALSE(store_->Update(kBg, {"b.example", 7}));
  EXPECT_EQ(ReadFile(path_),
            "{\n  \"routes\": [\n"
            "    {\n      \"Hostname\": \"a.example\",\n      \"Port\": 2\n    },\n"
            "    {\n      \"Hostname\": \"b.example\",\n      \"Port\": 7\n    },\n"
            "    {\n      \"Hostname\": \"b.example\",\n      \"Port\": 3\n    }\n"
            "  ]\n}\n");

  ASSERT_FALSE(store_->Delete(kBg, "b.example"));
  EXPECT_EQ(*store_->List(kBg), (std::vector<Route>{{"a.example", 2}, {"b.example", 3}}));
}

TEST_F(StoreTest, DeleteRemovesOneRoute) {
  WriteFile(path_, kTwoRoutes);
  EXPECT_EQ(store_->Delete(kBg, "c.example"), ErrRouteNotFound);
  // Stored hostnames are normalised but the argument is not, so a caller must pass the name in its
  // normalised form.
  EXPECT_EQ(store_->Delete(kBg, "A.example"), ErrRouteNotFound) << "hostnames compare byte for byte";
  EXPECT_EQ(ReadFile(path_), kTwoRoutes);
  ASSERT_FALSE(store_->Delete(kBg, "b.example"));
  EXPECT_EQ(ReadFile(path_), oneRoute("a.example", 8080));
  // Removing the last route writes an empty array; the file itself is kept.
  ASSERT_FALSE(store_->Delete(kBg, "a.example"));
  EXPECT_EQ(ReadFile(path_), "{\n  \"routes\": []\n}\n");
  EXPECT_TRUE(store_->List(kBg)->empty());
}

TEST_F(StoreTest, ChangedFileHasModeOwnerOnlyAndNoTemporaryFileRemains) {
  mode_t old = umask(0);
  ASSERT_FALSE(store_->Add(kBg, {"a.example", 80}));
  // Under umask 0777 a newly created file gets no permission bits, whatever mode was asked for.
  // Finding 0600 afterwards shows that the mode is set explicitly and does not depend on the
  // umask.
  umask(0777);
  ASSERT_FALSE(store_->Add(kBg, {"b.example", 80}));
  umask(old);
  EXPECT_EQ(modeOf(path_) & 07777, 0600u);

  // The mode of the old file is not carried over: 0644 becomes 0600 again because the path now
  // holds a new file.
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  ASSERT_FALSE(store_->Update(kBg, {"a.example", 81}));
  EXPECT_EQ(modeOf(path_) & 07777, 0600u);
  EXPECT_EQ(DirEntries(dir_.Path()), std::vector<std::string>{"routes.json"});
}

// A rename needs write permission on the directory, not on the file it replaces, so mode 0400 does
// not block the update.
TEST_F(StoreTest, ReadOnlyRouteFileInWritableDirectoryIsReplaced) {
  WriteFile(path_, kTwoRoutes);
  ASSERT_EQ(chmod(path_.c_str(), 0400), 0);
  ASSERT_FALSE(store_->Update(kBg, {"b.example", 1}));
  EXPECT_EQ(modeOf(path_) & 07777, 0600u);
  auto routes = store_->List(kBg);
  ASSERT_TRUE(routes.has_value());
  EXPECT_EQ(*routes, (std::vector<Route>{{"a.example", 8080}, {"b.example", 1}}));
}

TEST_F(StoreTest, UnwritableDirectory) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "permission bits do not bind root";
  }
  WriteFile(path_, kTwoRoutes);
  // Mode 0500 still allows entering and reading the directory but not creating names in it. The
  // errors are kept in variables and the mode is restored before the first check on them, since a
  // failing ASSERT returns at once and would leave the directory read-only.
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0500), 0);
  platform::Error add = store_->Add(kBg, {"c.example", 1});
  platform::Error update = store_->Update(kBg, {"a.example", 1});
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0700), 0);
  ASSERT_TRUE(add);
  EXPECT_TRUE(add.Message().starts_with("create temporary route file: open " + dir_.Path() + "/.routes-"))
      << add.Message();
  EXPECT_TRUE(add.Message().ends_with(".tmp: permission denied")) << add.Message();
  EXPECT_TRUE(update.Message().starts_with("create temporary route file: ")) << update.Message();
  EXPECT_EQ(ReadFile(path_), kTwoRoutes);
  EXPECT_TRUE(store_->List(kBg).has_value());
}

TEST_F(StoreTest, SymlinkIsFollowedForReadingAndReplacedOnWrite) {
  std::string target = dir_.File("target.json");
  WriteFile(target, kTwoRoutes);
  ASSERT_EQ(symlink("target.json", path_.c_str()), 0);
  auto routes = store_->List(kBg);
  ASSERT_TRUE(routes.has_value());
  EXPECT_EQ(routes->size(), 2u);

  // The rename replaces the link, not the file it points to: path_ becomes a regular file with
  // three routes and target.json keeps its two.
  ASSERT_FALSE(store_->Add(kBg, {"c.example", 1}));
  EXPECT_TRUE(S_ISREG(modeOf(path_)));
  EXPECT_EQ(ReadFile(target), kTwoRoutes);
  EXPECT_EQ(store_->List(kBg)->size(), 3u);
}

TEST_F(StoreTest, EndedContextStopsEveryOperationBeforeAnyFileWork) {
  auto [canceled, cancel] = platform::WithCancel(kBg);
  cancel();
  auto [expired, release] = platform::WithTimeout(kBg, std::chrono::nanoseconds(0));
  struct Case {
    const platform::Context& ctx;
    platform::Error want;
  } cases[] = {{canceled, platform::ErrCanceled}, {expired, platform::ErrDeadlineExceeded}};
  for (const auto& c : cases) {
    // A route file that would fail to decode shows that nothing was read.
    WriteFile(path_, "not json");
    auto routes = store_->List(c.ctx);
    ASSERT_FALSE(routes.has_value());
    EXPECT_EQ(routes.error(), c.want);
    EXPECT_EQ(store_->Add(c.ctx, {"a.example", 1}), c.want);
    EXPECT_EQ(store_->Update(c.ctx, {"a.example", 1}), c.want);
    EXPECT_EQ(store_->Delete(c.ctx, "a.example"), c.want);
    EXPECT_EQ(ReadFile(path_), "not json");

    // With no file present, an Add under a live context would succeed and create one, so the empty
    // directory shows that the context is checked before anything is written.
    unlink(path_.c_str());
    EXPECT_EQ(store_->Add(c.ctx, {"a.example", 1}), c.want);
    EXPECT_TRUE(DirEntries(dir_.Path()).empty());
  }
  release();
}

// A name without a slash has no directory part, so the temporary file and the lock must fall back
// to the current directory. That directory belongs to the whole process, so it is changed back
// before the results are checked.
TEST_F(StoreTest, BareFileNameUsesTheWorkingDirectory) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.Path().c_str()), 0);
  auto bare = open("routes.json");
  platform::Error err = bare->Add(kBg, {"a.example", 80});
  auto routes = bare->List(kBg);
  ASSERT_EQ(chdir(old), 0);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(path_), oneRoute("a.example", 80));
  ASSERT_TRUE(routes.has_value());
  EXPECT_EQ(routes->size(), 1u);
}

TEST_F(StoreTest, ShortOrFailedWriteRemovesTheTemporaryFile) {
  WriteFile(path_, kTwoRoutes);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The size limit applies to a whole process, so it is set in a child and the error text comes
  // back through the pipe. SIGXFSZ is ignored there because by default it would kill the child
  // before write could return its error.
  pid_t pid = fork();
  if (pid == 0) {
    // A file size limit smaller than the new content makes the write fail.
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{16, 16};
    setrlimit(RLIMIT_FSIZE, &lim);
    std::string msg = store_->Add(kBg, {"c.example", 1}).Message();
    [[maybe_unused]] ssize_t n = write(fds[1], msg.data(), msg.size());
    // _exit skips destructors and exit handlers, so the child leaves the fixture's directory to
    // the parent.
    _exit(0);
  }
  // The parent must close its own write end, or the read loop would never see the end of the pipe
  // and would hang.
  close(fds[1]);
  std::string msg;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
    msg.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(std::regex_match(
      msg, std::regex("write route file: write " + dir_.Path() + "/\\.routes-[0-9]+\\.tmp: file too large")))
      << msg;
  EXPECT_EQ(ReadFile(path_), kTwoRoutes);
  EXPECT_EQ(DirEntries(dir_.Path()), std::vector<std::string>{"routes.json"});
}

TEST_F(StoreTest, ChangesWaitForTheDirectoryLockOfAnotherProcess) {
  WriteFile(path_, kTwoRoutes);
  // flock locks belong to the open file description, so a second open
  // description in this process stands in for another process.
  int dfd = ::open(dir_.Path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dfd, 0);
  ASSERT_EQ(flock(dfd, LOCK_EX), 0);

  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_FALSE(store_->Add(kBg, {"c.example", 1}));
    done = true;
  });
  // The pause gives the writer time to reach the lock. The read below goes through a new Store, so
  // that nothing the waiting Add holds inside store_ can affect it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load()) << "Add went ahead while the directory was locked";
  EXPECT_EQ(ReadFile(path_), kTwoRoutes);
  // Reading takes no cross-process lock.
  auto routes = open(path_)->List(kBg);
  ASSERT_TRUE(routes.has_value());
  EXPECT_EQ(routes->size(), 2u);

  // Unlock before joining: the writer is blocked on this lock, so the reverse order would wait
  // forever.
  flock(dfd, LOCK_UN);
  writer.join();
  close(dfd);
  EXPECT_TRUE(done.load());
  EXPECT_EQ(open(path_)->List(kBg)->size(), 3u);
}

// Each Add reads the list, changes it and writes it whole. If two overlapped, both could start
// from the same list and the later rename would drop the other's route, so finding all 16 shows
// that the lock covers the read as well as the write. Ports are i + 1 because port 0 is invalid.
TEST_F(StoreTest, ConcurrentChangesThroughSeparateStoresAreAllKept) {
  constexpr int kWriters = 16;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([this, i] {
      // Separate Store values share no mutex: only the directory lock orders them.
      auto own = Store::New(path_);
      ASSERT_TRUE(own.has_value());
      platform::Error err =
          (*own)->Add(kBg, {"h" + std::to_string(i) + ".example", static_cast<std::uint16_t>(i + 1)});
      EXPECT_FALSE(err) << err.Message();
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  auto routes = store_->List(kBg);
  ASSERT_TRUE(routes.has_value());
  EXPECT_EQ(routes->size(), size_t{kWriters});
  EXPECT_EQ(DirEntries(dir_.Path()), std::vector<std::string>{"routes.json"});
}

// A writer killed between creating its temporary file and the rename leaves
// the file behind; the next change, once it holds the directory lock, removes
// it (and only files of that name). While another process holds the lock, as
// a live writer does, its temporary file is left alone.
TEST_F(StoreTest, TemporaryFilesOfDeadWritersAreRemovedUnderTheLock) {
  WriteFile(path_, kTwoRoutes);
  pid_t pid = fork();
  if (pid == 0) {
    // Dies at the flush, after the data went into its temporary file.
    platform::fs::ReplaceOptions opts{.tempPrefix = ".routes-", .tempSuffix = ".tmp"};
    // The kill comes in place of the flush, before the rename, so the complete new content stays
    // under the temporary name and routes.json is unchanged. The prefix and suffix above must
    // match the store's own, or its clean-up would not recognise the file.
    opts.sync = [](int) { return raise(SIGKILL); };
    (void)platform::fs::ReplaceFile(path_, oneRoute("c.example", 1), opts);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  auto left = DirEntries(dir_.Path());
  // Two entries are expected, the leftover and routes.json. DirEntries returns sorted names and
  // "." sorts before "r", so the leftover is left[0].
  ASSERT_EQ(left.size(), 2u);
  ASSERT_TRUE(std::regex_match(left[0], std::regex("\\.routes-[0-9]+\\.tmp"))) << left[0];
  // Names a writer never makes, and a directory, stay.
  const std::vector<std::string> others = {".routes-.tmp", ".routes-1x.tmp", ".routes-2.tmp.old",
                                           "routes-3.tmp"};
  // Each name misses the pattern in one way: no digits, a letter after the digits, text after the
  // suffix, or no leading dot.
  for (const auto& name : others) {
    WriteFile(dir_.File(name), "x");
  }
  // This name does fit the pattern, so it survives only because it is a directory.
  ASSERT_EQ(mkdir(dir_.File(".routes-4.tmp").c_str(), 0700), 0);

  // Another process holds the lock with its temporary file in place.
  int dfd = ::open(dir_.Path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dfd, 0);
  ASSERT_EQ(flock(dfd, LOCK_EX), 0);
  // Written while the lock is held, as a live writer's file would be. Add must wait for the lock
  // before it cleans up, so both this file and the dead child's are still there after the pause.
  WriteFile(dir_.File(".routes-5.tmp"), "live");
  std::thread writer([&] { EXPECT_FALSE(store_->Add(kBg, {"d.example", 1})); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ReadFile(dir_.File(".routes-5.tmp")), "live") << "a live writer's temporary file was removed";
  EXPECT_EQ(ReadFile(dir_.File(left[0])), oneRoute("c.example", 1));
  // It dies too, without its rename.
  flock(dfd, LOCK_UN);
  close(dfd);
  writer.join();

  // The child's file and .routes-5.tmp are gone, as both were abandoned by the time Add held the
  // lock. The three routes are the original two plus d.example; c.example was never renamed into
  // place.
  std::vector<std::string> want = others;
  want.push_back(".routes-4.tmp");
  want.push_back("routes.json");
  std::ranges::sort(want);
  EXPECT_EQ(DirEntries(dir_.Path()), want);
  EXPECT_EQ(open(path_)->List(kBg)->size(), 3u);
}

}  // namespace
