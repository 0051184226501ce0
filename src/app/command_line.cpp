/*
 * Answers what the run should do by searching the argument list anew for each question; nothing is
 * stored between calls. The simple lookups compare whole arguments and pay no heed to whether one
 * stands as the value of another option. `ignoredArgumentNotes` instead walks the list in order
 * and steps over values, to tell the user what had no effect. Where an option takes a value, the
 * first occurrence counts, so a change to that rule touches both the lookup and the notes.
 */
#include "app/command_line.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "core/escape.h"
#include "core/text.h"
#include "platform/files.h"

namespace lumafen {

// Only exact spellings count. "-v" is no query here; it ends up in `ignoredArgumentNotes`, which
// suggests "--version".
Query queryFrom(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--help" || arguments[i] == "-h") return Query::help;
    if (arguments[i] == "--version") return Query::version;
  }
  return Query::none;
}

bool isHeadless(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), "--headless") != arguments.end();
}

bool wantsProgress(const std::vector<std::string>& arguments) {
  return arguments.size() > 1 && std::find(arguments.begin() + 1, arguments.end(), "--progress") != arguments.end();
}

namespace {

// The size is tested first because `begin() + 1` would be out of range for an empty list.
bool hasOption(const std::vector<std::string>& arguments, const char* option) {
  return arguments.size() > 1 && std::find(arguments.begin() + 1, arguments.end(), option) != arguments.end();
}

}  // namespace

bool wantsCheck(const std::vector<std::string>& arguments) { return hasOption(arguments, "--check"); }

bool wantsJson(const std::vector<std::string>& arguments) { return hasOption(arguments, "--json"); }

bool wantsIfNeeded(const std::vector<std::string>& arguments) { return hasOption(arguments, "--if-needed"); }

namespace {

/// The option that `argument` most likely meant, in its right form: the same
/// word in another case, with other dashes or with "=VALUE" attached; "".
std::string meantOption(const std::string& argument) {
  // Handled apart, since without its dash this is "v", which matches none of the words below.
  if (argument == "-v" || argument == "-V") return "--version";
  // An empty argument or one made only of dashes has no such position. Using the size then gives
  // an empty word, where substr would throw on npos.
  std::string word = argument.substr(argument.find_first_not_of('-') == std::string::npos
                                         ? argument.size()
                                         : argument.find_first_not_of('-'));
  // "--Dest=/x" has become "Dest=/x"; this leaves "Dest", the next step "dest", and the hint reads
  // "--dest DIR". Without a "=" the whole word stays.
  word = word.substr(0, word.find('='));
  // The unsigned char matters: tolower is undefined for the negative values a plain char can have.
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* option : {"headless", "dest", "mirror", "progress", "check", "json", "if-needed", "help", "version"}) {
    if (word == option)
      return std::string("--") + option + (word == "dest" ? " DIR" : word == "mirror" ? " URL" : "");
  }
  return "";
}

// An empty argument would be invisible in a note, so it is named in words.
std::string shown(const std::string& argument) {
  return argument.empty() ? text("an empty argument") : escapeControls(argument);
}

}  // namespace

// Each branch that knows its option ends in `continue`, and one that takes a value also moves `i`
// past it, so the value gets no note of its own. With "--headless --dest /a --dest /b", the first
// pair is used silently and the second gives "ignored --dest /b; only the first --dest counts".
std::vector<std::string> ignoredArgumentNotes(const std::vector<std::string>& arguments,
                                              const std::string& fallback) {
  const bool headless = isHeadless(arguments);
  std::vector<std::string> notes;
  bool destSeen = false;
  bool mirrorSeen = false;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--headless") continue;
    if (argument == "--mirror") {
      // Tested first, so that the branches below can read the next element.
      if (i + 1 == arguments.size()) {
        notes.push_back(mirrorSeen ? text("ignored --mirror; only the first --mirror counts")
                                   : text("no address after --mirror"));
      } else if (!std::exchange(mirrorSeen, true)) {
        ++i;  // its address, whatever it says
      } else {
        notes.push_back(fill(text("ignored --mirror %s; only the first --mirror counts"), {shown(arguments[++i])}));
      }
      continue;
    }
    // Catches a "--dest" without a value, which keeps `arguments[i + 1]` in range in the next
    // block.
    if (argument == "--dest" && i + 1 == arguments.size()) {
      if (headless && !destSeen) {
        notes.push_back(fill(text("no folder after --dest; installing into %s"), {escapeControls(fallback)}));
      } else {
        notes.push_back(headless ? text("ignored --dest; only the first --dest counts")
                                 : text("ignored --dest; it works only with --headless"));
      }
      continue;
    }
    if (argument == "--dest") {
      if (headless && !destSeen) {
        destSeen = true;
        ++i;  // its folder, whatever it says
        continue;
      }
      notes.push_back(
          headless ? fill(text("ignored --dest %s; only the first --dest counts"), {shown(arguments[i + 1])})
                   : fill(text("ignored --dest %s; it works only with --headless, and the window installs into %s"),
                          {shown(arguments[i + 1]), escapeControls(fallback)}));
      ++i;
      continue;
    }
    if (argument == "--progress" || argument == "--check" || argument == "--json" || argument == "--if-needed") {
      if (!headless) notes.push_back(fill(text("ignored %s; it works only with --headless"), {argument}));
      // A check has no stages to show.
      else if (argument == "--progress" && wantsCheck(arguments)) notes.push_back(text("ignored --progress with --check"));
      continue;
    }
    // What arrives here matched no option above, so it is either a near miss worth a hint or
    // something unknown.
    const std::string meant = meantOption(argument);
    notes.push_back(meant.empty() ? fill(text("ignored %s"), {shown(argument)})
                                  : fill(text("ignored %s; use %s"), {shown(argument), meant}));
  }
  return notes;
}

std::optional<std::string> mirrorFrom(const std::vector<std::string>& arguments) {
  // Skips the program's path, but must not step past the end of an empty list.
  auto mirror = std::find(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(), "--mirror");
  if (mirror == arguments.end() || mirror + 1 == arguments.end()) return std::nullopt;
  return *(mirror + 1);
}

std::string destinationFrom(const std::vector<std::string>& arguments, const std::string& fallback,
                            const std::string& workingFolder) {
  // Does not look at the mode; the caller decides whether a destination applies. With "--dest a
  // --dest b" the search stops at the first and takes "a".
  auto dest = std::find(arguments.begin(), arguments.end(), "--dest");
  if (dest == arguments.end() || dest + 1 == arguments.end()) return fallback;
  return platform::normalPath(*(dest + 1), workingFolder);
}

}  // namespace lumafen
