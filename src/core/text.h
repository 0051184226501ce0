#pragma once
// The user's language. Every text a user reads passes through `text` (or `textN`
// where a count is in the sentence) and comes from the catalogue "lumafen-setup"
// of the user's language; texts built from pieces are whole sentences with
// placeholders, filled by `fill`, so that a translation may order them its own way.
//
// English is the texts as written here: under the locales C, POSIX, C.UTF-8 and any
// English one no catalogue is opened at all. The machine-readable words around the
// texts (the result line's "ok " and "failed: ", the JSON keys and status values)
// never pass through here. Safe from any thread once `startTranslations` has run.

#include <initializer_list>
#include <string>
#include <string_view>

namespace lumafen {

/// The catalogue's name (its file is <locale folder>/<language>/LC_MESSAGES/lumafen-setup.mo).
inline constexpr const char* kTextDomain = "lumafen-setup";

/// Marks `english` for the catalogue where it is kept for later (a table, a
/// constant); the text is looked up when it is shown, with `text`.
constexpr const char* textMark(const char* english) { return english; }

/// `english` in the user's language; `english` itself where the language is
/// English or the catalogue lacks it.
std::string text(const char* english);

/// The form of `singular` / `plural` that `count` takes in the user's language.
std::string textN(const char* singular, const char* plural, unsigned long count);

/// `pattern` with each "%s" replaced by the next of `values`, each "%N$s" by the
/// Nth (from 1), and "%%" by "%". A placeholder without a value is left out.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values);

/// Whether a locale name (as LC_MESSAGES or LANGUAGE give it) means English text:
/// "C", "POSIX", "C.UTF-8" and the like, "en" and "en_*".
bool isEnglish(std::string_view locale);

/// Chooses the language once, before any text is shown: from the environment
/// (LC_ALL, LC_MESSAGES, LANG; LANGUAGE first when the locale is not a C locale),
/// with the catalogues in `localeFolder`. Until it runs, and when the language is
/// English, every text is the English one. A later call chooses again.
void startTranslations(const std::string& localeFolder);

}  // namespace lumafen
