// The built installer with trusted keys: a release signed by one of them installs;
// any other is refused after the store's answer, before anything is downloaded.
// The keys come from a folder of the test's own, through the variable that only
// the tests' own build of the installer honours.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "build_config.h"
#include "e2e/installer_test.h"
#include "signing_key.h"
#include "support/local_store.h"

namespace lumafen {
namespace {

namespace fs = std::filesystem;
using release::SigningKey;
using test::LocalStore;
using test::ProgramResult;

// Each test fills keys_ through trust(), starts a LocalStore that signs with one of the key files
// or with none, and compares the exit status and the exact text of the run. Since the texts are
// compared whole, a changed wording in the installer has to be changed here too.
class SignedReleaseTest : public test::InstallerTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running. The files written here
    // belong to the user running the test, so without root they wouldn't be root's.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own the trusted key files";
    // Has to come before the first run: version() starts whatever installer_ names, and the
    // variable it passes counts in this build alone.
    installer_ = test::kInstallerWithTestHooks;
    fs::create_directories(keys_);
    // Sets mode 0700 whatever the umask gave the new folder. A folder that others may write to
    // makes the installer refuse its keys, as the 1777 case below shows.
    fs::permissions(keys_, fs::perms::owner_all);
    // The store takes its signing key as a file path after --sign-key, so the two keys that sign
    // releases are saved. successor_ is merely trusted and needs no file.
    maker_.save(makerKey_.string());
    stranger_.save(strangerKey_.string());
  }

  /// A key file in the trusted folder holding `keys`, with `mode`.
  void trust(const std::string& name, const std::vector<const SigningKey*>& keys,
             fs::perms mode = fs::perms::owner_read) {
    // One comment line, then one public key a line. With an empty `keys` the file holds just the
    // comment, which is how the "comments only" case gets a file without a key.
    std::string text = "# " + name + "\n";
    for (const auto* key : keys) text += key->publicKeyText() + "\n";
    test::writeFile(keys_ / name, text);
    // Replaces the mode after the write, so the umask has no say in it. The mode is part of what
    // is tested: write permission for group or others makes the file unfit.
    fs::permissions(keys_ / name, mode);
  }

  ProgramResult install(const LocalStore& store) {
    return runHeadless(store.baseUrl(), {"--dest", destination_.string()},
                       {"LUMAFEN_TEST_TRUSTED_KEYS_DIR=" + keys_.string()});
  }
  // Asks for the version with the same key folder as install(), so a test can check that the
  // summary of trusted keys agrees with what an install just did.
  ProgramResult version() {
    return test::runProgram(installer_, {"--version"}, {"LUMAFEN_TEST_TRUSTED_KEYS_DIR=" + keys_.string()});
  }

  const SigningKey maker_ = SigningKey::generate();
  const SigningKey successor_ = SigningKey::generate();
  const SigningKey stranger_ = SigningKey::generate();
  // work_ belongs to the base class and so exists before these members are initialised. The paths
  // are only names at this point; SetUp creates the folder and the two key files.
  const fs::path keys_ = work_ / "trusted-keys.d";
  const fs::path makerKey_ = work_ / "maker.pem";
  const fs::path strangerKey_ = work_ / "stranger.pem";
  const fs::path destination_ = work_ / "Applications";
};

TEST_F(SignedReleaseTest, AReleaseSignedByATrustedKeyInstalls) {
  // The signing key is the second in the file, so the installer has to try past the first one that
  // doesn't match.
  trust("lumafen.keys", {&successor_, &maker_});
  LocalStore store({"--sign-key", makerKey_.string(), "--version", "2.5.0"});
  ProgramResult result = install(store);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, okLine(destination_, "2.5.0"));
  EXPECT_EQ(result.err, "");
  expectNoLitter();

  // Both keys stand in one file, so the number printed counts keys and not files.
  ProgramResult asked = version();
  EXPECT_EQ(asked.out,
            std::string("lumafen-setup ") + build::kVersion + "\nReleases must be signed by one of 2 trusted keys.\n");
}

