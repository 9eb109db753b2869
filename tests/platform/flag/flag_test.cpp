/*
 * Feeds argument lists to flag sets and compares the values, the remaining arguments, the error
 * and the printed text with what is expected. The table rows go through parseProxy, which builds a
 * new set for each call, so no row sees values left by another. Output is collected in a string
 * through SetOutput, which lets a row check that success prints nothing and that failure prints
 * the exact text. The last test calls Usage directly, without parsing.
 */
#include "internal/platform/flag/flag.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::flag::FlagSet;

// Compared byte for byte, including the tab before the description and the final newline.
const std::string kProxyUsage =
    "Usage of proxy:\n"
    "  -db string\n"
    "    \troute file path (default \"./routes.json\")\n";

// Holds copies, so that a result can be examined after the FlagSet behind it is gone.
struct Parsed {
  platform::Error err;
  std::string db;
  std::string listen;
  std::vector<std::string> args;
  std::string out;
};

// The route command's flag set, or with withListen the server's.
Parsed parseProxy(const std::vector<std::string>& args, bool withListen = false) {
  FlagSet fs(withListen ? "agent" : "proxy");
  // Stays null for the route command, where -listen is not defined and would be an unknown flag.
  const std::string* listen = withListen ? &fs.String("listen", ":8080", "HTTP listen address") : nullptr;
  // A reference bound before Parse and read after it: Parse changes the string behind it, and
  // until then it holds the default.
  const std::string& db = fs.String("db", "./routes.json", "route file path");
  Parsed p;
  // Has to be set before Parse, which writes its message and usage while it runs.
  fs.SetOutput([&p](std::string_view s) { p.out.append(s); });
  p.err = fs.Parse(args);
  p.db = db;
  if (listen) {
    p.listen = *listen;
  }
  p.args = fs.Args();
  return p;
}

using Args = std::vector<std::string>;

// A flag without "=" takes the next argument whatever it looks like: in {"-db", "--"} the double
// hyphen is the value. In {"--", "-db", "x"} it ends the flags and is dropped, leaving {"-db",
// "x"}. A lone hyphen or an empty argument also ends them but is kept.
TEST(FlagTest, ParsesValuesAndPositionals) {
  struct Case {
    const char* name;
    Args args;
    std::string db;
    Args rest;
    std::string listen = "";  // given: parsed by the server's set, which has -listen too
  } cases[] = {
      {"nothing", {}, "./routes.json", {}},
      {"only positionals", {"add", "a.example", "80"}, "./routes.json", {"add", "a.example", "80"}},
      {"separate value", {"-db", "x.json", "add"}, "x.json", {"add"}},
      {"two hyphens", {"--db", "x.json", "add"}, "x.json", {"add"}},
      {"equals", {"-db=x.json", "add"}, "x.json", {"add"}},
      {"two hyphens and equals", {"--db=other.json", "add"}, "other.json", {"add"}},
      {"empty value with equals", {"-db=", "add"}, "", {"add"}},
      {"empty value separate", {"-db", ""}, "", {}},
      {"value with equals inside", {"-db=a=b"}, "a=b", {}},
      {"value beginning with a hyphen", {"-db", "-x", "add"}, "-x", {"add"}},
      {"value that is a double hyphen", {"-db", "--"}, "--", {}},
      {"last one wins", {"-db", "a", "--db=b", "-db", "c"}, "c", {}},
      {"double hyphen ends flags", {"--", "-db", "x"}, "./routes.json", {"-db", "x"}},
      {"lone hyphen is positional", {"-", "-db", "x"}, "./routes.json", {"-", "-db", "x"}},
      {"empty argument is positional", {"", "-db", "x"}, "./routes.json", {"", "-db", "x"}},
      {"flags after a positional stay positional",
       {"add", "shop.example", "-db", "other.json", "80"},
       "./routes.json",
       {"add", "shop.example", "-db", "other.json", "80"}},
      {"both flags of the server",
       {"-listen", "127.0.0.1:9000", "--db=r.json", "proxy", "add"},
       "r.json",
       {"proxy", "add"},
       "127.0.0.1:9000"},
      {"server default listen", {"-db", "r.json"}, "r.json", {}, ":8080"},
  };
  for (const auto& c : cases) {
    // A row that expects a listen address selects the server's set. Without one, the route
    // command's set is used and p.listen stays empty, which is what the row expects.
    Parsed p = parseProxy(c.args, !c.listen.empty());
    EXPECT_EQ(p.listen, c.listen) << c.name;
    EXPECT_FALSE(p.err) << c.name << ": " << p.err.Message();
    EXPECT_EQ(p.db, c.db) << c.name;
    EXPECT_EQ(p.args, c.rest) << c.name;
    EXPECT_EQ(p.out, "") << c.name;
  }
}

// Unknown and incomplete flags are reported with one hyphen and no value, so "--x=1" is named
// "-x", while bad syntax quotes the argument whole, as in "--=x". Names are case-sensitive.
// Neither "h" nor "help" is defined in the set, yet both give ErrHelp.
TEST(FlagTest, FailuresWriteMessageAndUsage) {
  struct Case {
    Args args;
    std::string message;
    bool help = false;
  } cases[] = {
      {{"-x", "add"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-DB", "a"}, "flag provided but not defined: -DB"},
      {{"-db"}, "flag needs an argument: -db"},
      {{"--db"}, "flag needs an argument: -db"},
      {{"---db", "x"}, "bad flag syntax: ---db"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-=", "add"}, "bad flag syntax: -="},
      {{"-h"}, "flag: help requested", true},
      {{"-help"}, "flag: help requested", true},
      {{"--h"}, "flag: help requested", true},
      {{"--help", "add"}, "flag: help requested", true},
      {{"-help=1"}, "flag: help requested", true},
  };
  for (const auto& c : cases) {
    Parsed p = parseProxy(c.args);
    ASSERT_TRUE(p.err) << c.args[0];
    EXPECT_EQ(p.err.Message(), c.message);
    EXPECT_EQ(platform::Is(p.err, platform::flag::ErrHelp), c.help) << c.args[0];
    // An error prints its message, a newline and the usage; a help request prints the usage alone.
    EXPECT_EQ(p.out, c.help ? kProxyUsage : c.message + "\n" + kProxyUsage) << c.args[0];
  }
}

TEST(FlagTest, UsageListsFlagsSortedWithQuotedDefaults) {
  FlagSet fs("agent");
  // Defined in the reverse of the expected order, so the test fails if Usage keeps the order of
  // definition.
  fs.String("listen", ":8080", "HTTP listen address");
  fs.String("db", "./routes.json", "route file path");
  EXPECT_EQ(fs.Usage(),
            "Usage of agent:\n"
            "  -db string\n"
            "    \troute file path (default \"./routes.json\")\n"
            "  -listen string\n"
            "    \tHTTP listen address (default \":8080\")\n");

  FlagSet odd("x");
  // The default contains a quote, a backslash and a tab, and each must come out as an escape
  // sequence. The empty default below is still printed, as a pair of quotes.
  odd.String("p", "a\"b\\c\td", "odd default");
  odd.String("e", "", "empty default");
  EXPECT_EQ(odd.Usage(),
            "Usage of x:\n"
            "  -e string\n"
            "    \tempty default (default \"\")\n"
            "  -p string\n"
            "    \todd default (default \"a\\\"b\\\\c\\td\")\n");
}

}  // namespace
