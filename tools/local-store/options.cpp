#include "options.h"

#include <charconv>
#include <functional>
#include <map>

namespace lumafen::store {

const char* const kUsage =
    "usage: local-store (--app DIR | --zip FILE) [--port N] [--exit-on-eof] [--version V]\n"
    "         [--arch LIST] [--wrap-payload] [--sha256 HEX] [--absolute-urls] [--sign-key FILE]\n"
    "         [--manifest | --manifest-file FILE]\n"
    "         [--store-status N] [--store-body FILE] [--paused] [--store-delay-ms N]\n"
    "         [--no-length] [--drop-after N | --short-body N | --stall-after N]\n"
    "         [--archive-status N] [--archive-delay-ms N] [--redirect | --redirect-loop]\n"
    "         [--log FILE]\n"
    "         [--tls-cert FILE --tls-key FILE]\n";

namespace {

// Both bounds are allowed values. The text must be used up to its last character, so "80x", " 80",
// "+80" and an empty text are refused, and a number too large for the type is an error rather than
// wrapping round.
template <typename Number>
Number number(const std::string& option, const std::string& text, Number low, Number high) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high)
    throw UsageError(option + " needs a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not \"" + text + "\".");
  return value;
}

int httpStatus(const std::string& option, const std::string& text) {
  return number(option, text, 100, 599);
}

// For "x64,arm64" the first comma is at 3, giving "x64"; the search resumes at 4, finds none, and
// the rest, "arm64", ends the list. An empty text, a doubled comma or a comma at either end yields
// an empty item and is refused.
std::vector<std::string> commaList(const std::string& option, const std::string& text) {
  std::vector<std::string> items;
  std::string::size_type start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    // Without a further comma the count is far larger than the text, and substr() cuts it off at
    // the end.
    items.push_back(text.substr(start, comma - start));
    if (items.back().empty()) throw UsageError(option + " needs names separated by single commas.");
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

// Exclusion is checked here because the record holds a single fault: a second one would overwrite
// the first unnoticed. Naming the same fault twice is refused as well.
void setFault(Options& options, BodyFault fault, const std::string& option, const std::string& text) {
  if (options.fault != BodyFault::none)
    throw UsageError("--drop-after, --short-body and --stall-after exclude one another.");
  options.fault = fault;
  // The type is spelled out because the two bounds alone would deduce different types. Zero is
  // valid and puts the fault before the first byte.
  options.faultAfter = number<std::uint64_t>(option, text, 0, UINT64_MAX);
}

void checkCombination(const Options& options) {
  if (options.app && options.zip) throw UsageError("--app and --zip exclude one another.");
  if (options.manifest && options.manifestFile) throw UsageError("--manifest and --manifest-file exclude one another.");
  if ((options.manifest || options.manifestFile) && !options.app && !options.zip)
    throw UsageError("A manifest is published beside an archive: name it with --app DIR or --zip FILE.");
  if (!options.app && !options.zip && !options.storeBody)
    throw UsageError("Name the release with --app DIR or --zip FILE.");
  if (options.redirect && options.redirectLoop)
    throw UsageError("--redirect and --redirect-loop exclude one another.");
  if (options.tlsCert.has_value() != options.tlsKey.has_value())
    throw UsageError("--tls-cert and --tls-key go together.");
}

}  // namespace

Options parseOptions(const std::vector<std::string>& arguments) {
  Options options;
  using Flag = std::function<void()>;
  using Valued = std::function<void(const std::string& option, const std::string& value)>;
  const std::map<std::string, Flag> flags{
      {"--exit-on-eof", [&] { options.exitOnEof = true; }},
      {"--wrap-payload", [&] { options.wrapPayload = true; }},
      {"--absolute-urls", [&] { options.absoluteUrls = true; }},
      {"--paused", [&] { options.paused = true; }},
      {"--manifest", [&] { options.manifest = true; }},
      {"--no-length", [&] { options.noLength = true; }},
      {"--redirect", [&] { options.redirect = true; }},
      {"--redirect-loop", [&] { options.redirectLoop = true; }},
  };
  const std::map<std::string, Valued> valued{
      {"--port", [&](auto& o, auto& v) { options.port = number(o, v, 0, 65535); }},
      {"--version", [&](auto&, auto& v) { options.version = v; }},
      {"--app", [&](auto&, auto& v) { options.app = v; }},
      {"--zip", [&](auto&, auto& v) { options.zip = v; }},
      {"--arch", [&](auto& o, auto& v) { options.arches = commaList(o, v); }},
      {"--sha256", [&](auto&, auto& v) { options.sha256 = v; }},
      {"--sign-key", [&](auto&, auto& v) { options.signKey = v; }},
      {"--manifest-file", [&](auto&, auto& v) { options.manifestFile = v; }},
      {"--store-status", [&](auto& o, auto& v) { options.storeStatus = httpStatus(o, v); }},
      {"--store-body", [&](auto&, auto& v) { options.storeBody = v; }},
      {"--store-delay-ms",
       [&](auto& o, auto& v) { options.storeDelay = std::chrono::milliseconds(number(o, v, 0, 3'600'000)); }},
      {"--drop-after", [&](auto& o, auto& v) { setFault(options, BodyFault::dropAfter, o, v); }},
      {"--short-body", [&](auto& o, auto& v) { setFault(options, BodyFault::shortBody, o, v); }},
      {"--stall-after", [&](auto& o, auto& v) { setFault(options, BodyFault::stallAfter, o, v); }},
      {"--archive-status", [&](auto& o, auto& v) { options.archiveStatus = httpStatus(o, v); }},
      {"--archive-delay-ms",
       [&](auto& o, auto& v) { options.archiveDelay = std::chrono::milliseconds(number(o, v, 0, 3'600'000)); }},
      {"--log", [&](auto&, auto& v) { options.log = v; }},
      {"--tls-cert", [&](auto&, auto& v) { options.tlsCert = v; }},
      {"--tls-key", [&](auto&, auto& v) { options.tlsKey = v; }},
  };

  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    if (const auto flag = flags.find(option); flag != flags.end()) {
      flag->second();
    } else if (const auto withValue = valued.find(option); withValue != valued.end()) {
      if (i + 1 == arguments.size()) throw UsageError(option + " needs a value.");
      withValue->second(option, arguments[++i]);
    } else {
      throw UsageError("Unknown option \"" + option + "\".");
    }
  }
  checkCombination(options);
  return options;
}

}  // namespace lumafen::store
