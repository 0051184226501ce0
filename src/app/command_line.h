#pragma once
// What the command line asks for, read once into one value. The options are one
// table (`options()`) that the reading, the notes on unused words and --help share.
// Plain decisions, no I/O.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumafen {

/// What the command line asks of the program instead of an install.
enum class Query { none, help, version };

/// Why a word of the command line is left unused.
enum class Unused {
  unknown,          ///< no option; the word may be a misspelt one
  headlessOnly,     ///< a headless option in the window mode
  repeated,         ///< a second use of an option that counts once
  valueMissing,     ///< an option that takes a value stood last
  progressInCheck,  ///< "--progress" with "--check", which has no stages to show
};

/// A word the run leaves unused: the word (an option's name), the value that went
/// with it, if any, and why.
struct UnusedWord {
  std::string word;
  std::optional<std::string> value;
  Unused why;
};

/// The command line as the run reads it.
struct CommandLine {
  /// The first of "--help", "-h" (help) and "--version" among the arguments after the
  /// program's path, wherever it stands, even as an option's value; else `none`. It
  /// is answered before the mode, so a request for help never installs anything.
  Query query = Query::none;
  /// Whether any argument, the program's path and the options' values included, is
  /// exactly "--headless".
  bool headless = false;
  /// The word after the first "--dest" of a headless run, as written; nothing when
  /// there is none or "--dest" is last.
  std::optional<std::string> destination;
  /// The word after the first "--mirror", as written (checked where it is used).
  /// It wins over the administrators' mirror setting. Both modes use it.
  std::optional<std::string> mirror;
  /// The word after the first "--metrics-file" of a headless run, as written: the
  /// file the run's metrics go to.
  std::optional<std::string> metricsFile;
  /// The word after the first "--hold-at" of a headless run, as written: the
  /// version no run may leave for another. It wins over the administrators' hold.
  std::optional<std::string> holdAt;
  /// The flags as the run uses them: the headless ones only in a headless run.
  bool progress = false;        ///< "--progress" (headless; a check has no stages to show)
  bool check = false;           ///< "--check" (headless)
  bool json = false;            ///< "--json" (headless)
  bool ifNeeded = false;        ///< "--if-needed" (headless)
  bool allowDowngrade = false;  ///< "--allow-downgrade" (both modes)
  bool logToJournal = false;    ///< "--log=journal" (headless)
  /// Every word after the program's path that the run leaves unused, in order.
  std::vector<UnusedWord> unused;
};

/// Which run reads an option: only a headless one, both modes, or none (a query,
/// answered before any run).
enum class OptionUse { headless, both, query };

/// One option of the command line.
struct Option {
  /// The option as typed, e.g. "--dest".
  std::string_view name;
  /// Another spelling of the same option ("-h"), or empty.
  std::string_view alias;
  /// The name of the value that follows it ("DIR", "URL"); empty for an option without one.
  std::string_view value;
  OptionUse use;
  /// Its entry in --help, with its name column and line feeds (catalogue text).
  const char* help;
  /// What it sets: a flag, or (for an option with a value) the value's place.
  bool CommandLine::*flag;
  std::optional<std::string> CommandLine::*slot;
  /// For an option with a value: the note when it stands last (catalogue text; a
  /// "%s" there is the default destination), and for a headless one the note when
  /// the window mode leaves it unused ("%s" the value, then the default destination).
  const char* valueMissing;
  const char* unusedInWindow;
};

/// Every option, in the order --help lists them.
std::span<const Option> options();

/// Reads `arguments` (the program's path first) in one pass from left to right. An
/// option counts only as the exact, case-sensitive word; an option with a value
/// takes the next word whatever it says, and that word is then only its value,
/// never an option too (except that "--headless" and the queries are seen
/// wherever they stand). The first of a repeated option with a value counts.
CommandLine readCommandLine(const std::vector<std::string>& arguments);

/// One note a line for each word of `line.unused`, with a hint where one helps
/// ("ignored --dest=/x; use --dest DIR"); `fallback` is the folder a run installs
/// into without "--dest". Words appear with their control characters escaped.
std::vector<std::string> unusedWordNotes(const CommandLine& line, const std::string& fallback);

/// The headless run's destination folder: `line.destination` made absolute against
/// `workingFolder` when relative and put in lexically normal form; else `fallback`.
std::string destinationFrom(const CommandLine& line, const std::string& fallback, const std::string& workingFolder);

/// Fixes the process's command line. Called once by the program entry before any
/// other thread starts (tests call it again between cases).
void startWith(CommandLine line);

/// The process's command line.
const CommandLine& commandLine();

}  // namespace lumafen
