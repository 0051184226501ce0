#include "app/command_line.h"

#include <gtest/gtest.h>

namespace lumafen {
namespace {

using Args = std::vector<std::string>;

TEST(CommandLineTest, HeadlessOnlyForTheExactWord) {
  const struct {
    Args arguments;
    bool headless;
  } cases[] = {
      {{"/bin/lumafen-setup"}, false},
      {{"/bin/lumafen-setup", "--headless"}, true},
      {{"/bin/lumafen-setup", "--dest", "/x", "--headless"}, true},
      {{"/bin/lumafen-setup", "--headless", "--headless"}, true},
      {{"--headless"}, true},  // the first element counts too
      {{"/bin/lumafen-setup", "--Headless"}, false},
      {{"/bin/lumafen-setup", "--headless=1"}, false},
      {{"/bin/lumafen-setup", "-headless"}, false},
      {{"/bin/lumafen-setup", "--dest", "/x"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isHeadless(c.arguments), c.headless) << ::testing::PrintToString(c.arguments);
}

TEST(CommandLineTest, DestinationRules) {
  const std::string fallback = "/Applications";
  const struct {
    Args arguments;
    std::string destination;
  } cases[] = {
      {{"/bin/i", "--headless"}, fallback},
      {{"/bin/i", "--headless", "--dest", "/opt/apps"}, "/opt/apps"},
      {{"/bin/i", "--headless", "--dest"}, fallback},                          // last: the default stays
      {{"/bin/i", "--dest", "/first", "--dest", "/second", "--headless"}, "/first"},
      {{"/bin/i", "--headless", "--dest", "apps/here"}, "/work/dir/apps/here"},  // relative to the start folder
      {{"/bin/i", "--headless", "--dest", "./apps//x/"}, "/work/dir/apps/x"},
      {{"/bin/i", "--dest", "--headless"}, "/work/dir/--headless"},             // taken whatever it says
      {{"/bin/i", "--headless", "--DEST", "/x"}, fallback},
      {{"/bin/i", "--headless", "--dest", "/opt//apps/./y/"}, "/opt/apps/y"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(destinationFrom(c.arguments, fallback, "/work/dir"), c.destination)
        << ::testing::PrintToString(c.arguments);
}

}  // namespace
}  // namespace lumafen
