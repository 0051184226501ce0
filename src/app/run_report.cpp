/*
 * Words an install's or a check's outcome as one sentence and as one line of JSON. outcomeMessage
 * tests the outcome in a fixed order and leaves most checks to checkMessage; jsonLine puts the
 * same sentence beside the plain fields, and recordOf takes it for the run's record. The version a
 * hold keeps comes from settings(), not from the outcome, so the settings have to be in place
 * before either is called.
 */
#include "app/run_report.h"

#include "core/escape.h"
#include "core/settings.h"
#include "core/text.h"

namespace lumafen {

namespace {

// Keeps absent apart from empty: no value gives a bare null, an empty string gives "".
std::string orNull(const std::optional<std::string>& value) { return value ? jsonString(*value) : "null"; }

// Failures and newer installed copies are answered by outcomeMessage before it gets here. A status
// without a case of its own falls out of the switch to the "can be updated" sentences.
std::string checkMessage(const Outcome& outcome) {
  const std::string& version = outcome.offered();
  const std::string& bundle = outcome.bundle;
  switch (outcome.status) {
    case Status::notInstalled:
      return version.empty()
                 ? fill(text("Lumafen is not installed at %s; the store's current release is unnamed."), {bundle})
                 : fill(text("Lumafen is not installed at %s; the store's current release is %s."), {bundle, version});
    case Status::current:
      return fill(text("Lumafen %s at %s is the store's current release."), {version, bundle});
    case Status::held:
      // A hold can be set where no copy is installed yet, so the installed version decides between
      // two sentences.
      return outcome.versionBefore
                 ? fill(text("Lumafen %s at %s is held at %s; the store offers %s."),
                        {*outcome.versionBefore, bundle, settings().holdAt.value_or(""), version})
                 : fill(text("Lumafen is not installed at %s and is held at %s; the store offers %s."),
                        {bundle, settings().holdAt.value_or(""), version});
    default: break;
  }
  // An absent version and an empty one are treated alike and left out of the sentence. With 1.4
  // installed and 1.5 offered, the last line below gives "Lumafen 1.4 at PATH can be updated to
  // 1.5."
  const std::string before = outcome.versionBefore.value_or("");
  if (version.empty())
    return before.empty()
               ? fill(text("Lumafen at %s can be updated to the store's current release."), {bundle})
               : fill(text("Lumafen %s at %s can be updated to the store's current release."), {before, bundle});
  return before.empty() ? fill(text("Lumafen at %s can be updated to %s."), {bundle, version})
                        : fill(text("Lumafen %s at %s can be updated to %s."), {before, bundle, version});
}

}  // namespace

// The order of the tests matters. A failure's text and the newer copy's sentence serve checks and
// installs alike, so they come first. The check is tested before held and current because those
// statuses occur in both kinds of run with different wording: only an install adds "nothing was
// changed". Whatever is left at the end is reported as installed.
std::string outcomeMessage(const Outcome& outcome) {
  if (outcome.status == Status::failed) return outcome.failure;
  if (outcome.status == Status::newerInstalled) return newerInstalledSentence(outcome);
  if (outcome.onlyChecked) return checkMessage(outcome);
  if (outcome.status == Status::held) return heldSentence(outcome, settings().holdAt.value_or(""));
  if (outcome.status == Status::deferred) return deferredSentence(outcome);
  const std::string& version = outcome.offered();
  if (outcome.status == Status::current)
    return fill(text("Lumafen %s at %s is the store's current release; nothing was changed."),
                {version, outcome.bundle});
  return version.empty() ? fill(text("Lumafen is installed at %s."), {outcome.bundle})
                         : fill(text("Lumafen %s is installed at %s."), {version, outcome.bundle});
}

// Texts go through jsonString, since a path or a failure's sentence may hold quotes or line feeds
// that would break the single line; numbers and booleans stay unquoted. Each member after the
// first brings its own leading comma, which an added one must do as well. An empty fallback is
// reported as null, and a release known to a failed run does not show its sha256.
std::string jsonLine(const Outcome& outcome) {
  // The members in the order of their names, as the report has always listed them.
  return "{\"arch\":" + jsonString(outcome.arch) +                                  //
         ",\"bytes_downloaded\":" + std::to_string(outcome.bytesDownloaded) +       //
         ",\"bytes_reused\":" + std::to_string(outcome.bytesReused) +              //
         ",\"changed\":" + (outcome.changed ? "true" : "false") +                   //
         ",\"fallback\":" + orNull(outcome.fallback.empty() ? std::nullopt : std::optional(outcome.fallback)) +
         ",\"message\":" + jsonString(outcomeMessage(outcome)) +                    //
         // How the new copy was made: from the whole archive, or by an update that
         // fetched only what changed; null when nothing was installed.
         ",\"mode\":" + (outcome.changed ? jsonString(outcome.delta ? "delta" : "full") : std::string("null")) +
         ",\"path\":" + jsonString(outcome.bundle) +                                //
         ",\"sha256\":" + orNull(outcome.release && outcome.status != Status::failed ? std::optional(outcome.release->sha256)
                                                                            : std::nullopt) +
         ",\"status\":" + jsonString(statusWord(outcome.status)) +                  //
         ",\"version_after\":" + orNull(outcome.versionAfter) +                     //
         ",\"version_before\":" + orNull(outcome.versionBefore) + "}\n";
}

}  // namespace lumafen