TEST_F(SignedReleaseTest, AnyOtherReleaseIsRefusedBeforeTheDownload) {
  trust("lumafen.keys", {&maker_});
  struct Case {
    const char* name;
    std::vector<std::string> store;
    std::string line;
  } cases[] = {
      {"unsigned",
       {},
       "failed: The latest release isn't signed. This installer only installs releases signed by their maker.\n"},
      {"signed by another key",
       {"--sign-key", strangerKey_.string()},
       "failed: The latest release isn't signed by a key this installer trusts. This installer only installs "
       "releases signed by their maker.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalStore store(c.store);
    ProgramResult result = install(store);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, c.line);
    // The one request is the question about the latest release; a second would be the archive. The
    // refusal therefore rests on the store's answer alone.
    EXPECT_EQ(store.requests().size(), 1u) << "the archive was asked for";
    // The destination folder doesn't exist before the run, so this also shows that a refused run
    // doesn't even create it.
    EXPECT_FALSE(fs::exists(destination_));
    expectNoLitter();
  }
}

TEST_F(SignedReleaseTest, WithoutATrustedKeyNothingChanges) {
  // Today's path: signed or not, the same line, and no word on standard error.
  for (const auto& arguments : {std::vector<std::string>{}, {"--sign-key", strangerKey_.string()}}) {
    LocalStore store(arguments);
    // Two stores times two environments give four runs: unsigned or signed by a stranger, with the
    // variable unset or naming the folder that SetUp left empty. An empty key folder must count as
    // no trusted key, not as a broken one.
    for (const auto& environment : {std::vector<std::string>{}, {"LUMAFEN_TEST_TRUSTED_KEYS_DIR=" + keys_.string()}}) {
      ProgramResult result = runHeadless(store.baseUrl(), {"--dest", destination_.string()}, environment);
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out, okLine(destination_));
      EXPECT_EQ(result.err, "");
    }
  }
  EXPECT_EQ(version().out,
            std::string("lumafen-setup ") + build::kVersion + "\nReleases need no signature: no key is trusted.\n");
}

TEST_F(SignedReleaseTest, AKeyFileOthersMayChangeIsIgnoredWithANote) {
  trust("lumafen.keys", {&maker_});
  // Mode 0402: the write bit for others is enough to disqualify the file. lumafen.keys beside it
  // stays good, so one key remains and the bad file earns a note; with no key left, every release
  // would be refused instead.
  trust("planted.keys", {&stranger_}, fs::perms::owner_read | fs::perms::others_write);
  const std::string note =
      "Ignored the trusted keys in " + (keys_ / "planted.keys").string() + ": users other than root may change it.\n";
  // Signed with the very key in the ignored file. If that file counted after all, this install
  // would succeed.
  LocalStore store({"--sign-key", strangerKey_.string()});
  ProgramResult result = install(store);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out,
            "failed: The latest release isn't signed by a key this installer trusts. This installer only installs "
            "releases signed by their maker.\n");
  EXPECT_EQ(result.err, note);

  ProgramResult asked = version();
  EXPECT_EQ(asked.out,
            std::string("lumafen-setup ") + build::kVersion + "\nReleases must be signed by the one trusted key.\n");
  // The note goes to standard error here as well, so the version text on standard output stays the
  // same as without the ignored file.
  EXPECT_EQ(asked.err, note);
}

