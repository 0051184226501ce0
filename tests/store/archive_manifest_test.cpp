// release-signer manifest, run on archives made by Info-ZIP, bsdtar and Python's
// zipfile: every entry ditto writes is listed with what ditto writes, and every
// byte range holds exactly one entry's local header, data and data descriptor.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "core/manifest.h"
#include "fetch/sha256.h"
#include "support/run_program.h"
#include "support/sha256_hex.h"
#include "support/temp_folder.h"

namespace lumafen {
namespace {

namespace fs = std::filesystem;
using test::runProgram;

const std::string kSigner = std::string(LUMAFEN_BUILD_DIR) + "/bin/release-signer";
const std::string kDitto = std::string(LUMAFEN_HELPER_DIR) + "/ditto";

/// An app bundle with what the manifest must tell apart: folders, a compressible
/// and an incompressible file, an empty one, an executable, a link.
void writeBundle(const fs::path& root) {
  const fs::path contents = root / "Lumafen.app/Contents";
  fs::create_directories(contents / "MacOS");
  fs::create_directories(contents / "Resources/empty folder");
  std::string text;
  // The numbers start again after 97 lines, so the text repeats and deflate can shorten it a great
  // deal.
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 97) + "\n";
  test::writeFile(contents / "Resources/strings.txt", text);
  std::string noise(150000, '\0');
  std::uint32_t state = 12345;
  // The unsigned state wraps at 32 bits, and the top byte is taken because the low bits of such a
  // sequence repeat after a few steps. The fixed start gives the same bytes in each run.
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
  test::writeFile(contents / "MacOS/Lumafen", noise);
  // Comes to 0750 (0700 + 0040 + 0010), unlike the usual 0644 or 0755, so a mode that was assumed
  // and not read would show.
  fs::permissions(contents / "MacOS/Lumafen", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  test::writeFile(contents / "Info.plist", "<plist/>\n");
  test::writeFile(contents / "Resources/empty", "");
  // A link's data is its target text, so this entry has size 13, not the 150000 of the file it
  // points to.
  fs::create_symlink("MacOS/Lumafen", contents / "Current");
}

/// Python's zipfile: folders named, one deflated file, the link by its external
/// attributes; to a pipe (sys.argv[2] == "-"), so with data descriptors.
constexpr const char* kZipfileScript = R"(
import os, sys, zipfile
root, out = sys.argv[1], sys.argv[2]
target = sys.stdout.buffer if out == "-" else open(out, "wb")
with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
    for folder, dirs, files in sorted(os.walk(root)):
        dirs.sort()
        rel = os.path.relpath(folder, root)
        if rel != ".":
            z.write(folder, rel + "/")
        for name in sorted(files + [d for d in dirs if os.path.islink(os.path.join(folder, d))]):
            path = os.path.join(folder, name)
            arc = os.path.normpath(os.path.join(rel, name))
            if os.path.islink(path):
                info = zipfile.ZipInfo(arc)
                info.external_attr = 0o120777 << 16
                z.writestr(info, os.readlink(path))
            else:
                z.write(path, arc)
)";

/// The archive's bytes from `offset`, `length` of them.
std::string bytesOf(const std::string& archive, std::uint64_t offset, std::uint64_t length) {
  // substr throws if the offset lies beyond the end and returns fewer bytes if the length does;
  // the four-byte marks compared below then don't match.
  return archive.substr(offset, length);
}

// ditto is the yardstick: each archive is listed by the signer and unpacked by ditto, and the
// entries are held against the files on disk. Comparing the two sets of paths at the end catches
// what one side has and the other lacks.
TEST(ArchiveManifestTest, ListsWhatDittoWritesAndWhereEachEntryLies) {
  test::TempFolder temp;
  writeBundle(temp / "tree");
  const std::string tree = (temp / "tree").string();
  // ARCHIVE is replaced by the real path in the loop. The name is more than a label: the word
  // descriptors in it decides what the flag check at the end expects.
  const struct {
    const char* name;
    std::string program;
    std::vector<std::string> args;
  } makers[] = {
      {"Info-ZIP, deflate", "zip", {"-q", "-r", "-y", "ARCHIVE", "Lumafen.app"}},
      {"Info-ZIP, stored", "zip", {"-q", "-r", "-y", "-0", "ARCHIVE", "Lumafen.app"}},
      {"bsdtar (data descriptors)", "bsdtar", {"--format", "zip", "-cf", "ARCHIVE", "Lumafen.app"}},
      {"bsdtar, stored (data descriptors)", "bsdtar", {"--format", "zip", "--options", "zip:compression=store", "-cf", "ARCHIVE",
                                    "Lumafen.app"}},
      {"zipfile", "/usr/bin/python3", {"-c", kZipfileScript, tree, "ARCHIVE"}},
      {"zipfile to a pipe, data descriptors", "/usr/bin/python3", {"-c", kZipfileScript, tree, "-"}},
  };
  int number = 0;
  for (const auto& maker : makers) {
    SCOPED_TRACE(maker.name);
    // A fresh name for each maker, a1.zip and out1 first, since zip adds to an archive that exists
    // and ditto merges into a folder that exists.
    const fs::path archive = temp / ("a" + std::to_string(++number) + ".zip");
    std::vector<std::string> args = maker.args;
    bool toPipe = true;
    // With no ARCHIVE among the arguments the program writes to standard output, and what was
    // caught there is saved as the archive.
    for (std::string& arg : args)
      if (arg == "ARCHIVE") arg = archive.string(), toPipe = false;
    const test::ProgramResult made = runProgram(maker.program, args, {}, temp / "tree");
    ASSERT_EQ(made.status, 0) << made.err;
    if (toPipe) test::writeFile(archive, made.out);
    const std::string bytes = test::readFile(archive);

    const test::ProgramResult listed = runProgram(kSigner, {"manifest", archive.string()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const Manifest manifest = readManifest(listed.out);
    EXPECT_EQ(manifest.archiveSize, bytes.size());
    EXPECT_EQ(manifest.archiveSha256, sha256(archive.string()));

    const fs::path out = temp / ("out" + std::to_string(number));
    const test::ProgramResult unpacked = runProgram(kDitto, {"-x", "-k", archive.string(), out.string()});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;

    std::set<std::string> listedPaths, written;
    bool descriptors = false;
    for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
      const ManifestEntry& entry = manifest.entries[i];
      SCOPED_TRACE(entry.path);
      listedPaths.insert(entry.path);
      // Each range starts at a local header and ends where the next entry's
      // header, or the central directory, begins.
      EXPECT_EQ(bytesOf(bytes, entry.offset, 4), "PK\x03\x04");
      // An entry at byte 0 with length 90 must have the next mark at byte 90. A length that left
      // out the data descriptor would end on the descriptor instead. The last one listed must also
      // be the last in the archive, as the central directory follows it.
      const std::string after = bytesOf(bytes, entry.offset + entry.length, 4);
      EXPECT_EQ(after, i + 1 < manifest.entries.size() ? "PK\x03\x04" : "PK\x01\x02");
      // Byte 6 follows four bytes of mark and two of version and is the low byte of the flags. Bit
      // 3 (0x08) says that checksum and sizes come after the data. One such entry is enough.
      descriptors = descriptors || (static_cast<unsigned char>(bytes[entry.offset + 6]) & 0x08);
      const fs::path file = out / entry.path;
      struct stat status {};
      // lstat describes the link itself, where stat would follow it to the executable.
      ASSERT_EQ(::lstat(file.c_str(), &status), 0);
      // The mask drops the file type: 0100750 becomes 0750.
      EXPECT_EQ(entry.mode, status.st_mode & 07777);
      switch (entry.kind) {
        case ManifestEntry::Kind::folder:
          EXPECT_TRUE(S_ISDIR(status.st_mode));
          break;
        case ManifestEntry::Kind::file:
          EXPECT_TRUE(S_ISREG(status.st_mode));
          EXPECT_EQ(entry.size, static_cast<std::uint64_t>(status.st_size));
          EXPECT_EQ(entry.sha256, sha256(file.string()));
          break;
        case ManifestEntry::Kind::link: {
          // Fatal, because read_symlink throws on anything but a link.
          ASSERT_TRUE(S_ISLNK(status.st_mode));
          const std::string target = fs::read_symlink(file).string();
          EXPECT_EQ(entry.size, target.size());
          EXPECT_EQ(entry.sha256, test::sha256Hex(target));
          break;
        }
      }
    }
    EXPECT_EQ(descriptors, std::string(maker.name).find("descriptors") != std::string::npos);
    // Links to folders aren't followed. The relative paths end without a slash, so the manifest
    // must name folders without one too.
    for (const auto& item : fs::recursive_directory_iterator(out))
      written.insert(item.path().lexically_relative(out).string());
    EXPECT_EQ(listedPaths, written);
  }
}

// With --manifest, sign makes the v2 signature of the archive and that manifest,
// and verify holds a signature to the manifest it is given, or to none.
TEST(ArchiveManifestTest, SignsAndVerifiesTheManifestWithTheArchive) {
  test::TempFolder temp;
  writeBundle(temp / "tree");
  const fs::path archive = temp / "a.zip";
  ASSERT_EQ(runProgram("zip", {"-q", "-r", "-y", archive.string(), "Lumafen.app"}, {}, temp / "tree").status, 0);
  const test::ProgramResult listed = runProgram(kSigner, {"manifest", archive.string()});
  ASSERT_EQ(listed.status, 0) << listed.err;
  test::writeFile(temp / "a.manifest", listed.out);
  // One added blank changes no entry but makes other bytes, and the signature must not fit them.
  test::writeFile(temp / "other.manifest", listed.out + " ");
  // The private key goes to the path given, and the printed text becomes the file of keys that
  // verify accepts.
  const test::ProgramResult key = runProgram(kSigner, {"keygen", (temp / "maker.pem").string()});
  ASSERT_EQ(key.status, 0) << key.err;
  test::writeFile(temp / "trusted.keys", key.out);

  const test::ProgramResult signedRelease =
      runProgram(kSigner, {"sign", "--key", (temp / "maker.pem").string(), "--version", "2.4.1", "--arch", "arm64",
                           "--manifest", (temp / "a.manifest").string(), archive.string()});
  ASSERT_EQ(signedRelease.status, 0) << signedRelease.err;
  // Takes off 14 characters in front and 2 at the end, hence 16: 100 printed characters leave 84.
  // Both numbers follow from what sign prints around the signature.
  const std::string signature = signedRelease.out.substr(14, signedRelease.out.size() - 16);
  auto verify = [&](std::vector<std::string> manifest) {
    std::vector<std::string> args{"verify",  "--keys",    (temp / "trusted.keys").string(), "--version", "2.4.1",
                                  "--arch",  "arm64",     "--signature", signature};
    args.insert(args.end(), manifest.begin(), manifest.end());
    args.push_back(archive.string());
    return runProgram(kSigner, args).status;
  };
  EXPECT_EQ(verify({"--manifest", (temp / "a.manifest").string()}), 0);
  EXPECT_EQ(verify({"--manifest", (temp / "other.manifest").string()}), 1);
  EXPECT_EQ(verify({}), 1) << "a v2 signature is no v1 signature";
}

TEST(ArchiveManifestTest, RefusesAnArchiveDittoWouldNotUnpackAndOneWithoutItsFolders) {
  test::TempFolder temp;
  test::writeFile(temp / "not.zip", "not a zip archive");
  fs::create_directory(temp / "Lumafen.app");
  test::writeFile(temp / "Lumafen.app/x", "x");
  // -D leaves out folder entries, so the archive has an entry for Lumafen.app/x and none for
  // Lumafen.app.
  ASSERT_EQ(runProgram("zip", {"-q", "-D", (temp / "nofolders.zip").string(), "Lumafen.app/x"}, {}, temp.path()).status, 0);
  const struct {
    const char* archive;
    const char* reason;
  } cases[] = {
      {"not.zip", "not a readable zip archive"},
      {"nofolders.zip", "lies beneath something that isn't a folder of the list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    const test::ProgramResult listed = runProgram(kSigner, {"manifest", (temp / c.archive).string()});
    EXPECT_EQ(listed.status, 1);
    // Nothing may be printed before a refusal, or a caller that saves the output could take a part
    // for the whole.
    EXPECT_EQ(listed.out, "");
    EXPECT_NE(listed.err.find(c.reason), std::string::npos) << listed.err;
  }
}

}  // namespace
}  // namespace lumafen
