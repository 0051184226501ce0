/*
 * Turns the program's arguments into one CommandLine value, and the words it could not use into
 * notes for the user. One constant table drives both: readCommandLine looks each word up there and
 * writes through the row's member pointer, a flag or a slot, so a plain new option needs a row and
 * a field but no new branch. Unused words are kept with a reason, and unusedWordNotes looks them
 * up again to phrase them. startWith stores the finished value for the process; before that,
 * commandLine gives a default one, with no query and no flag set.
 */
#include "app/command_line.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "core/escape.h"
#include "core/text.h"
#include "platform/files.h"

namespace lumafen {

namespace {

// Every option, in the order --help lists them.
constexpr Option kOptions[] = {
    {"--headless", "", "", OptionUse::both,
     // TRANSLATORS: each option's entry in --help. The options stay as they are;
     // keep the descriptions of all entries in one column.
     textMark("  --headless    install without a window; print one result line\n"), &CommandLine::headless, nullptr,
     nullptr, nullptr},
    {"--dest", "", "DIR", OptionUse::headless,
     textMark("  --dest DIR    (headless) install into DIR; without it into /Applications\n"
              "                when it is writable, else into ~/Applications\n"),
     nullptr, &CommandLine::destination, textMark("no folder after --dest; installing into %s"),
     textMark("ignored --dest %s; it works only with --headless, and the window installs into %s")},
    {"--progress", "", "", OptionUse::headless,
     textMark("  --progress    (headless) show the stages and the download on standard error\n"),
     &CommandLine::progress, nullptr, nullptr, nullptr},
    {"--check", "", "", OptionUse::headless,
     textMark("  --check       (headless) only ask whether the store has a newer release;\n"
              "                download and change nothing\n"),
     &CommandLine::check, nullptr, nullptr, nullptr},
    {"--if-needed", "", "", OptionUse::headless,
     textMark("  --if-needed   (headless) leave a copy that already has the store's version,\n"
              "                or a newer one (as its Info.plist says); else install as usual\n"),
     &CommandLine::ifNeeded, nullptr, nullptr, nullptr},
    {"--json", "", "", OptionUse::headless,
     textMark("  --json        (headless) print one JSON object instead of the result line\n"), &CommandLine::json,
     nullptr, nullptr, nullptr},
    {"--hold-at", "", "VERSION", OptionUse::headless,
     textMark("  --hold-at VERSION\n"
              "                (headless) install only VERSION: while the store offers another\n"
              "                one, keep the installed copy and download nothing\n"),
     nullptr, &CommandLine::holdAt, textMark("no version after --hold-at"), nullptr},
    {"--log=journal", "", "", OptionUse::headless,
     textMark("  --log=journal (headless) send the run's outcome to the system's journal as one\n"
              "                entry (done anyway when standard error is the journal)\n"),
     &CommandLine::logToJournal, nullptr, nullptr, nullptr},
    {"--metrics-file", "", "PATH", OptionUse::headless,
     textMark("  --metrics-file PATH\n"
              "                (headless) write the run's metrics to PATH in Prometheus's\n"
              "                text format (not with --check)\n"),
     nullptr, &CommandLine::metricsFile, textMark("no file after --metrics-file; the run writes no metrics"),
     nullptr},
    {"--mirror", "", "URL", OptionUse::both,
     textMark("  --mirror URL  fetch the archive from the site's mirror URL (http or https),\n"
              "                under the path of the store's archive address; the store's\n"
              "                answer and its checksum still come from the store\n"),
     nullptr, &CommandLine::mirror, textMark("no address after --mirror"), nullptr},
    {"--allow-downgrade", "", "", OptionUse::both,
     textMark("  --allow-downgrade\n"
              "                install the store's release even when it is older than the\n"
              "                installed copy\n"),
     &CommandLine::allowDowngrade, nullptr, nullptr, nullptr},
    {"--rollback", "", "", OptionUse::headless,
     textMark("  --rollback    (headless) put back the copy the last update replaced, and keep\n"
              "                the one it replaces to go back to; nothing is downloaded\n"),
     &CommandLine::rollback, nullptr, nullptr, nullptr},
    {"--no-keep-previous", "", "", OptionUse::both,
     textMark("  --no-keep-previous\n"
              "                keep no earlier copy to roll back to (for small disks): an\n"
              "                update removes the one it replaces and any kept before\n"),
     &CommandLine::noKeepPrevious, nullptr, nullptr, nullptr},
    {"--help", "-h", "", OptionUse::query, textMark("  -h, --help    show this text\n"), nullptr, nullptr, nullptr,
     nullptr},
    {"--version", "", "", OptionUse::query, textMark("  --version     show the installer's version\n"), nullptr,
     nullptr, nullptr, nullptr},
};

/// The option that `word` is, by its name or alias; null for any other word.
const Option* optionNamed(std::string_view word) {
  // An empty alias must not be compared: an empty argument would equal it and be taken for the
  // first row, "--headless". The pointer returned leads into the constant table, so it stays valid
  // for the whole run.
  for (const Option& option : kOptions)
    if (word == option.name || (!option.alias.empty() && word == option.alias)) return &option;
  return nullptr;
}

/// The option that `argument` most likely meant, in its right form: the same
/// word in another case, with other dashes or with "=VALUE" attached; "".
std::string meantOption(const std::string& argument) {
  // "--version" has no alias in the table, so its usual short forms get their hint here.
  if (argument == "-v" || argument == "-V") return "--version";
  // An argument that is empty or all dashes has no letters; `word` is then empty and matches no
  // row, so it gets no hint.
  const auto letters = argument.find_first_not_of('-');
  std::string word = argument.substr(letters == std::string::npos ? argument.size() : letters);
  // Cuts an attached value: "--Dest=/x" becomes "Dest", then "dest", and the hint is "--dest DIR".
  // Without "=", find gives npos and the word stays whole.
  word = word.substr(0, word.find('='));
  // The unsigned char parameter matters: tolower is undefined for the negative values that a plain
  // char can hold for bytes above 127.
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  // Names are compared without their two dashes. The second comparison ends at the name's "="; in
  // a name without one the length is huge and substr stops at the end, so both comparisons are the
  // same.
  for (const Option& option : kOptions) {
    // "--log=journal" is meant by "--log" too.
    if (word == option.name.substr(2) || word == option.name.substr(2, option.name.find('=') - 2))
      return std::string(option.name) + (option.value.empty() ? "" : " " + std::string(option.value));
  }
  return "";
}

// An argument as a note can show it; an empty one gets words of its own, or the note would seem to
// name nothing.
std::string shown(const std::string& argument) {
  return argument.empty() ? text("an empty argument") : escapeControls(argument);
}

}  // namespace

std::span<const Option> options() { return kOptions; }

CommandLine readCommandLine(const std::vector<std::string>& arguments) {
  CommandLine line;
  // A pass of its own, because the main loop skips over values: in "--dest --help" the second word
  // is a value there but still a query here. It ends at the first query, so "--version --help"
  // asks for the version.
  for (std::size_t i = 1; i < arguments.size() && line.query == Query::none; ++i) {
    if (const Option* option = optionNamed(arguments[i]); option && option->use == OptionUse::query)
      line.query = option->name == "--help" ? Query::help : Query::version;
  }
  // Settled before the main loop, since "--dest /x --headless" must already count as headless when
  // "--dest" is read.
  line.headless = std::find(arguments.begin(), arguments.end(), "--headless") != arguments.end();
  // Positions in `line.unused` of the notes made for "--progress", in rising order. Whether they
  // stay is known only once all words are read, as "--check" may come later.
  std::vector<std::size_t> progressNotes;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    const Option* option = optionNamed(word);
    if (!option) {
      line.unused.push_back({word, std::nullopt, Unused::unknown});
      continue;
    }
    std::optional<std::string> value;
    // The value is taken before any test of the mode or of repetition, so a rejected option takes
    // its value along: "--dest /x" in the window mode gives one note, not a second one for "/x".
    // Without a next word `value` stays empty.
    if (!option->value.empty() && i + 1 < arguments.size()) value = arguments[++i];  // whatever it says
    // Both were dealt with above and need no note.
    if (option->use == OptionUse::query || option->flag == &CommandLine::headless) continue;
    if (option->use == OptionUse::headless && !line.headless) {
      line.unused.push_back({word, std::move(value), Unused::headlessOnly});
      continue;
    }
    // A row read past this point has either a flag or a slot. Repeating a flag changes nothing and
    // is not noted.
    if (option->flag) {
      line.*(option->flag) = true;
      if (option->flag == &CommandLine::progress) {
        // The size before the push is the index the new entry gets.
        progressNotes.push_back(line.unused.size());
        line.unused.push_back({word, std::nullopt, Unused::progressInCheck});
      }
      continue;
    }
    // An empty word still fills the slot, so a later use counts as repeated. A repeated option
    // that stands last is noted as repeated, without a value, rather than as lacking one.
    std::optional<std::string>& slot = line.*(option->slot);
    if (slot)
      line.unused.push_back({word, std::move(value), Unused::repeated});  // the first one counts
    else if (value)
      slot = std::move(value);
    else
      line.unused.push_back({word, std::nullopt, Unused::valueMissing});
  }
  // Only a check leaves "--progress" unused; its notes stand where it was written.
  if (line.check) {
    line.progress = false;
  } else {
    // Erases from the back so that the positions still to come stay right. With notes at 0 and 2
    // of three, erasing 0 first would leave two entries and make 2 the end.
    for (auto at = progressNotes.rbegin(); at != progressNotes.rend(); ++at)
      line.unused.erase(line.unused.begin() + static_cast<std::ptrdiff_t>(*at));
  }
  return line;
}