// With a trusted key, an older release (validly signed: a replay) is refused
// before the download by every run, unless the user allows it.
TEST_F(SignedReleaseTest, AnOlderReleaseIsRefusedUnlessAllowed) {
  trust("lumafen.keys", {&maker_});
  const std::string bundle = (destination_ / "Lumafen.app").string();
  {
    // Puts 2.0.0 in place for the runs below. The app and the announced version are given together
    // so that the installed copy itself says 2.0.0; the block ends this store before the next one
    // starts.
    LocalStore newer({"--sign-key", makerKey_.string(), "--app", appWithVersion("2.0.0").string(), "--version", "2.0.0"});
    ASSERT_EQ(install(newer).out, okLine(destination_, "2.0.0"));
  }
  LocalStore store({"--sign-key", makerKey_.string(), "--version", "1.0.0"});
  const std::string refused =
      "failed: The store offers Lumafen 1.0.0, older than the installed 2.0.0; to install it anyway, run again with "
      "--allow-downgrade.\n";
  // The order matters, since the cases share one destination. The first two must leave 2.0.0
  // there, and the third replaces it with 1.0.0; run earlier, it would leave the others nothing
  // older to refuse.
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    bool downloads;
  } cases[] = {
      {{}, 1, refused, false},
      {{"--if-needed"}, 0, okLine(destination_, "2.0.0"), false},
      {{"--allow-downgrade"}, 0, okLine(destination_, "1.0.0"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "plain run" : c.arguments.back());
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--dest", destination_.string()});
    // The store lives through all three runs, so requests are counted as a difference. Before the
    // third run it has seen 2, one from each earlier run; afterwards 4, which makes 2 for the
    // release and its archive.
    const std::size_t before = store.requests().size();
    const ProgramResult result =
        runHeadless(store.baseUrl(), arguments, {"LUMAFEN_TEST_TRUSTED_KEYS_DIR=" + keys_.string()});
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(store.requests().size() - before, c.downloads ? 2u : 1u) << "the archive was asked for";
    expectNoLitter();
  }
}

// A key folder that names something yet gives no key refuses every release, before
// the store is asked, until it is mended; --version says so instead of "no
// signature needed". A key followed by a comment is a key.
TEST_F(SignedReleaseTest, AKeyFolderThatGivesNoKeyRefusesEveryReleaseUntilMended) {
  const std::string file = (keys_ / "lumafen.keys").string();
  struct Case {
    const char* name;
    // Kept as a function because it must run inside the loop, after the folder has been emptied;
    // run while the table is built, its work would be wiped by the first round.
    std::function<void()> make;
    // The end of the refusal, starting with the path at fault: the file in the first two cases,
    // the folder in the third.
    std::string why;
  } cases[] = {
      {"mode 664", [&] { trust("lumafen.keys", {&maker_}, fs::perms::owner_read | fs::perms::group_write); },
       file + " are mended: users other than root may change it."},
      {"comments only", [&] { trust("lumafen.keys", {}); }, file + " are mended: it holds no key."},
      {"a folder of mode 1777", [&] {
         // The file is fine by itself here, so the refusal has to come from the folder. Its sticky
         // bit keeps others from removing root's files but not from adding their own.
         trust("lumafen.keys", {&maker_});
         fs::permissions(keys_, fs::perms::all | fs::perms::sticky_bit);
       }, keys_.string() + " are mended: users other than root may change it."},
  };
  LocalStore store({"--sign-key", makerKey_.string()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a new folder drops the previous case's file and modes, so that no case fails
    // for another one's reason.
    fs::remove_all(keys_);
    fs::create_directories(keys_);
    fs::permissions(keys_, fs::perms::owner_all);
    c.make();
    const std::string refusal = "No release can be installed until the trusted keys in " + c.why;
    ProgramResult result = install(store);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "failed: " + refusal + "\n");
    EXPECT_FALSE(fs::exists(destination_));
    // The same sentence as the install's, without "failed: ", so both commands must build it from
    // the same finding.
    EXPECT_EQ(version().out, std::string("lumafen-setup ") + build::kVersion + "\n" + refusal + "\n");
  }
  // One store served all three cases, so an empty list proves that none of them asked it anything.
  EXPECT_TRUE(store.requests().empty()) << "the store was asked";
  expectNoLitter();

  // The last case left the folder at mode 1777. Unless it is closed again, the good key written
  // next would be refused as well.
  fs::permissions(keys_, fs::perms::owner_all);
  test::writeFile(keys_ / "lumafen.keys", maker_.publicKeyText() + "  # the maker's key\n");
  // The same store and destination as in the refused runs: mending the folder is enough, and no
  // refusal is remembered.
  ProgramResult mended = install(store);
  EXPECT_EQ(mended.status, 0) << mended.err;
  EXPECT_EQ(mended.out, okLine(destination_));
}

}  // namespace
}  // namespace lumafen
