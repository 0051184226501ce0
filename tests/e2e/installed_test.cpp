// What `cmake --install` puts in place honours no test variable. The build tree is
// installed into a temporary folder (DESTDIR), and the installed program, the
// build tree's own and, as the control that shows the variables take effect, the
// tests' own build run with a trusted key and a dead mirror set through
// $LUMAFEN_TEST_TRUSTED_KEYS_DIR and $LUMAFEN_TEST_SETTINGS_DIR.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "build_config.h"
#include "e2e/installer_test.h"
#include "signing_key.h"
#include "support/local_store.h"

namespace lumafen {
namespace {

namespace fs = std::filesystem;
using test::ProgramResult;

// Installs the build tree once for the suite, then runs three programs in turn with the same two
// variables set and compares their output. Each program is asked for a headless install, its
// version and its help, so a variable that took effect would show in the signature check, the key
// report or the mirror line. The `honours` flag of a case selects which of two exact results is
// expected.
constexpr const char* kPrefix = "/opt/lumafen-setup";

class InstalledProgramTest : public test::InstallerTest {
 protected:
  /// The installed tree, made once for the suite.
  static void SetUpTestSuite() {
    installed_ = std::make_unique<test::TempFolder>();
    // DESTDIR goes in front of the absolute prefix, so the program lands in
    // <temp>/opt/lumafen-setup/bin and the machine's own /opt stays untouched.
    const ProgramResult result = test::runProgram(LUMAFEN_CMAKE, {"--install", LUMAFEN_BUILD_DIR, "--prefix", kPrefix},
                                                  {"DESTDIR=" + installed_->path().string()});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
  }
  static void TearDownTestSuite() { installed_.reset(); }
  static std::string installedProgram() {
    // The leading slash has to go: joining a path with an absolute one discards the left side,
    // which would give /opt/lumafen-setup outside the temporary folder.
    return (installed_->path() / (std::string(kPrefix).substr(1) + "/bin/lumafen-setup")).string();
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own the test's key and settings folders";
    ASSERT_TRUE(fs::is_regular_file(installedProgram())) << installedProgram();
    for (const auto& folder : {keys_, settings_}) {
      fs::create_directories(folder);
      // Sets the mode to exactly 0700, whatever the umask left.
      fs::permissions(folder, fs::perms::owner_all);
    }
    test::writeFile(keys_ / "maker.keys", release::SigningKey::generate().publicKeyText() + "\n");
    test::writeFile(settings_ / "mirror", "http://127.0.0.1:1\n");
  }

  std::vector<std::string> variables() const {
    return {"LUMAFEN_TEST_TRUSTED_KEYS_DIR=" + keys_.string(), "LUMAFEN_TEST_SETTINGS_DIR=" + settings_.string()};
  }

  static std::unique_ptr<test::TempFolder> installed_;
  // Initialised from `work_`, a base class member and so already constructed; each test gets fresh
  // folders.
  const fs::path keys_ = work_ / "trusted-keys.d";
  const fs::path settings_ = work_ / "settings";
};

std::unique_ptr<test::TempFolder> InstalledProgramTest::installed_;

TEST_F(InstalledProgramTest, NoProgramButTheTestsOwnHonoursTheTestVariables) {
  test::LocalStore store;  // unsigned releases
  const std::string unsigned_ =
      "failed: The latest release isn't signed. This installer only installs releases signed by their maker.\n";
  struct Case {
    const char* name;
    std::string program;
    bool honours;
  } cases[] = {
      {"installed", installedProgram(), false},
      {"build tree", test::kInstaller, false},
      {"tests' own build", test::kInstallerWithTestHooks, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // runHeadless starts whatever `installer_` names, while the two runProgram calls below take
    // the program directly.
    installer_ = c.program;
    // A destination for each case, so no run finds the app an earlier one installed.
    const fs::path destination = work_ / c.name;
    ProgramResult result = runHeadless(store.baseUrl(), {"--dest", destination.string()}, variables());
    EXPECT_EQ(result.status, c.honours ? 1 : 0) << result.err;
    EXPECT_EQ(result.out, c.honours ? unsigned_ : okLine(destination));

    result = test::runProgram(c.program, {"--version"}, variables());
    // The whole output is compared, so the `false` cases also need a machine whose own
    // configuration trusts no key.
    EXPECT_EQ(result.out, std::string("lumafen-setup ") + build::kVersion + "\n" +
                              (c.honours ? "Releases must be signed by the one trusted key.\n"
                                         : "Releases need no signature: no key is trusted.\n"));
    result = test::runProgram(c.program, {"--help"}, variables());
    const std::string mirrorLine =
        "Mirror: --mirror URL, else the one address in " +
        (c.honours ? (settings_ / "mirror").string() : std::string("/etc/lumafen-setup/mirror")) + "\n";
    EXPECT_NE(result.out.find(mirrorLine), std::string::npos) << result.out;
  }
  // Covers all the runs above, the refused install included.
  expectNoLitter();
}

}  // namespace
}  // namespace lumafen
