/*
 * Checks readManifest from two sides: what it returns for a list of archive entries it accepts,
 * and which reason it gives when it refuses one. The table of lies starts from one accepted
 * manifest, which is built anew, changed, dumped to text and read back, so a refusal can be put
 * down to that change. Faults that a JSON value can't hold, such as a member given twice, are
 * written as raw text instead. Offsets, lengths and sizes in the accepted manifest depend on each
 * other, so changing one number there can make other cases fail for a different reason.
 */
#include "core/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "core/failure.h"

namespace lumafen {
namespace {

using Json = nlohmann::json;

// The digest an entry of size 0 has to carry: the good manifest's empty file is accepted with it
// and refused with 64 times 'd'. A folder has no digest at all and is refused even with this one.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A folder's range holds no data, only 30 bytes of header, the path and one byte more.
// "Lumafen.app" has 11 bytes, so its range is 30 + 11 + 1 = 42 long and the next folder starts at
// 42.
Json folder(const std::string& path, std::uint64_t offset) {
  return {{"path", path}, {"kind", "folder"}, {"mode", 0755}, {"size", 0}, {"method", 0},
          {"crc32", 0},   {"offset", offset}, {"length", 30 + path.size() + 1}};
}

/// A manifest every rule accepts: folders, a deflated file, a link and an empty file.
Json goodManifest() {
  // The ranges follow each other without a gap: 0 + 42 = 42, 42 + 51 = 93 and 93 + 57 = 150. The
  // tests reach entries by index, so one added in the middle would shift what they check and
  // change.
  Json entries = Json::array({folder("Lumafen.app", 0), folder("Lumafen.app/Contents", 42),
                              folder("Lumafen.app/Contents/MacOS", 93)});
  // The crc32 is the largest that fits in 32 bits; one more is refused below. Octal modes go into
  // the JSON as decimal numbers, 0755 as 493.
  entries.push_back({{"path", "Lumafen.app/Contents/MacOS/Lumafen"}, {"kind", "file"}, {"mode", 0755},
                     {"size", 100}, {"sha256", std::string(64, 'b')}, {"method", 8}, {"crc32", 4294967295u},
                     {"offset", 150}, {"length", 300}});
  // Stored data with no room to spare: 30 for the header, 28 for the path and 5 for the data make
  // 63, so a length of 62 is already too short. Offset 450 is the end of the file before it, 150 +
  // 300.
  entries.push_back({{"path", "Lumafen.app/Contents/Current"}, {"kind", "link"}, {"mode", 0777}, {"size", 5},
                     {"sha256", std::string(64, 'c')}, {"method", 0}, {"crc32", 7}, {"offset", 450}, {"length", 63}});
  // The range is longer than header and path need, 487 against 30 + 26 = 56, and this spare room
  // is accepted. It ends at 513 + 487 = 1000, the archive's size, so one byte more here or one
  // less in the archive breaks it.
  entries.push_back({{"path", "Lumafen.app/Contents/empty"}, {"kind", "file"}, {"mode", 06644}, {"size", 0},
                     {"sha256", kEmptyDigest}, {"method", 0}, {"crc32", 0}, {"offset", 513}, {"length", 487}});
  return {{"format", 1}, {"archive", {{"size", 1000}, {"sha256", std::string(64, 'a')}}}, {"entries", entries}};
}

TEST(ReadManifest, ReadsEveryMemberOfAGoodManifest) {
  const Manifest manifest = readManifest(goodManifest().dump());
  EXPECT_EQ(manifest.archiveSize, 1000u);
  EXPECT_EQ(manifest.archiveSha256, std::string(64, 'a'));
  // Stops the test on a wrong count, since the lines below index up to entry 5.
  ASSERT_EQ(manifest.entries.size(), 6u);
  const ManifestEntry& file = manifest.entries[3];
  EXPECT_EQ(file.path, "Lumafen.app/Contents/MacOS/Lumafen");
  EXPECT_EQ(file.kind, ManifestEntry::Kind::file);
  EXPECT_EQ(file.mode, 0755u);
  EXPECT_EQ(file.size, 100u);
  EXPECT_EQ(file.sha256, std::string(64, 'b'));
  EXPECT_EQ(file.method, 8);
  EXPECT_EQ(file.crc32, 4294967295u);
  EXPECT_EQ(file.offset, 150u);
  EXPECT_EQ(file.length, 300u);
  EXPECT_EQ(manifest.entries[0].kind, ManifestEntry::Kind::folder);
  // The JSON of a folder has no sha256 member, which reads as an empty string and not as an error.
  EXPECT_EQ(manifest.entries[0].sha256, "");
  EXPECT_EQ(manifest.entries[4].kind, ManifestEntry::Kind::link);
  // The bits above 0777 have to come through the reading unchanged.
  EXPECT_EQ(manifest.entries[5].mode, 06644u);
  // The last range may end exactly at the archive's end.
  EXPECT_EQ(manifest.entries[5].offset + manifest.entries[5].length, manifest.archiveSize);
}

// One change that makes the good manifest unacceptable, with what the refusal has to say about it.
struct Lie {
  const char* name;
  // Works on the manifest in place, so it can remove or swap parts as well as set values.
  std::function<void(Json&)> change;
  /// A piece of the reason the refusal must give.
  const char* reason;
};

// Returns a reference into the manifest, so that an assignment or erase through it reaches the
// JSON that is later dumped. The index has to exist: for one past the end, nlohmann's operator[]
// would quietly lengthen the array.
Json& entry(Json& manifest, std::size_t index) { return manifest["entries"][index]; }

// Entry 2 is the MacOS folder, 3 the deflated file, 4 the link and 5 the empty file. Several lies
// sit one step past a limit: offset 449 reaches into the file that ends at 450, and 513 + 488 =
// 1001 leaves an archive of 1000. The size 1000.0 has the right value but is dumped with its
// fraction, so it tests the number's type. Swapping entries 3 and 4 changes neither range, yet
// offset 150 then follows a range that ends at 513.
const Lie kLies[] = {
    {"format 2", [](Json& m) { m["format"] = 2; }, "format version 2"},
    {"format as text", [](Json& m) { m["format"] = "1"; }, "format"},
    {"no format", [](Json& m) { m.erase("format"); }, "format"},
    {"no archive", [](Json& m) { m.erase("archive"); }, "archive"},
    {"negative archive size", [](Json& m) { m["archive"]["size"] = -1; }, "archive/size"},
    {"fractional archive size", [](Json& m) { m["archive"]["size"] = 1000.0; }, "archive/size"},
    {"archive size past 2^53", [](Json& m) { m["archive"]["size"] = (std::uint64_t{1} << 53); }, "archive/size"},
    {"upper-case archive digest", [](Json& m) { m["archive"]["sha256"] = std::string(64, 'A'); }, "archive/sha256"},
    {"short archive digest", [](Json& m) { m["archive"]["sha256"] = std::string(63, 'a'); }, "archive/sha256"},
    {"unknown top member", [](Json& m) { m["signature"] = "x"; }, "signature doesn't belong"},
    {"unknown archive member", [](Json& m) { m["archive"]["url"] = "x"; }, "archive/url"},
    {"entries an object", [](Json& m) { m["entries"] = Json::object(); }, "entries"},
    {"an entry not an object", [](Json& m) { m["entries"].push_back(7); }, "entries"},
    {"entry without path", [](Json& m) { entry(m, 3).erase("path"); }, "entries/3/path"},
    {"entry without crc32", [](Json& m) { entry(m, 3).erase("crc32"); }, "entries/3/crc32"},
    {"unknown entry member", [](Json& m) { entry(m, 3)["owner"] = 0; }, "entries/3/owner"},
    {"unknown kind", [](Json& m) { entry(m, 3)["kind"] = "device"; }, "entries/3/kind"},
    {"folder with a digest", [](Json& m) { entry(m, 2)["sha256"] = kEmptyDigest; }, "entries/2/sha256"},
    {"folder with a size", [](Json& m) { entry(m, 2)["size"] = 1; }, "entries/2/size"},
    {"file without digest", [](Json& m) { entry(m, 3).erase("sha256"); }, "entries/3/sha256"},
    {"bad hex digest", [](Json& m) { entry(m, 3)["sha256"] = std::string(63, 'b') + "g"; }, "entries/3/sha256"},
    {"mode past 07777", [](Json& m) { entry(m, 3)["mode"] = 010000; }, "entries/3/mode"},
    {"crc32 past 32 bits", [](Json& m) { entry(m, 3)["crc32"] = 4294967296u; }, "entries/3/crc32"},
    {"method without decoder", [](Json& m) { entry(m, 3)["method"] = 9; }, "entries/3/method"},
    {"empty link", [](Json& m) { entry(m, 4)["size"] = 0; }, "entries/4/size"},
    {"link target too long", [](Json& m) { entry(m, 4)["size"] = 4096; }, "entries/4/size"},
    {"empty file with a crc", [](Json& m) { entry(m, 5)["crc32"] = 1; }, "entries/5/crc32"},
    {"empty file with another digest", [](Json& m) { entry(m, 5)["sha256"] = std::string(64, 'd'); },
     "entries/5/sha256"},
    {"range shorter than its header", [](Json& m) { entry(m, 2)["length"] = 30; }, "entries/2/length"},
    {"stored range shorter than its data", [](Json& m) { entry(m, 4)["length"] = 62; }, "entries/4/length"},
    {"empty path", [](Json& m) { entry(m, 3)["path"] = ""; }, "plain relative path"},
    {"absolute path", [](Json& m) { entry(m, 3)["path"] = "/Lumafen.app/x"; }, "plain relative path"},
    {"dot-dot component", [](Json& m) { entry(m, 3)["path"] = "Lumafen.app/../x"; }, "plain relative path"},
    {"dot-dot alone", [](Json& m) { entry(m, 3)["path"] = ".."; }, "plain relative path"},
    {"dot component", [](Json& m) { entry(m, 3)["path"] = "Lumafen.app/./x"; }, "plain relative path"},
    {"empty component", [](Json& m) { entry(m, 3)["path"] = "Lumafen.app//x"; }, "plain relative path"},
    {"trailing slash", [](Json& m) { entry(m, 2)["path"] = "Lumafen.app/Contents/MacOS/"; }, "plain relative path"},
    {"backslash", [](Json& m) { entry(m, 3)["path"] = "Lumafen.app\\..\\x"; }, "plain relative path"},
    {"NUL", [](Json& m) { entry(m, 3)["path"] = std::string("Lumafen.app/a\0b", 15); }, "plain relative path"},
    {"name past 255 bytes", [](Json& m) { entry(m, 3)["path"] = "Lumafen.app/" + std::string(256, 'n'); },
     "plain relative path"},
    {"two entries for one path", [](Json& m) { entry(m, 5)["path"] = "Lumafen.app/Contents/MacOS/Lumafen"; },
     "named twice"},
    {"file under a file", [](Json& m) { entry(m, 5)["path"] = "Lumafen.app/Contents/MacOS/Lumafen/x"; },
     "isn't a folder"},
    {"file under a link", [](Json& m) { entry(m, 5)["path"] = "Lumafen.app/Contents/Current/x"; }, "isn't a folder"},
    {"file under a folder not named", [](Json& m) { entry(m, 5)["path"] = "Lumafen.app/Resources/x"; },
     "isn't a folder"},
    {"ranges overlap", [](Json& m) { entry(m, 4)["offset"] = 449; }, "overlaps"},
    {"ranges out of order", [](Json& m) { std::swap(entry(m, 3), entry(m, 4)); }, "overlaps"},
    {"range past the archive's end", [](Json& m) { entry(m, 5)["length"] = 488; }, "leaves the archive"},
    {"range wrapping around", [](Json& m) { entry(m, 5)["offset"] = (std::uint64_t{1} << 53) - 1; },
     "leaves the archive"},
    {"archive shorter than its entries", [](Json& m) { m["archive"]["size"] = 999; }, "leaves the archive"},
};

TEST(ReadManifest, RefusesEveryLie) {
  // Were the good manifest itself refused, the lies below could be refused for its fault and not
  // for their own.
  ASSERT_NO_THROW(readManifest(goodManifest().dump()));
  for (const Lie& lie : kLies) {
    // Built anew for each lie, so that no change carries over into the next case.
    Json manifest = goodManifest();
    lie.change(manifest);
    try {
      // Dumping writes the NUL in a path as an escape, so the text stays valid JSON and the
      // refusal has to come from the path rule.
      readManifest(manifest.dump());
      ADD_FAILURE() << lie.name << ": accepted";
    } catch (const Failure& refused) {
      EXPECT_EQ(refused.message, "The release's list of files can't be read.") << lie.name;
      EXPECT_NE(refused.reason.find(lie.reason), std::string::npos) << lie.name << ": " << refused.reason;
    }
  }
}

/// Faults only the text shows: the JSON itself, its size and its shape.
TEST(ReadManifest, RefusesTextsThatAreNotTheFormat) {
  const std::string good = goodManifest().dump();
  // Raw texts, because a Json object keeps one value per name and dump throws on a string that
  // isn't UTF-8. Where a text has several faults, the reason fixes which one is reported: format
  // 2, although the archive is missing and the kind unknown, and the size of the overlong text,
  // although it holds only spaces.
  const struct {
    std::string text;
    const char* reason;
  } cases[] = {
      {"", "well-formed"},
      {good.substr(0, good.size() - 1), "well-formed"},
      {"{\"format\":1,\"format\":1}", "format appears twice"},
      {R"({"format":1,"archive":{"size":1,"size":2,"sha256":""},"entries":[]})", "size appears twice"},
      {R"({"format":1,"entries":[{"path":"a","path":"b"}]})", "path appears twice"},
      // A structure where the format has none is refused as it begins, so that no
      // input makes the reader hold more than one entry.
      {R"({"format":1,"entries":[{"path":{"deep":[1]}}]})", "entries/0/path is missing"},
      {R"({"format":1,"entries":[[]]})", "entries is missing"},
      {R"({"format":1,"entries":[0]})", "entries is missing"},
      {R"({"format":1,"archive":{"size":[0]}})", "archive/size is missing"},
      {R"({"format":1,"x":[0,0,0]})", "x doesn't belong"},
      {"[0,0,0]", "/ is missing"},
      {"{\"format\":1,\"archive\":{\"size\":0,\"sha256\":\"\xff\"},\"entries\":[]}", "well-formed"},
      {R"({"format":2,"entries":[{"kind":"new"}]})", "format version 2"},
      {std::string(kMaxManifestSize + 1, ' '), "larger than"},
  };
  for (const auto& [text, reason] : cases) {
    try {
      readManifest(text);
      // Cut to 80 bytes, as the last text is longer than kMaxManifestSize.
      ADD_FAILURE() << text.substr(0, 80) << ": accepted";
    } catch (const Failure& refused) {
      EXPECT_NE(refused.reason.find(reason), std::string::npos) << text.substr(0, 80) << ": " << refused.reason;
    }
  }
}

TEST(ReadManifest, HoldsToItsEntryLimit) {
  // Files beside each other at the top, each one header and one byte of name long.
  auto manifestOf = [](std::size_t count) {
    // Each range gets 40 bytes and the archive count * 40, so the last range ends exactly at the
    // archive's end. A name of six digits needs 30 + 6 = 36 of them, so the index still fits as a
    // name at the limit.
    std::string text = R"({"format":1,"archive":{"size":)" + std::to_string(count * 40) +
                       R"(,"sha256":")" + std::string(64, 'a') + R"("},"entries":[)";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) text += ',';
      // The index as name keeps the paths distinct. Mode 420 is 0644 in decimal, as JSON has no
      // octal numbers.
      text += R"({"path":")" + std::to_string(i) + R"(","kind":"file","mode":420,"size":0,"sha256":")" + kEmptyDigest +
              R"(","method":0,"crc32":0,"offset":)" + std::to_string(i * 40) + R"(,"length":40})";
    }
    return text + "]}";
  };
  EXPECT_EQ(readManifest(manifestOf(kMaxManifestEntries)).entries.size(), kMaxManifestEntries);
  try {
    // The archive's size grows with the count, so the ranges still fit and the number of entries
    // is what the refusal has to name.
    readManifest(manifestOf(kMaxManifestEntries + 1));
    ADD_FAILURE() << "one entry more than the limit accepted";
  } catch (const Failure& refused) {
    EXPECT_NE(refused.reason.find("more than 250000 entries"), std::string::npos) << refused.reason;
  }
}

}  // namespace
}  // namespace lumafen
