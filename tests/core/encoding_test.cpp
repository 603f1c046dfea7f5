#include "core/encoding.h"

#include <gtest/gtest.h>

namespace harbrook {
namespace {

TEST(PercentEncode, KeepsUnreservedAndTheGivenCharactersAndEncodesTheRest) {
  struct Case {
    std::string text;
    std::string kept;
    std::string encoded;
  };
  const Case cases[] = {
      {"AZaz09-_.~", "", "AZaz09-_.~"},
      {"a b&c=d?", "", "a%20b%26c%3Dd%3F"},
      {"x+y/z=", "", "x%2By%2Fz%3D"},
      {"BTC,ETH", "", "BTC%2CETH"},
      {"BTC,ETH", ",", "BTC,ETH"},
      {"\xE5\x9B\x9E", "", "%E5%9B%9E"},
      {std::string("\0\x7F", 2), "", "%00%7F"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_encode(c.text, c.kept), c.encoded) << c.text;
}

}  // namespace
}  // namespace harbrook
