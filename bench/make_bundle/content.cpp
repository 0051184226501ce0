// Content. Text is words from a skewed vocabulary in code-like lines, so it deflates
// the way source, strings files and markup do. A binary is a run of segments, each
// either random bytes or a copy of recent bytes; the share of random segments sets
// how poorly it compresses.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "bundle.hpp"

namespace bundle {

namespace {

// Produces the bytes of a file from its plan and seed, one chunk at a time, so memory use doesn't
// grow with file size. generate() sets up one ContentStream per entry and hands each filled chunk
// to the sink before the buffer is reused. The stream writes the plan's magic, then text drawn
// from the shared, read-only Vocabulary or binary segments. Each stream has its own Random, so a
// file's bytes don't depend on the files generated before it.
constexpr std::size_t kWords = 4096;

/// Produces one file's bytes chunk by chunk, the same bytes for the same seed.
class ContentStream {
 public:
  ContentStream(const FilePlan& plan, std::uint64_t seed, const Vocabulary& vocabulary)
      : plan_(plan), random_(seed), vocabulary_(vocabulary) {}

  /// Fills `size` bytes at `out`.
  void fill(char* out, std::size_t size) {
    std::size_t at = 0;
    if (!magicDone_) {
      at = std::min(size, plan_.magic.size());
      std::memcpy(out, plan_.magic.data(), at);
      magicDone_ = true;
    }
    if (plan_.content == Content::text) {
      fillText(out, at, size);
    } else {
      fillBinary(out, at, size);
    }
  }

 private:
  void fillText(char* out, std::size_t at, std::size_t size) {
    while (at < size) {
      if (line_.empty()) line_ = nextLine();
      // A line cut off by the chunk's end carries over: with 60 bytes in the line and 20 of room,
      // lineAt_ stops at 20 and the next fill() sends the other 40.
      const std::size_t take = std::min(line_.size() - lineAt_, size - at);
      std::memcpy(out + at, line_.data() + lineAt_, take);
      at += take;
      lineAt_ += take;
      if (lineAt_ == line_.size()) {
        line_.clear();
        lineAt_ = 0;
      }
    }
  }

  std::string nextLine() {
    static constexpr std::array<std::string_view, 8> kJoins = {" ", " ", " ", " ", ", ", ".", " = ", "("};
    std::string line(random_.below(4) * 2, ' ');
    const auto words = random_.between(3, 14);
    for (std::uint64_t i = 0; i < words; ++i) {
      line += vocabulary_.word(random_);
      line += random_.pick(kJoins);
    }
    line += random_.below(3) == 0 ? ";\n" : "\n";
    return line;
  }

  // Back references stay inside the chunk, so a stream needs no history beyond it.
  void fillBinary(char* out, std::size_t at, std::size_t size) {
    const std::size_t start = at;
    while (at < size) {
      const std::size_t length = std::min<std::size_t>(random_.between(24, 400), size - at);
      const std::size_t behind = at - start;
      // A segment starting in a chunk's first 64 bytes is random whatever the share, as there is
      // too little behind it to copy.
      if (behind < 64 || random_.unit() < plan_.randomShare) {
        for (std::size_t i = 0; i < length; i += 8) {
          const std::uint64_t bits = random_.next();
          std::memcpy(out + at + i, &bits, std::min<std::size_t>(8, length - i));
        }
      } else {
        // At most 16 KiB back, which keeps the repeat inside deflate's 32 KiB window.
        const std::size_t distance = 1 + random_.below(std::min<std::size_t>(behind, 16 * kKiB));
        // Goes forward byte by byte because the distance may be shorter than the length: a
        // distance of 3 repeats the last three bytes over and over, where memcpy may not overlap.
        for (std::size_t i = 0; i < length; ++i) out[at + i] = out[at + i - distance];
        // Code repeats with small differences, not verbatim.
        out[at + random_.below(length)] = static_cast<char>(random_.next());
      }
      at += length;
    }
  }

  const FilePlan plan_;
  Random random_;
  const Vocabulary& vocabulary_;
  bool magicDone_ = false;
  std::string line_;
  std::size_t lineAt_ = 0;
};

}  // namespace

// `low` must be above 0 for its logarithm. Half the draws fall below the geometric mean: about 20
// KiB for 2 to 200 KiB.
std::uint64_t Random::logBetween(std::uint64_t low, std::uint64_t high) {
  const double a = std::log(static_cast<double>(low)), b = std::log(static_cast<double>(high));
  return static_cast<std::uint64_t>(std::exp(a + (b - a) * unit()));
}

Vocabulary::Vocabulary(std::uint64_t seed) {
  Random random(seed);
  static constexpr std::string_view kLetters = "etaoinshrdlcumwfgypbvkjxqz";
  words_.reserve(kWords);
  for (std::size_t i = 0; i < kWords; ++i) {
    std::string word;
    const auto length = random.between(2, 10);
    // The square favours the common letters, as real text does.
    for (std::uint64_t k = 0; k < length; ++k) {
      const double u = random.unit();
      word.push_back(kLetters[static_cast<std::size_t>(u * u * kLetters.size())]);
    }
    words_.push_back(std::move(word));
  }
}

const std::string& Vocabulary::word(Random& random) const {
  const double u = random.unit();
  // The cube gives word 0 every u below 1/16, so one draw in 16 rather than one in 4096. As u
  // stays below 1, the index stays in range.
  return words_[static_cast<std::size_t>(u * u * u * kWords)];
}

void generate(const Entry& file, const Vocabulary& vocabulary, char* buffer,
              const std::function<void(const char*, std::size_t)>& sink) {
  ContentStream stream(file.plan, file.seed, vocabulary);
  for (std::uint64_t left = file.size; left > 0;) {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
    stream.fill(buffer, size);
    sink(buffer, size);
    left -= size;
  }
}

std::string infoPlist() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleExecutable</key>\n\t<string>Lumafen</string>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>app.lumafen.Lumafen</string>\n"
         "\t<key>CFBundleName</key>\n\t<string>Lumafen</string>\n"
         "\t<key>CFBundlePackageType</key>\n\t<string>APPL</string>\n"
         "\t<key>CFBundleShortVersionString</key>\n\t<string>1.0.0</string>\n"
         "\t<key>LSMinimumSystemVersion</key>\n\t<string>11.0</string>\n"
         "</dict>\n</plist>\n";
}

std::string nameWord(const Vocabulary& vocabulary, Random& random) {
  std::string name = vocabulary.word(random);
  name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name + vocabulary.word(random);
}

std::string uniqueName(const std::string& path, const std::set<std::string>& taken) {
  std::string candidate = path;
  // Looks only after the last slash, so the dot in "en.lproj/Foo" is not taken for an extension.
  // Without a slash, npos + 1 wraps to 0 and the search covers the whole path.
  const auto dot = path.find('.', path.rfind('/') + 1);
  for (int n = 2; taken.count(candidate); ++n) {
    candidate = dot == std::string::npos ? path + std::to_string(n)
                                         : path.substr(0, dot) + std::to_string(n) + path.substr(dot);
  }
  return candidate;
}

}  // namespace bundle
