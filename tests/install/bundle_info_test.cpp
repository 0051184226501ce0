#include "install/bundle_info.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_folder.h"

namespace lumafen {
namespace {

namespace fs = std::filesystem;

const std::string kBundle = "/opt/apps/Lumafen.app";

std::string xmlPlist(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + entries + "</dict>\n</plist>\n";
}

/// A dictionary of `entries` written by libplist as a binary property list.
std::string binaryPlist(const std::vector<std::pair<std::string, std::string>>& entries) {
  plist_t dictionary = plist_new_dict();
  for (const auto& [key, value] : entries) plist_dict_set_item(dictionary, key.c_str(), plist_new_string(value.c_str()));
  plist_dict_set_item(dictionary, "LSRequiresNativeExecution", plist_new_bool(1));
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(dictionary, &bytes, &length);
  std::string out(bytes, length);
  std::free(bytes);
  plist_free(dictionary);
  return out;
}

/// A binary property list, written by hand (the library's own writer and release
/// recurse a level at a time): a dictionary naming version 1.0 and holding `depth`
/// arrays, each in the one before.
std::string nestedBinaryArrays(std::uint32_t depth) {
  const auto number = [](std::string& out, std::uint64_t value, int size) {
    for (int i = size - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i) & 0xFF);
  };
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  const auto object = [&](const std::string& bytes) {
    offsets.push_back(out.size());
    out += bytes;
  };
  std::string dictionary = "\xD2";
  for (std::uint64_t ref : {1, 2, 3, 4}) number(dictionary, ref, 4);
  object(dictionary);
  object(std::string("\x5F\x10\x1A") + "CFBundleShortVersionString");
  object("\x54" "Deep");
  object("\x53" "1.0");
  for (std::uint32_t i = 0; i < depth; ++i) {
    std::string array = i + 1 == depth ? "\xA0" : "\xA1";
    if (i + 1 < depth) number(array, 4 + i + 1, 4);
    object(array);
  }
  const std::uint64_t table = out.size();
  for (const std::uint64_t offset : offsets) number(out, offset, 4);
  out += std::string(6, '\0') + "\x04\x04";
  number(out, offsets.size(), 8);
  number(out, 0, 8);
  number(out, table, 8);
  return out;
}

std::string nestedXmlArrays(int depth) {
  std::string arrays;
  for (int i = 0; i < depth; ++i) arrays += "<array>";
  for (int i = 0; i < depth; ++i) arrays += "</array>";
  return xmlPlist("<key>CFBundleShortVersionString</key><string>1.0</string><key>Deep</key>" + arrays);
}

// A file nested far deeper than any Info.plist would exhaust the stack of the
// library's recursive reader: it reads as unreadable instead. Up to 64 levels read.
TEST(BundleInfoTest, DeepNestingIsRefusedBeforeItIsParsed) {
  EXPECT_EQ(bundleInfoFrom(nestedBinaryArrays(63), kBundle).version, "1.0");  // the dictionary is the first level
  EXPECT_FALSE(bundleInfoFrom(nestedBinaryArrays(64), kBundle).readable);
  EXPECT_FALSE(bundleInfoFrom(nestedBinaryArrays(200000), kBundle).readable);
  EXPECT_EQ(bundleInfoFrom(nestedXmlArrays(63), kBundle).version, "1.0");  // the dictionary is the first level
  EXPECT_FALSE(bundleInfoFrom(nestedXmlArrays(64), kBundle).readable);
  EXPECT_FALSE(bundleInfoFrom(nestedXmlArrays(70000), kBundle).readable);
  // Broken tables are refused, never read past the end.
  std::string broken = nestedBinaryArrays(3);
  broken[broken.size() - 9] = '\x7F';  // the top object far past the count
  EXPECT_FALSE(bundleInfoFrom(broken, kBundle).readable);
}

TEST(BundleInfoTest, FactsFromXmlAndBinaryPropertyLists) {
  const struct {
    std::string plist;
    bool readable;
    std::string version, name, program, icon;
  } cases[] = {
      {binaryPlist({{"CFBundleShortVersionString", "2.4.1"}, {"CFBundleDisplayName", "Lumafen Pro"},
                    {"CFBundleExecutable", "Run"}, {"CFBundleIconFile", "Icon"}}),
       true, "2.4.1", "Lumafen Pro", "Run", "Icon"},
      {xmlPlist("<key>CFBundleVersion</key><string> 7.1\n</string><key>CFBundleName</key>"
                "<string>Lu&amp;mafen&#33;</string>"),
       true, "7.1", "Lu&mafen!", "Lumafen", ""},
      // A key inside a comment is no key, wherever it sits.
      {xmlPlist("<!-- <key>CFBundleShortVersionString</key><string>1.0.0</string> -->\n"
                "<key>CFBundleShortVersionString</key><!-- <string>1.0.0</string> --><string>0.1</string>"),
       true, "0.1", "", "Lumafen", ""},
      {xmlPlist("<!-- <key>CFBundleShortVersionString</key><string>1.0.0</string> -->"), true, "", "", "Lumafen", ""},
      // A value of another type counts as missing; a program name that leaves
      // Contents/MacOS is none.
      {xmlPlist("<key>CFBundleShortVersionString</key><real>2.0</real><key>CFBundleVersion</key><string>9</string>"
                "<key>CFBundleExecutable</key><string>../../../../bin/sh</string>"),
       true, "9", "", "Lumafen", ""},
      // A UTF-8 byte order mark is passed over, as other readers do; UTF-16 is not read.
      {"\xEF\xBB\xBF" + xmlPlist("<key>CFBundleShortVersionString</key><string>3.1</string>"), true, "3.1", "",
       "Lumafen", ""},
      {"<?xml version=\"1.0\"?><plist><array><string>1.0</string></array></plist>", false, "", "", "Lumafen", ""},
      {"bplist00\x01\x02", false, "", "", "Lumafen", ""},
      {"", false, "", "", "Lumafen", ""},
  };
  for (const auto& c : cases) {
    const BundleInfo info = bundleInfoFrom(c.plist, kBundle);
    EXPECT_EQ(info.readable, c.readable) << c.plist;
    EXPECT_EQ(info.version, c.version) << c.plist;
    EXPECT_EQ(info.name, c.name) << c.plist;
    EXPECT_EQ(info.executable, kBundle + "/Contents/MacOS/" + c.program) << c.plist;
    EXPECT_EQ(info.iconFile, c.icon) << c.plist;
  }
  EXPECT_EQ(bundleInfoFrom("", kBundle + "//").executable, kBundle + "/Contents/MacOS/Lumafen");
}

// Only a regular file of at most kInfoPlistMost bytes is read; anything else, a
// FIFO without a writer above all, reads as unreadable at once. (A read that hung
// would end this test by the harness's time limit.)
TEST(BundleInfoTest, OnlyABoundedRegularFileIsRead) {
  const std::string plist = xmlPlist("<key>CFBundleShortVersionString</key><string>3.0</string>");
  const struct {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& folder)> make;
    std::optional<std::string> version;
  } cases[] = {
      {"regular file", [&](const fs::path& file, const fs::path&) { test::writeFile(file, plist); }, "3.0"},
      {"link to a regular file",
       [&](const fs::path& file, const fs::path& folder) {
         test::writeFile(folder / "real.plist", plist);
         fs::create_symlink(folder / "real.plist", file);
       },
       "3.0"},
      {"at the limit",
       [&](const fs::path& file, const fs::path&) {
         test::writeFile(file, plist + std::string(kInfoPlistMost - plist.size(), ' '));
       },
       "3.0"},
      {"one byte past the limit",
       [&](const fs::path& file, const fs::path&) {
         test::writeFile(file, plist + std::string(kInfoPlistMost - plist.size() + 1, ' '));
       },
       ""},
      {"FIFO", [](const fs::path& file, const fs::path&) { ASSERT_EQ(mkfifo(file.c_str(), 0644), 0); }, ""},
      {"link to a FIFO",
       [](const fs::path& file, const fs::path& folder) {
         ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0644), 0);
         fs::create_symlink(folder / "fifo", file);
       },
       ""},
      {"link to a device", [](const fs::path& file, const fs::path&) { fs::create_symlink("/dev/zero", file); }, ""},
      {"folder", [](const fs::path& file, const fs::path&) { fs::create_directories(file); }, ""},
      {"nothing", [](const fs::path&, const fs::path&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder folder;
    const fs::path bundle = folder / "Lumafen.app";
    fs::create_directories(bundle / "Contents");
    c.make(bundle / "Contents/Info.plist", folder.path());
    EXPECT_EQ(installedVersion(bundle.string()), c.version);
  }
  test::TempFolder empty;
  EXPECT_EQ(installedVersion((empty / "Lumafen.app").string()), std::nullopt);
}

}  // namespace
}  // namespace lumafen
