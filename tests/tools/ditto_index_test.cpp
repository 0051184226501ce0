// ditto's zip index, read straight from its library: which archives it takes,
// what it records of them, and the sentence it refuses the others with.

#include <gtest/gtest.h>

#include <string>

#include "support/temp_folder.h"
#include "support/zip_builder.h"
#include "tool_error.h"
#include "zip_index.h"

namespace lumafen::test {
namespace {

namespace fs = std::filesystem;

ditto::ZipIndex indexOf(const fs::path& file) {
  return ditto::readZipIndex(ditto::Archive::open(file.string()));
}

// The refusal for `zip`, or "" when it is indexed.
std::string refusalOf(const BuiltZip& zip) {
  TempFolder temp;
  writeBuiltZip(temp / "a.zip", zip);
  try {
    indexOf(temp / "a.zip");
    return "";
  } catch (const ditto::ToolError& error) {
    return error.what();
  }
}

std::string repeated(const std::string& part, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += part;
  return text;
}

struct RuleCase {
  const char* label;
  BuiltZip zip;
  /// A part of the refusal; "" for an archive that is taken.
  const char* refusal;
};

BuiltEntry file(std::string name, std::string data = "data") {
  return {.name = std::move(name), .data = std::move(data)};
}

// An entry stored under a code-page name ("caf\x82", as MS-DOS writes "café")
// whose local header names it "cafxx", both headers carrying a Unicode path
// field, as a real writer makes them. `centralCrcOf` is the name the central
// field's CRC is taken of; `localUnicode` the local field's name.
BuiltEntry codePageEntry(const std::string& centralCrcOf, const std::string& localUnicode) {
  const std::string stored = "caf\x82";
  return {.name = stored,
          .localName = "cafxx",
          .extra = unicodePathField(crc32Of(centralCrcOf), "caf\xc3\xa9"),
          .localExtra = unicodePathField(crc32Of(stored), localUnicode)};
}

const RuleCase kRuleCases[] = {
    {"Plain", {.entries = {file("a/b.txt"), {.name = "a/", .mode = 040755}, file("c")}}, ""},
    {"EmptyFilesSideBySide", {.entries = {file("a", ""), file("b", ""), file("c", "")}}, ""},
    {"DataDescriptors",
     {.entries = {{.name = "a", .data = "one", .descriptor = true},
                  {.name = "b", .data = "two", .zip64 = true, .descriptor = true}}},
     ""},
    // Flagged, but the writer left the descriptor out: the next header follows the data.
    {"DescriptorLeftOut", {.entries = {{.name = "a", .data = "one", .descriptorLeftOut = true}, file("b")}}, ""},
    {"UnicodePathsAgree", {.entries = {codePageEntry("caf\x82", "caf\xc3\xa9")}}, ""},
    {"UnicodePathOfAnotherStoredName",
     {.entries = {codePageEntry("cafe", "caf\xc3\xa9")}},
     "the entry \"caf\x82\" has a local header that names it \"cafxx\""},
    {"LocalUnicodePathDiffers",
     {.entries = {codePageEntry("caf\x82", "../caf\xc3\xa9")}},
     "has a local header that names it \"cafxx\""},
    {"Zip64FieldsEverywhere", {.entries = {{.name = "a", .data = "one", .zip64 = true}}, .zip64End = true}, ""},
    {"PaddingAfterTheEnd", {.entries = {file("a")}, .padding = std::string(1000, '\0')}, ""},
    {"StubInFront", {.entries = {file("a"), file("b")}, .stub = "#!/bin/sh\nexit 0\n"}, ""},
    {"StubInFrontOfZip64",
     {.entries = {file("a"), file("b")}, .stub = std::string(4096, 'x'), .zip64End = true},
     ""},
    // The "overlap" zip bomb: one entry's data holds the next one's header.
    {"DataCoversTheNextEntry",
     {.entries = {{.name = "a", .data = "one", .declaredBeyond = 1}, file("b")}},
     "the entries \"a\" and \"b\" share bytes of the archive"},
    {"TwoRecordsOneHeader",
     {.entries = {file("a"), {.name = "a", .sharesHeaderOf = 0}}},
     "share bytes of the archive"},
    {"RecordsListedOutOfOrderOverlap",
     {.entries = {file("a"), {.name = "b", .data = "two", .declaredBeyond = 1}, file("c")},
      .directoryReversed = true},
     "the entries \"b\" and \"c\" share bytes of the archive"},
    {"RecordsListedOutOfOrder", {.entries = {file("a"), file("b")}, .directoryReversed = true}, ""},
    {"RecordPointsAtAnotherEntry",
     {.entries = {file("a"), {.name = "b", .sharesHeaderOf = 0}}},
     "the entry \"b\" has a local header that names it \"a\""},
    {"LocalNameDiffers",
     {.entries = {{.name = "a", .localName = "../a"}}},
     "the entry \"a\" has a local header that names it \"../a\""},
    {"LocalMethodDiffers",
     {.entries = {{.name = "a", .data = "x", .method = 8, .localMethod = 0}}},
     "local header with compression method 0 where its central record has 8"},
    {"DataReachesTheDirectory",
     {.entries = {file("a"), {.name = "b", .data = "x", .declaredBeyond = 2}}},
     "the entry \"b\" reaches into the central directory"},
    {"NameOf255Bytes", {.entries = {file("d/" + std::string(255, 'n'))}}, ""},
    {"NameOf256Bytes",
     {.entries = {file("d/" + std::string(256, 'n'))}},
     "has a name of 256 bytes, longer than the 255 bytes the system allows"},
    {"PathOf4095Bytes", {.entries = {file(repeated("abc/", 1023) + "abc")}}, ""},
    {"PathOf4096Bytes",
     {.entries = {file(repeated("abc/", 1023) + "abcd")}},
     "has a path of 4096 bytes, longer than the 4095 bytes the system allows"},
    {"DotsDoNotCountTowardsThePath", {.entries = {file(repeated("./", 3000) + "a")}}, ""},
    {"LinkTargetOf4095Bytes", {.entries = {{.name = "l", .data = std::string(4095, 't'), .mode = 0120777}}}, ""},
    {"LinkTargetOf4096Bytes",
     {.entries = {{.name = "l", .data = std::string(4096, 't'), .mode = 0120777}}},
     "whose target is longer than 4095 bytes"},
};

class ZipIndexRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ZipIndexRuleTest, TakesOrRefusesWithItsReason) {
  const std::string refusal = refusalOf(GetParam().zip);
  if (std::string(GetParam().refusal).empty())
    EXPECT_EQ(refusal, "");
  else
    EXPECT_NE(refusal.find(GetParam().refusal), std::string::npos) << refusal;
}

INSTANTIATE_TEST_SUITE_P(Rules, ZipIndexRuleTest, ::testing::ValuesIn(kRuleCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A valid Unicode path field names the entry, as Info-ZIP's unzip names it.
TEST(ZipIndex, UnicodePathNamesTheEntry) {
  TempFolder temp;
  writeBuiltZip(temp / "a.zip", {.entries = {codePageEntry("caf\x82", "caf\xc3\xa9")}});
  const ditto::ZipIndex index = indexOf(temp / "a.zip");
  ASSERT_EQ(index.entries.size(), 1u);
  EXPECT_EQ(index.pathOf(index.entries[0]), "caf\xc3\xa9");
}

// Offsets read past a stub are moved by its size, onto the true local headers.
TEST(ZipIndex, StubMovesEveryOffset) {
  TempFolder temp;
  const std::string stub(777, 's');
  writeBuiltZip(temp / "plain.zip", {.entries = {file("a"), file("b/c", "more")}});
  writeBuiltZip(temp / "stub.zip", {.entries = {file("a"), file("b/c", "more")}, .stub = stub});

  const ditto::ZipIndex plain = indexOf(temp / "plain.zip"), stubbed = indexOf(temp / "stub.zip");

  EXPECT_EQ(plain.stubBytes, 0u);
  EXPECT_EQ(stubbed.stubBytes, stub.size());
  ASSERT_EQ(stubbed.entries.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(stubbed.entries[i].localOffset, plain.entries[i].localOffset + stub.size());
  EXPECT_EQ(stubbed.pathOf(stubbed.entries[1]), "b/c");
}

// More entries than the old end record counts, and offsets beyond 4 GiB over a
// sparse hole: the zip64 records and fields give the true values.
TEST(ZipIndex, Zip64CountsAndOffsets) {
  TempFolder temp;
  BuiltZip many;
  for (int i = 0; i < 70000; ++i) many.entries.push_back(file("d" + std::to_string(i % 7) + "/" + std::to_string(i), ""));
  writeBuiltZip(temp / "many.zip", many);
  const ditto::ZipIndex manyIndex = indexOf(temp / "many.zip");
  ASSERT_EQ(manyIndex.entries.size(), 70000u);
  EXPECT_EQ(manyIndex.pathOf(manyIndex.entries[69999]), "d6/69999");
  EXPECT_EQ(manyIndex.folders.size(), 8u);

  const std::uint64_t hole = 5ull << 30;
  writeBuiltZip(temp / "far.zip", {.entries = {file("near", "n"), {.name = "far", .data = "far away", .holeBefore = hole}}});
  const ditto::ZipIndex far = indexOf(temp / "far.zip");
  ASSERT_EQ(far.entries.size(), 2u);
  EXPECT_GT(far.entries[1].localOffset, hole);
  EXPECT_EQ(far.entries[1].size, 8u);
  EXPECT_EQ(far.archiveSize, fs::file_size(temp / "far.zip"));
}

// Folders are kept once each, by parent and name; the folders to make are the
// ones without subfolders, depth first, so that making each walks a path once.
TEST(ZipIndex, FoldersKeptOnceAndMadeDepthFirst) {
  TempFolder temp;
  writeBuiltZip(temp / "a.zip", {.entries = {file("x/y/z/1"), file("q/2"), file("x/w/3"),
                                             {.name = "x/y/", .mode = 040755}, file("x/y/z/4"),
                                             {.name = "e/", .mode = 040755}}});
  const ditto::ZipIndex index = indexOf(temp / "a.zip");

  std::vector<std::string> toMake;
  for (std::uint32_t f : index.foldersToMake) toMake.push_back(index.folderPath(f));
  EXPECT_EQ(toMake, (std::vector<std::string>{"x/y/z", "x/w", "q", "e"}));
  EXPECT_EQ(index.folders.size(), 7u);  // "", x, x/y, x/y/z, q, x/w, e
}

// An entry 32,767 folders deep is refused at once; one as deep as a path may
// go is taken, its folders kept in proportion to its name.
TEST(ZipIndex, DeepPathsRefusedOrTakenInProportion) {
  const std::string refusal = refusalOf({.entries = {file(repeated("a/", 32767) + "f")}});
  EXPECT_NE(refusal.find("has a path of 65535 bytes"), std::string::npos) << refusal;
  EXPECT_LT(refusal.size(), 400u);

  TempFolder temp;
  writeBuiltZip(temp / "deep.zip", {.entries = {file(repeated("a/", 2047) + "f"),
                                                file(repeated("b/", 2047) + "g")}});
  const ditto::ZipIndex index = indexOf(temp / "deep.zip");
  EXPECT_EQ(index.folders.size(), 1u + 2 * 2047);
  EXPECT_LE(index.folders.names().size(), 2u * (4095 + 1) + 1);
  ASSERT_EQ(index.foldersToMake.size(), 2u);
  EXPECT_EQ(index.folderPath(index.foldersToMake[1]).size(), 2u * 2047 - 1);
}

}  // namespace
}  // namespace lumafen::test
