#include "core/text.h"

#include <libintl.h>

#include <atomic>
#include <clocale>
#include <cstdlib>

namespace lumafen {

namespace {
/// Set once by `startTranslations` when a catalogue is to be read.
std::atomic<bool> translating{false};

/// The first language of a LANGUAGE list ("de:fr" gives "de").
std::string_view firstOf(std::string_view list) { return list.substr(0, list.find(':')); }
}  // namespace

bool isEnglish(std::string_view locale) {
  const std::string_view name = locale.substr(0, locale.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return true;
  return name == "en" || name.substr(0, 3) == "en_";
}

void startTranslations(const std::string& localeFolder) {
  translating.store(false, std::memory_order_release);
  // Messages only: numbers, sorting and character classes keep the C rules.
  const char* messages = std::setlocale(LC_MESSAGES, "");
  if (!messages) return;  // A locale that is not installed: English, as for every program.
  const std::string_view locale = messages;
  // C, POSIX and C.UTF-8 are English whatever LANGUAGE says, as gettext has it for C.
  const std::string_view base = locale.substr(0, locale.find_first_of(".@"));
  if (base == "C" || base == "POSIX") return;
  const char* languages = std::getenv("LANGUAGE");
  if (isEnglish(languages && *languages ? firstOf(languages) : locale)) return;
  ::bindtextdomain(kTextDomain, localeFolder.c_str());
  ::bind_textdomain_codeset(kTextDomain, "UTF-8");
  // The system's own words inside our sentences (strerror's, through the C
  // library's catalogue) in UTF-8 too: the character set stays C's, in which
  // they would come out with every accented letter as '?'.
  ::bind_textdomain_codeset("libc", "UTF-8");
  translating.store(true, std::memory_order_release);
}

std::string text(const char* english) {
  if (!translating.load(std::memory_order_acquire)) return english;
  return ::dgettext(kTextDomain, english);
}

std::string textN(const char* singular, const char* plural, unsigned long count) {
  if (!translating.load(std::memory_order_acquire)) return count == 1 ? singular : plural;
  return ::dngettext(kTextDomain, singular, plural, count);
}

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(pattern.size() + 64);
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out += pattern[i];
      continue;
    }
    if (pattern[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    std::size_t index = next++;
    std::size_t end = i + 1;
    if (pattern[end] >= '1' && pattern[end] <= '9') {
      std::size_t number = 0;
      while (end < pattern.size() && pattern[end] >= '0' && pattern[end] <= '9') number = number * 10 + (pattern[end++] - '0');
      if (end < pattern.size() && pattern[end] == '$') {
        index = number - 1;
        ++end;
      } else {
        end = i + 1;
      }
    }
    if (end < pattern.size() && pattern[end] == 's') {
      if (index < values.size()) out += *(values.begin() + index);
      i = end;
    } else {
      out += '%';
    }
  }
  return out;
}

}  // namespace lumafen
