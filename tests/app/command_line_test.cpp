/*
 * Tables of argument lists check how the program's words are read: readCommandLine turns them into
 * a CommandLine, destinationFrom settles the folder from that, and unusedWordNotes tells the user
 * which words had no effect. The first element of a list stands for the program's own path, so the
 * words a user types begin at the second. The last tests leave the parser and read the manual page
 * and the README from the source tree, to hold them to the table that options() returns. The tests
 * share no changing state, so they can run in any order.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "app/usage.h"

namespace lumafen {
namespace {

using Args = std::vector<std::string>;
using Notes = std::vector<std::string>;

// The folder that notes name when the user's own is not used. Some expected notes below spell this
// path out in full, so a change here has to be made there too.
const std::string kFallback = "/home/u/Applications";

// Runs both steps, reading and then note-making, for the tables that look at the notes alone.
// Tests that also check the parsed fields call the two functions themselves, on one CommandLine.
Notes notesOf(const Args& arguments) { return unusedWordNotes(readCommandLine(arguments), kFallback); }

// The match is on the whole word and its case: "--Headless", "-headless" and "--headless=1" all
// leave the window mode on. Repeating the word changes nothing.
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
  // The loop uses EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the
  // printed arguments tell which row failed.
  for (const auto& c : cases)
    EXPECT_EQ(readCommandLine(c.arguments).headless, c.headless) << ::testing::PrintToString(c.arguments);
}

// A query is found even where another option would take the word as its value: in "--mirror -h"
// the answer is help, not a mirror called "-h". Unlike "--headless", a query in the first element
// does not count. Where both queries are given, the earlier one wins, so "--version --help" gives
// the version.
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
      {{"/bin/i", "--mirror", "-h"}, Query::help},
      {{"/bin/i", "--version", "--help"}, Query::version},  // the first one decides
      {{"--help"}, Query::none},                            // the program's own path is no option
      {{"/bin/i", "--HELP"}, Query::none},
      {{"/bin/i", "-help"}, Query::none},
      {{"/bin/i", "--version=1"}, Query::none},
      {{"/bin/i", "--headless", "--progress"}, Query::none},
  };
  for (const auto& c : cases)
    EXPECT_EQ(readCommandLine(c.arguments).query, c.query) << ::testing::PrintToString(c.arguments);
}

// The expected folder is absolute and tidied: from "/work/dir", "./apps//x/" becomes
// "/work/dir/apps/x", with the dot, the doubled slash and the trailing slash gone. The row "--dest
// --headless" shows that "--headless" does two jobs at once: it names the folder and still selects
// the headless mode, since without that mode the fallback would be the answer.
TEST(CommandLineTest, DestinationRules) {
  // Differs from kFallback on purpose of the call below, which takes the fallback as an argument;
  // no notes are made in this test.
  const std::string fallback = "/Applications";
  const struct {
    Args arguments;
    std::string destination;
  } cases[] = {
      {{"/bin/i", "--headless"}, fallback},
      {{"/bin/i", "--headless", "--dest", "/opt/apps"}, "/opt/apps"},
      {{"/bin/i", "--headless", "--dest"}, fallback},  // last: the default stays
      {{"/bin/i", "--dest", "/first", "--dest", "/second", "--headless"}, "/first"},
      {{"/bin/i", "--headless", "--dest", "apps/here"}, "/work/dir/apps/here"},  // relative to the start folder
      {{"/bin/i", "--headless", "--dest", "./apps//x/"}, "/work/dir/apps/x"},
      {{"/bin/i", "--dest", "--headless"}, "/work/dir/--headless"},  // taken whatever it says
      {{"/bin/i", "--headless", "--DEST", "/x"}, fallback},
      {{"/bin/i", "--headless", "--dest", "/opt//apps/./y/"}, "/opt/apps/y"},
      {{"/bin/i", "--headless", "--mirror", "--dest", "/x"}, fallback},  // "--dest" is the mirror here
      {{"/bin/i", "--dest", "/x"}, fallback},                            // the window mode reads none
  };
  // The third argument is the start folder. It is passed in, so the expected paths do not depend
  // on where the test is run.
  for (const auto& c : cases)
    EXPECT_EQ(destinationFrom(readCommandLine(c.arguments), fallback, "/work/dir"), c.destination)
        << ::testing::PrintToString(c.arguments);
}

// The fault this grammar exists for: "--dest --check" checked instead of
// installing. A word taken as an option's value is that value and nothing else.
TEST(CommandLineTest, AWordTakenAsAValueIsNeverAlsoAnOption) {
  // Rows are filled by position, so the five flags must stay in the order check, progress, json,
  // ifNeeded, allowDowngrade. A repeated option still takes its value along: in "--dest /a --dest
  // --if-needed --check" the second pair is dropped whole, with one note, and only "--check" is
  // left to act as an option.
  const struct {
    Args arguments;
    // An empty pair of braces means that no value was given, which differs from a value that is
    // the empty string: "--mirror" followed by "" expects "", not an absent mirror.
    std::optional<std::string> destination, mirror;
    // Outside the headless mode the first four are expected to stay false even when typed, and
    // each gets a note. "--allow-downgrade" and "--mirror" work in both modes, so they get none.
    bool check, progress, json, ifNeeded, allowDowngrade;
    Notes notes;
  } cases[] = {
      {{"/bin/i", "--headless", "--dest", "--check"}, "--check", {}, false, false, false, false, false, {}},
      {{"/bin/i", "--headless", "--dest", "--progress"}, "--progress", {}, false, false, false, false, false, {}},
      {{"/bin/i", "--headless", "--mirror", "--json", "--dest", "/x"}, "/x", "--json", false, false, false, false,
       false, {}},
      {{"/bin/i", "--headless", "--dest", "--allow-downgrade"}, "--allow-downgrade", {}, false, false, false, false,
       false, {}},
      {{"/bin/i", "--headless", "--dest", "/a", "--dest", "--if-needed", "--check"}, "/a", {}, true, false, false,
       false, false, {"ignored --dest --if-needed; only the first --dest counts"}},
      {{"/bin/i", "--headless", "--mirror", "--dest", "/x"}, {}, "--dest", false, false, false, false, false,
       {"ignored /x"}},
      {{"/bin/i", "--headless", "--dest", "--mirror", "http://m/"}, "--mirror", {}, false, false, false, false, false,
       {"ignored http://m/"}},
      {{"/bin/i", "--headless", "--mirror", "http://a/", "--mirror", "--check", "--progress"}, {}, "http://a/", false,
       true, false, false, false, {"ignored --mirror --check; only the first --mirror counts"}},
      // The window mode: the folder still goes with its "--dest".
      {{"/bin/i", "--dest", "--allow-downgrade"}, {}, {}, false, false, false, false, false,
       {"ignored --dest --allow-downgrade; it works only with --headless, and the window installs into " +
        kFallback}},
      // As typed, these are options.
      {{"/bin/i", "--headless", "--check", "--json", "--if-needed", "--allow-downgrade"}, {}, {}, true, false, true,
       true, true, {}},
      {{"/bin/i", "--allow-downgrade", "--mirror", ""}, {}, "", false, false, false, false, true, {}},
      {{"/bin/i", "--check", "--json", "--progress", "--if-needed"}, {}, {}, false, false, false, false, false,
       {"ignored --check; it works only with --headless", "ignored --json; it works only with --headless",
        "ignored --progress; it works only with --headless", "ignored --if-needed; it works only with --headless"}},
  };
  for (const auto& c : cases) {
    // Many checks share one row here, so the arguments are attached once for all of them,
    // including the one on the notes.
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const CommandLine line = readCommandLine(c.arguments);
    EXPECT_EQ(line.destination, c.destination);
    EXPECT_EQ(line.mirror, c.mirror);
    EXPECT_EQ(line.check, c.check);
    EXPECT_EQ(line.progress, c.progress);
    EXPECT_EQ(line.json, c.json);
    EXPECT_EQ(line.ifNeeded, c.ifNeeded);
    EXPECT_EQ(line.allowDowngrade, c.allowDowngrade);
    // The notes come from the same parsed line as the fields, so a word that was taken as a value
    // and also reported as ignored would show up here.
    EXPECT_EQ(unusedWordNotes(line, kFallback), c.notes);
  }
}

// Notes come in the order of the arguments, and an option and its value share one note. A near
// miss names the right spelling when only case, dashes or an added "=value" differ, as in
// "-if-needed=1"; "--if_needed" gets no such hint. "--progress" is noted on either side of
// "--check", so the note cannot be settled until the whole line has been read.
TEST(CommandLineTest, EveryUnusedArgumentGetsANote) {
  const struct {
    Args arguments;
    Notes notes;
  } cases[] = {
      {{"/bin/i", "--headless", "--dest", "/x", "--progress"}, {}},
      {{"/bin/i", "--headless", "--dest", "/x", "--check"}, {}},
      {{"/bin/i", "--headless", "--json", "--if-needed", "--check"}, {}},
      {{"/bin/i", "--headless", "--JSON", "--if_needed", "-if-needed=1", "--Allow-Downgrade"},
       {"ignored --JSON; use --json", "ignored --if_needed", "ignored -if-needed=1; use --if-needed",
        "ignored --Allow-Downgrade; use --allow-downgrade"}},
      {{"--headless"}, {}},
      {{"/bin/i", "--dest", "--headless"}, {}},  // the folder is taken whatever it says
      {{"/bin/i", "--headless", "--dest=/opt/apps"}, {"ignored --dest=/opt/apps; use --dest DIR"}},
      {{"/bin/i", "--headless", "--dest"}, {"no folder after --dest; installing into /home/u/Applications"}},
      {{"/bin/i", "--headless", "-v", "help", "--bogus", "--Headless", "--progress=yes", ""},
       {"ignored -v; use --version", "ignored help; use --help", "ignored --bogus", "ignored --Headless; use --headless",
        "ignored --progress=yes; use --progress", "ignored an empty argument"}},
      {{"/bin/i", "--headless", "--dest", "/a", "--dest", "/b", "--dest"},
       {"ignored --dest /b; only the first --dest counts", "ignored --dest; only the first --dest counts"}},
      {{"/bin/i", "--headless", "--dest", "/a", "--dest", ""},
       {"ignored --dest an empty argument; only the first --dest counts"}},
      {{"/bin/i", "--headless", "bad\nname"}, {"ignored bad\\nname"}},
      {{"/bin/i", "--headless", "--progress", "--check"}, {"ignored --progress with --check"}},
      {{"/bin/i", "--headless", "--progress", "x", "--check", "--progress"},
       {"ignored --progress with --check", "ignored x", "ignored --progress with --check"}},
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
      // "--log=journal" is one word; "--log" and its misspellings point to it.
      {{"/bin/i", "--headless", "--log=journal", "--log", "journal", "--LOG=journal"},
       {"ignored --log; use --log=journal", "ignored journal", "ignored --LOG=journal; use --log=journal"}},
      {{"/bin/i", "--headless", "--hold-at"}, {"no version after --hold-at"}},
      {{"/bin/i", "--headless", "--metrics-file", "/m", "--metrics-file"},
       {"ignored --metrics-file; only the first --metrics-file counts"}},
      {{"/bin/i", "--log=journal", "--hold-at", "1.0"},
       {"ignored --log=journal; it works only with --headless", "ignored --hold-at; it works only with --headless"}},
      {{"/bin/i", "--help", "--bogus"}, {"ignored --bogus"}},
  };
  for (const auto& c : cases) EXPECT_EQ(notesOf(c.arguments), c.notes) << ::testing::PrintToString(c.arguments);

  // An empty address is kept as the first value and is not replaced by the second "--mirror". The
  // next check is its counterpart: with no word after the option there is no value at all.
  EXPECT_EQ(readCommandLine({"/bin/i", "--mirror", "", "--mirror", "http://b/"}).mirror, "");
  EXPECT_EQ(readCommandLine({"/bin/i", "--headless", "--mirror"}).mirror, std::nullopt);
  EXPECT_EQ(readCommandLine({"--mirror", "http://a/"}).mirror, std::nullopt);  // the program's own path is no option
  // "--headless" does apply here, so the flag stays false only because "--check" stands in the
  // first element.
  EXPECT_FALSE(readCommandLine({"--check", "--headless"}).check);
  // Reads the remaining options together, to show that the value taken by "--hold-at" does not
  // shift how the words after it are read.
  const CommandLine fleet =
      readCommandLine({"/bin/i", "--headless", "--hold-at", "--json", "--log=journal", "--metrics-file", "m.prom"});
  EXPECT_EQ(fleet.holdAt, "--json");  // a value, whatever it says
  EXPECT_FALSE(fleet.json);
  EXPECT_TRUE(fleet.logToJournal);
  EXPECT_EQ(fleet.metricsFile, "m.prom");
}

// The path is relative to the source folder given by the build. A file that cannot be opened
// yields an empty string rather than an error, so callers have to check for emptiness, as both
// tests below do.
std::string fileText(const std::string& path) {
  std::ifstream in(std::string(LUMAFEN_SOURCE_DIR) + "/" + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// The part of `text` from `from` up to `to` (or its end).
std::string section(const std::string& text, const std::string& from, const std::string& to) {
  // Returns an empty string when the opening mark is absent, which the caller treats as a failure.
  const auto start = text.find(from);
  if (start == std::string::npos) return "";
  // The search for the end starts after the opening mark, or ".SH SYNOPSIS" would be ended by its
  // own ".SH ". If no end is found, the length becomes a huge number and substr stops at the end
  // of the text.
  return text.substr(start, text.find(to, start + from.size()) - start);
}

// --help, the manual page and the README name the same options as the table.
TEST(CommandLineTest, EveryOptionIsDocumentedWhereUsersLook) {
  std::string manual = fileText("data/lumafen-setup.1");
  // The manual's source writes a hyphen as a backslash and a dash, so "\-\-check" has to become
  // "--check" before options can be searched for. Each replacement shortens the text, so the loop
  // ends.
  for (std::size_t at; (at = manual.find("\\-")) != std::string::npos;) manual.replace(at, 2, "-");
  const std::string usage = usageText();
  // Each place is cut down to its own section, since a mention elsewhere in the same document
  // would otherwise hide a gap.
  const struct {
    const char* where;
    std::string text;
  } places[] = {
      {"the usage's synopsis", section(usage, "usage:", "\n\n")},
      {"the usage's option list", optionList()},
      {"the manual's synopsis", section(manual, ".SH SYNOPSIS", ".SH ")},
      {"the manual's options", section(manual, ".SH OPTIONS", "\n.SH ")},
      {"the README's \"Using it\"", section(fileText("README.md"), "## Using it", "\n## ")},
  };
  for (const auto& place : places) {
    // An empty section usually means that a heading was renamed. Stopping here reports that once,
    // instead of calling every option missing.
    ASSERT_FALSE(place.text.empty()) << place.where;
    for (const Option& option : options()) {
      const std::string word = std::string(option.name);
      // Whole words only: "--check" is not found inside "--checked".
      bool found = false;
      // Moves on by one character after a partial match, so a whole word later in the text is
      // still found.
      for (std::size_t at = 0; !found && (at = place.text.find(word, at)) != std::string::npos; ++at) {
        // The end of the text counts as a space, so an option that closes a section is accepted.
        const char next = at + word.size() < place.text.size() ? place.text[at + word.size()] : ' ';
        // Dashes and underscores continue a word just as letters do, so "--log" would not be found
        // in "--log-file". The cast is needed because isalnum is undefined for negative values,
        // which a plain char can hold for non-ASCII bytes.
        found = !(std::isalnum(static_cast<unsigned char>(next)) || next == '-' || next == '_');
      }
      EXPECT_TRUE(found) << word << " is missing from " << place.where;
    }
  }
}

// A control character in the page's source (a form feed where "\f" was meant)
// shows as stray letters and drops the font change; tabs part a table's columns.
TEST(CommandLineTest, TheManualPageHoldsNoControlCharacters) {
  const std::string manual = fileText("data/lumafen-setup.1");
  ASSERT_FALSE(manual.empty());
  for (std::size_t at = 0; at < manual.size(); ++at) {
    // Read as unsigned so that the bytes of UTF-8 characters, 0x80 and above, pass the range
    // check; as negative chars they would fail it. A form feed, 0x0C, is below 0x20 and fails.
    const auto byte = static_cast<unsigned char>(manual[at]);
    EXPECT_TRUE(byte == '\n' || byte == '\t' || (byte >= 0x20 && byte != 0x7F))
        << "byte " << int{byte} << " at line " << std::count(manual.begin(), manual.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
  }
}

}  // namespace
}  // namespace lumafen
