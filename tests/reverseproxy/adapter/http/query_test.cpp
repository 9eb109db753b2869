#include "internal/reverseproxy/adapter/http/query.hpp"

#include <gtest/gtest.h>

#include <string>

namespace reverseproxy::adapter::http {
namespace {

struct QueryCase {
  std::string in;
  std::string want;
};

TEST(CleanQuery, PassesUnambiguousQueriesAndReencodesTheRest) {
  const QueryCase cases[] = {
      {"b=2&a=1", "b=2&a=1"},  // untouched: not sorted
      {"", ""},
      {"a=%41&b=%7e+x", "a=%41&b=%7e+x"},  // valid escapes pass byte for byte
      {"b=2&a=1&c=%zz", "a=1&b=2"},        // a broken escape drops its pair, the rest is sorted
      {"x=1;y=2", ""},                     // a part with ";" is dropped
      {"a=1&x=1;y=2&b=2", "a=1&b=2"},
      {"a=%", ""},  // "%" at the end is broken
      {"a=%4&b=1", "b=1"},
      {"%zz=1&k=v", "k=v"},                      // a broken key drops the pair too
      {"b=2&a=x&a=y;&a=z&c", "a=x&a=z&b=2&c="},  // values of one key keep their order; no "=": empty value
      {"q=a b&r=%", "q=a+b"},                    // decoded then written for a query component
      {"k=%C3%A9~-_.!*;", ""},
      {"k=%C3%A9~-_.!*&x=%", "k=%C3%A9~-_.%21%2A"},
      {"&&a=1&&;", "a=1"},  // empty parts skipped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanQuery(c.in), c.want) << "query: " << c.in;
  }
}

TEST(CleanQuery, DropsQueriesWithTenThousandAmpersands) {
  EXPECT_EQ(cleanQuery(std::string(10000, '&')), "");
  std::string many;
  for (int i = 0; i < 10000; ++i) {
    many += "a=1&";
  }
  EXPECT_EQ(cleanQuery(many), "");
  std::string fewer(9999, '&');
  fewer = "a=1" + fewer;
  EXPECT_EQ(cleanQuery(fewer), fewer);  // 9999 "&" and nothing ambiguous: passed on
}

TEST(CleanQuery, ReencodedOutputIsStable) {
  for (std::string q : {"b=2&a=1&c=%zz", "a=1;b=2&c=d e&f=%ZZ&g=%2F", "x=%FF%00&y=\xff"}) {
    std::string once = cleanQuery(q);
    EXPECT_EQ(cleanQuery(once), once) << q;
  }
}

}  // namespace
}  // namespace reverseproxy::adapter::http
