/*
 * Holds compareVersions to a table of pairs, where the expected order is that of the first text
 * relative to the second.
 */
#include "core/version_order.h"

#include <gtest/gtest.h>

#include <string>

namespace lumafen {
namespace {

TEST(VersionOrderTest, NumbersCompareAsNumbersAndOtherTextsAreUnordered) {
  using enum VersionOrder;
  // 1.9.0 is older than 1.10.0 because 9 is less than 10, although plain text comparison would put
  // it last. A malformed or empty text on either side is enough for unordered.
  const struct {
    std::string version, other;
    VersionOrder order;
  } cases[] = {
      {"1.9.0", "1.10.0", older},
      {"1.10.0", "1.9.0", newer},
      {"2", "10", older},
      {"1.0", "1.0.0", same},  // a missing part counts as 0
      {"1.0.1", "1.0", newer},
      {"01.002", "1.2", same},  // leading zeros are no value
      {"99999999999999999999999.0", "99999999999999999999998.9", newer},  // past any integer type
      {"1.0.0", "1.0.0", same},
      {"", "1.0", unordered},
      {"1.0", "", unordered},
      {"1.0-beta", "0.9", unordered},
      {"v2", "1", unordered},
      {"1..0", "1.0", unordered},
      {"1.0.", "1.0", unordered},
      {" 1.0", "1.0", unordered},
      {"+1", "1", unordered},
      {"1.0", "1.0-rc1", unordered},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compareVersions(c.version, c.other), c.order) << c.version << " against " << c.other;
}

}  // namespace
}  // namespace lumafen