std::vector<std::string> unusedWordNotes(const CommandLine& line, const std::string& fallback) {
  std::vector<std::string> notes;
  for (const UnusedWord& unused : line.unused) {
    // Null only for Unused::unknown; the other reasons are recorded for words found in the table,
    // so their cases may use `option`.
    const Option* option = optionNamed(unused.word);
    switch (unused.why) {
      case Unused::unknown: {
        const std::string meant = meantOption(unused.word);
        notes.push_back(meant.empty() ? fill(text("ignored %s"), {shown(unused.word)})
                                      : fill(text("ignored %s; use %s"), {shown(unused.word), meant}));
        break;
      }
      case Unused::headlessOnly:
        // Only "--dest" has a window text, and it needs a value to show; "--dest" as the last word
        // gets the general note.
        notes.push_back(unused.value && option->unusedInWindow
                            ? fill(text(option->unusedInWindow), {shown(*unused.value), escapeControls(fallback)})
                            : fill(text("ignored %s; it works only with --headless"), {unused.word}));
        break;
      case Unused::repeated:
        notes.push_back(unused.value
                            ? fill(text("ignored %1$s %2$s; only the first %1$s counts"), {unused.word, shown(*unused.value)})
                            : fill(text("ignored %1$s; only the first %1$s counts"), {unused.word}));
        break;
      case Unused::valueMissing:
        // Each row that takes a value has this text, so it is not null here. Only the one for
        // "--dest" has a place for the folder.
        notes.push_back(fill(text(option->valueMissing), {escapeControls(fallback)}));
        break;
      case Unused::progressInCheck:
        notes.push_back(text("ignored --progress with --check"));
        break;
    }
  }
  return notes;
}

std::string destinationFrom(const CommandLine& line, const std::string& fallback, const std::string& workingFolder) {
  // The fallback is returned as it is, without being normalised. In the window mode `destination`
  // is never set, so the fallback applies.
  return line.destination ? platform::normalPath(*line.destination, workingFolder) : fallback;
}

namespace {
CommandLine& current() {
  // Built on first use, so it does not depend on the order in which other files' globals are
  // initialised.
  static CommandLine instance;
  return instance;
}
}  // namespace

void startWith(CommandLine line) { current() = std::move(line); }

const CommandLine& commandLine() { return current(); }

}  // namespace lumafen
