/*
 * Pins how the installer reads its argument list: most tests run a table of lists through one
 * function and print the list of a row that fails. The functions take the whole list, with the
 * program's own path as element 0. isHeadless counts that element too, while the query, progress,
 * check and mirror lookups skip it. The default folder and the start folder are passed in as plain
 * text, so the expected paths are fixed.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace lumafen {
namespace {

using Args = std::vector<std::string>;

// The word may stand anywhere and be repeated, but it is compared whole and by exact case, so a
// "=1" or a missing dash leaves the window mode on.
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

// The scan does not skip the values of other options: in "--dest --version" the second word is
// still a query, although destinationFrom by itself takes whatever follows --dest. With two
// queries the earlier one wins, so "--version --help" gives version.
TEST(CommandLineTest, HelpAndVersionWinWhereverTheyStand) {
  const struct {
    Args arguments;
    Query query;
  } cases[] = {
      {{"/bin/i"}, Query::none},
      {{"/bin/i", "--help"}, Query::help},
      {{"/bin/i", "-h"}, Query::help},
      {{"/bin/i", "--version"}, Query::version},
      {{"/bin/i", "--headless", "--dest", "/x", "--help"}, Query::help},
      {{"/bin/i", "--dest", "--version", "--headless"}, Query::version},  // never a folder to install into
      {{"/bin/i", "--version", "--help"}, Query::version},                // the first one decides
      {{"--help"}, Query::none},                                          // the program's own path is no option
      {{"/bin/i", "--HELP"}, Query::none},
      {{"/bin/i", "-help"}, Query::none},
      {{"/bin/i", "--version=1"}, Query::none},
      {{"/bin/i", "--headless", "--progress"}, Query::none},
  };
  for (const auto& c : cases)
    EXPECT_EQ(queryFrom(c.arguments), c.query) << ::testing::PrintToString(c.arguments);

  // Progress needs the exact word as well. In the last list it stands where the program's path
  // belongs, so it is not counted.
  EXPECT_TRUE(wantsProgress({"/bin/i", "--headless", "--progress"}));
  EXPECT_FALSE(wantsProgress({"/bin/i", "--headless", "--Progress"}));
  EXPECT_FALSE(wantsProgress({"--progress", "--headless"}));
}

// The first --dest that has a value decides, and without one the fallback is returned. A relative
// folder is joined to the start folder and then tidied: "./apps//x/" from "/work/dir" loses the
// dot, the doubled slash and the last slash and becomes "/work/dir/apps/x".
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

// A near miss in case, dashes or "=value" gets a hint with the right spelling; "--if_needed" and
// "--bogus" get none. After "--dest --headless" no note is due, so the one word serves both as the
// folder and as the mode switch: in window mode --dest would be reported. A repeated --dest shares
// its note with its value, so "--dest /a --dest /b --dest" gives two notes, one naming /b.
TEST(CommandLineTest, EveryUnusedArgumentGetsANote) {
  const std::string fallback = "/home/u/Applications";
  const struct {
    Args arguments;
    // In command line order, compared text by text; an empty list means that there is nothing to
    // tell the user.
    std::vector<std::string> notes;
  } cases[] = {
      {{"/bin/i", "--headless", "--dest", "/x", "--progress"}, {}},
      {{"/bin/i", "--headless", "--dest", "/x", "--check"}, {}},
      {{"/bin/i", "--headless", "--json", "--if-needed", "--check"}, {}},
      {{"/bin/i", "--headless", "--JSON", "--if_needed", "-if-needed=1"},
       {"ignored --JSON; use --json", "ignored --if_needed", "ignored -if-needed=1; use --if-needed"}},
      {{"--headless"}, {}},
      {{"/bin/i", "--dest", "--headless"}, {}},  // the folder is taken whatever it says
      {{"/bin/i", "--headless", "--dest=/opt/apps"}, {"ignored --dest=/opt/apps; use --dest DIR"}},
      {{"/bin/i", "--headless", "--dest"}, {"no folder after --dest; installing into /home/u/Applications"}},
      {{"/bin/i", "--headless", "-v", "help", "--bogus", "--Headless", "--progress=yes", ""},
       {"ignored -v; use --version", "ignored help; use --help", "ignored --bogus", "ignored --Headless; use --headless",
        "ignored --progress=yes; use --progress", "ignored an empty argument"}},
      {{"/bin/i", "--headless", "--dest", "/a", "--dest", "/b", "--dest"},
       {"ignored --dest /b; only the first --dest counts", "ignored --dest; only the first --dest counts"}},
      {{"/bin/i", "--headless", "bad\nname"}, {"ignored bad\\nname"}},
      {{"/bin/i", "--headless", "--progress", "--check"}, {"ignored --progress with --check"}},
      // The window mode uses none of the headless options.
      {{"/bin/i", "--dest", "/x", "--progress", "--check"},
       {"ignored --dest /x; it works only with --headless, and the window installs into /home/u/Applications",
        "ignored --progress; it works only with --headless", "ignored --check; it works only with --headless"}},
      {{"/bin/i", "--dest"}, {"ignored --dest; it works only with --headless"}},
      {{"/bin/i", "--json", "--if-needed"},
       {"ignored --json; it works only with --headless", "ignored --if-needed; it works only with --headless"}},
      // Both modes use the first --mirror and its address, whatever it says.
      {{"/bin/i", "--mirror", "--dest"}, {}},
      {{"/bin/i", "--headless", "--mirror", "http://a/", "--mirror", "http://b/", "--Mirror=http://c/", "--mirror"},
       {"ignored --mirror http://b/; only the first --mirror counts", "ignored --Mirror=http://c/; use --mirror URL",
        "ignored --mirror; only the first --mirror counts"}},
      {{"/bin/i", "--headless", "--mirror"}, {"no address after --mirror"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ignoredArgumentNotes(c.arguments, fallback), c.notes) << ::testing::PrintToString(c.arguments);

  // An empty address is still an address: the first --mirror decides even when its value is "",
  // and the later one is not used instead. Only a --mirror with nothing after it, or none at all,
  // gives nullopt, so callers must keep the two apart.
  EXPECT_EQ(mirrorFrom({"/bin/i", "--mirror", "", "--mirror", "http://b/"}), "");
  EXPECT_EQ(mirrorFrom({"/bin/i", "--headless", "--mirror"}), std::nullopt);
  EXPECT_EQ(mirrorFrom({"--mirror", "http://a/"}), std::nullopt);  // the program's own path is no option

  EXPECT_TRUE(wantsCheck({"/bin/i", "--headless", "--check"}));
  EXPECT_FALSE(wantsCheck({"--check", "--headless"}));
}

}  // namespace
}  // namespace lumafen
