/*
 * Reads a site's mirror setting, judges whether an address can serve as a mirror, and maps a store
 * archive address onto one. The steps are separate: reading turns a refused file into a note
 * without judging the address, checking raises a failure, and mapping relies on an address that
 * has already passed the check. Nothing is fetched here and no state is kept.
 */
#include "fetch/mirror.h"

#include "core/failure.h"
#include "core/settings.h"
#include "core/text.h"
#include "platform/admin_files.h"
#include "platform/url_session.h"

namespace lumafen {

namespace {

/// Why `url` cannot be a mirror, as the end of a sentence; empty when it can.
std::string unusable(const std::string& url) {
  const auto parts = platform::urlParts(url);
  if (!parts || parts->scheme.empty()) return text("it isn't an absolute http or https address");
  if (parts->scheme != "http" && parts->scheme != "https") return text("a mirror is reached over http or https");
  if (parts->host.empty()) return text("it names no host");
  // The raw search also catches a bare "?" with an empty query; a path appended after it would
  // become part of the query.
  if (!parts->query.empty() || url.find('?') != std::string::npos)
    return text("it has a query, so no archive's path can follow it");
  if (!parts->fragment.empty() || url.find('#') != std::string::npos) return text("it has a fragment");
  return {};
}

}  // namespace

MirrorSetting mirrorSettingIn(const std::string& folder) {
  MirrorSetting setting;
  const auto file = platform::rootOnlyValue(folder, kMirrorFileName, text("it must hold one address on one line"));
  if (!file) return setting;
  // Set for a refused file too, so `file` can be filled while `url` holds nothing.
  setting.file = file->path;
  if (!file->refusal.empty())
    setting.notes.push_back(fill(text("Ignored the mirror set in %s: %s."), {file->path, file->refusal}));
  else
    setting.url = file->value;
  return setting;
}

void checkMirror(const std::string& url, const std::string& setIn) {
  const std::string why = unusable(url);
  if (why.empty()) return;
  // TRANSLATORS: the last %s is why, as the end of a sentence ("it names no host").
  if (url.empty())
    throw Failure(setIn.empty() ? fill(text("An empty mirror address can't be used: %s."), {why})
                                : fill(text("An empty mirror address set in %s can't be used: %s."), {setIn, why}));
  const std::string shown = platform::withoutUserPart(url);
  throw Failure(setIn.empty() ? fill(text("The mirror address %s can't be used: %s."), {shown, why})
                              : fill(text("The mirror address %s set in %s can't be used: %s."), {shown, setIn, why}));
}

std::string mirroredUrl(const std::string& mirror, const std::string& archiveUrl) {
  const auto archive = platform::urlParts(archiveUrl);
  // The base loses its trailing slashes below, so the path must bring its own.
  if (!archive || archive->path.empty() || archive->path.front() != '/')
    throw Failure(fill(text("The Store's archive address %s has no path to look up on the mirror."),
                       {platform::withoutUserPart(archiveUrl)}));
  std::string base = mirror;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A mirror path /cache/ and an archive path /a/b.zip with the query v=2 give /cache/a/b.zip?v=2.
  return base + archive->path + (archive->query.empty() ? "" : "?" + archive->query);
}

}  // namespace lumafen
