// The Ansible collection's module driving the built installer on twenty hosts of
// this one machine (local connections, each with its own destination), with the
// example rollout playbook: a first run installs everywhere, a second changes
// nothing, a check with a diff shows a newer release without writing, and a
// damaged archive stops the rollout at its batch. One host of the first batch is
// held at the first release: it takes that one, then keeps it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "e2e/installer_test.h"
#include "support/local_store.h"

namespace lumafen {
namespace {

namespace fs = std::filesystem;
using test::LocalStore;
using test::ProgramResult;

constexpr int kHosts = 20;
constexpr int kBatch = 5;
/// The host that every inventory holds at 1.0.0.
constexpr int kHeld = 3;
const std::string kPlaybook = "/usr/bin/ansible-playbook";

std::string hostName(int n) { return (n < 10 ? "host0" : "host") + std::to_string(n); }

class AnsibleTest : public test::InstallerTest {
 protected:
  void SetUp() override {
    if (access(kPlaybook.c_str(), X_OK) != 0) GTEST_SKIP() << "ansible-playbook is missing (Debian package ansible-core)";
  }

  fs::path dest(int host) const { return work_ / hostName(host) / "Applications"; }

  /// Writes the inventory: every host local, with its own destination, `kHeld`
  /// held at 1.0.0; the hosts in `otherStore` ask the store at `otherBase` instead
  /// of the playbook's.
  fs::path inventory(const std::vector<int>& otherStore = {}, const std::string& otherBase = "") {
    nlohmann::json hosts = nlohmann::json::object();
    for (int n = 1; n <= kHosts; ++n) {
      nlohmann::json host = {{"lumafen_dest", dest(n).string()}};
      if (n == kHeld) host["lumafen_hold_at"] = "1.0.0";
      if (std::find(otherStore.begin(), otherStore.end(), n) != otherStore.end())
        host["lumafen_environment"] = {{"LUMAFEN_STORE_URL", otherBase}};
      hosts[hostName(n)] = host;
    }
    const nlohmann::json all = {{"all",
                                 {{"hosts", hosts},
                                  {"vars",
                                   {{"ansible_connection", "local"},
                                    {"ansible_python_interpreter", "/usr/bin/python3"},
                                    {"lumafen_installer", test::kInstaller}}}}}};
    const fs::path file = programs_ / "inventory.yml";
    std::ofstream(file) << all.dump(2);
    return file;
  }

  /// Runs the example playbook against `storeBase` with `extra` arguments.
  ProgramResult rollout(const std::string& storeBase, const fs::path& hosts, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{"-i", hosts.string(), std::string(LUMAFEN_SOURCE_DIR) + "/ansible/rollout.yml",
                                       "-e", "lumafen_serial=" + std::to_string(kBatch)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return test::runProgram(kPlaybook, arguments, ansibleEnvironment(storeBase), programs_.path());
  }

  /// The environment of an Ansible run against `storeBase`, with the collection.
  std::vector<std::string> ansibleEnvironment(const std::string& storeBase) const {
    return {"LUMAFEN_STORE_URL=" + storeBase, "HOME=" + home_.path().string(), "TMPDIR=" + tmp_.path().string(),
            "XDG_DATA_HOME=", std::string("ANSIBLE_COLLECTIONS_PATH=") + LUMAFEN_SOURCE_DIR + "/ansible",
            "ANSIBLE_NOCOLOR=1", "ANSIBLE_RETRY_FILES_ENABLED=0", "ANSIBLE_LOCALHOST_WARNING=0",
            "ANSIBLE_INVENTORY_UNPARSED_WARNING=0"};
  }

  /// The play recap: each host's "changed" and "failed" counts.
  static std::map<std::string, std::pair<int, int>> recap(const std::string& output) {
    std::map<std::string, std::pair<int, int>> hosts;
    const std::regex line(R"((host\d\d)\s+: ok=\d+\s+changed=(\d+)\s+unreachable=\d+\s+failed=(\d+))");
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
      hosts[(*it)[1]] = {std::stoi((*it)[2]), std::stoi((*it)[3])};
    return hosts;
  }

  static int count(const std::map<std::string, std::pair<int, int>>& hosts, bool failed) {
    int total = 0;
    for (const auto& [name, counts] : hosts) total += failed ? counts.second : counts.first;
    return total;
  }

  static std::size_t archiveRequests(const LocalStore& store) {
    std::size_t total = 0;
    for (const auto& request : store.requests()) total += request.method == "GET";
    return total;
  }

  std::string versionAt(int host) const {
    const fs::path plist = dest(host) / "Lumafen.app/Contents/Info.plist";
    if (!fs::exists(plist)) return "";
    const std::string text = test::readFile(plist);
    const auto at = text.find("<string>", text.find("CFBundleShortVersionString")) + 8;
    return text.substr(at, text.find('<', at) - at);
  }

};

TEST_F(AnsibleTest, TwentyHostsRollOutInBatchesAndStopAtADamagedArchive) {
  const fs::path hosts = inventory();
  {
    LocalStore store;
    const ProgramResult first = rollout(store.baseUrl(), hosts);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    auto counts = recap(first.out);
    ASSERT_EQ(counts.size(), std::size_t{kHosts}) << first.out;
    EXPECT_EQ(count(counts, false), kHosts) << first.out;
    EXPECT_EQ(archiveRequests(store), std::size_t{kHosts});

    // Every copy is current: nothing changes and no archive is served.
    const ProgramResult second = rollout(store.baseUrl(), hosts);
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    counts = recap(second.out);
    ASSERT_EQ(counts.size(), std::size_t{kHosts}) << second.out;
    EXPECT_EQ(count(counts, false), 0) << second.out;
    EXPECT_EQ(archiveRequests(store), std::size_t{kHosts});
  }
  LocalStore newer({"--app", appWithVersion("1.1.0").string(), "--version", "1.1.0"});
  {
    const ProgramResult check = rollout(newer.baseUrl(), hosts, {"--check", "--diff"});
    ASSERT_EQ(check.status, 0) << check.out << check.err;
    const auto counts = recap(check.out);
    EXPECT_EQ(count(counts, false), kHosts - 1) << check.out;
    EXPECT_EQ(counts.at(hostName(kHeld)).first, 0) << "the held host would change";
    for (const char* line : {"-version: 1.0.0", "+version: 1.1.0"}) {
      std::size_t seen = 0;
      for (std::size_t at = 0; (at = check.out.find(line, at)) != std::string::npos; ++at) ++seen;
      EXPECT_EQ(seen, std::size_t{kHosts - 1}) << line << "\n" << check.out;
    }
    EXPECT_EQ(archiveRequests(newer), 0u);
    for (int n = 1; n <= kHosts; ++n) EXPECT_EQ(versionAt(n), "1.0.0") << hostName(n);
  }
  {
    // The second batch gets an archive that does not match the store's digest.
    LocalStore damaged({"--app", appWithVersion("1.1.0").string(), "--version", "1.1.0", "--sha256",
                        std::string(64, '0')});
    std::vector<int> second;
    for (int n = kBatch + 1; n <= 2 * kBatch; ++n) second.push_back(n);
    const ProgramResult run = rollout(newer.baseUrl(), inventory(second, damaged.baseUrl()));
    EXPECT_NE(run.status, 0) << run.out;
    const auto counts = recap(run.out);
    EXPECT_NE(run.out.find("The download doesn't match the Store's checksum. Try again."), std::string::npos)
        << run.out;
    for (int n = 1; n <= kHosts; ++n) {
      SCOPED_TRACE(hostName(n));
      const int batch = (n - 1) / kBatch;
      EXPECT_EQ(versionAt(n), batch == 0 && n != kHeld ? "1.1.0" : "1.0.0");
      EXPECT_EQ(counts.count(hostName(n)), batch < 2 ? 1u : 0u) << run.out;
      if (batch == 1 && counts.count(hostName(n))) {
        EXPECT_EQ(counts.at(hostName(n)).second, 1);
      }
    }
    // The held host is neither changed nor failed.
    EXPECT_EQ(counts.at(hostName(kHeld)), std::make_pair(0, 0)) << run.out;
    // The held host and the later batches never asked for the archive.
    EXPECT_EQ(archiveRequests(newer), std::size_t{kBatch - 1});
  }
}

// An installer that checks when it was asked to install (as one did when the
// folder after --dest was "--check") leaves the host without the app: the task
// fails instead of reporting a green run.
TEST_F(AnsibleTest, ARunThatOnlyCheckedFailsTheTask) {
  LocalStore store;
  const fs::path checking = programs_ / "checking-installer";
  std::ofstream(checking) << "#!/bin/sh\nexec '" << test::kInstaller << "' \"$@\" --check\n";
  fs::permissions(checking, fs::perms::owner_all);
  const nlohmann::json arguments = {{"dest", dest(1).string()}, {"installer", checking.string()}};
  const ProgramResult run =
      test::runProgram("/usr/bin/ansible",
                       {"localhost", "-i", "localhost,", "-c", "local", "-e", "ansible_python_interpreter=/usr/bin/python3",
                        "-m", "lumafen.setup.app", "-a", arguments.dump()},
                       ansibleEnvironment(store.baseUrl()), programs_.path());
  EXPECT_NE(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("FAILED"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("lumafen-setup answered not_installed where updated, current, newer_installed, held or deferred was "
                        "expected"),
            std::string::npos)
      << run.out;
  EXPECT_FALSE(fs::exists(dest(1)));
}

// A host whose copy is newer than the store's release is as the task wants it:
// neither a change nor a failure, in a run and in check mode, and nothing is
// downloaded.
TEST_F(AnsibleTest, ACopyNewerThanTheStoresIsNoChangeAndNoFailure) {
  {
    LocalStore newer({"--app", appWithVersion("2.0.0").string(), "--version", "2.0.0"});
    ASSERT_EQ(runHeadless(newer.baseUrl(), {"--dest", dest(1).string()}).status, 0);
  }
  LocalStore store;
  const nlohmann::json arguments = {{"dest", dest(1).string()}, {"installer", test::kInstaller}};
  for (const bool checkMode : {false, true}) {
    SCOPED_TRACE(checkMode ? "check mode" : "run");
    std::vector<std::string> command{"localhost", "-i", "localhost,", "-c", "local", "-e",
                                     "ansible_python_interpreter=/usr/bin/python3", "-m", "lumafen.setup.app",
                                     "-a", arguments.dump()};
    if (checkMode) command.push_back("--check");
    const ProgramResult run =
        test::runProgram("/usr/bin/ansible", command, ansibleEnvironment(store.baseUrl()), programs_.path());
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("SUCCESS"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(R"("changed": false)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(R"("status": "newer_installed")"), std::string::npos) << run.out;
    EXPECT_EQ(versionAt(1), "2.0.0");
  }
  EXPECT_EQ(archiveRequests(store), 0u);
}

// A host whose app is open waits for the next run: no change, no failure, a
// warning with the installer's sentence, and the copy as it was.
TEST_F(AnsibleTest, AnOpenAppDefersTheHostWithAWarning) {
  {
    LocalStore first;
    ASSERT_EQ(runHeadless(first.baseUrl(), {"--dest", dest(1).string()}).status, 0);
  }
  test::OpenApp app(dest(1));
  LocalStore newer({"--app", appWithVersion("1.1.0").string(), "--version", "1.1.0"});
  const nlohmann::json arguments = {{"dest", dest(1).string()}, {"installer", test::kInstaller}};
  const ProgramResult run = test::runProgram(
      "/usr/bin/ansible",
      {"localhost", "-i", "localhost,", "-c", "local", "-e", "ansible_python_interpreter=/usr/bin/python3", "-m",
       "lumafen.setup.app", "-a", arguments.dump()},
      ansibleEnvironment(newer.baseUrl()), programs_.path());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("SUCCESS"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(R"("changed": false)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(R"("status": "deferred")"), std::string::npos) << run.out;
  // Ansible wraps its warnings' lines.
  const std::string said = run.out + run.err;
  EXPECT_NE(said.find("[WARNING]: Lumafen at " + (dest(1) / "Lumafen.app").string()), std::string::npos) << said;
  EXPECT_NE(said.find("waits for the next run."), std::string::npos) << said;
  EXPECT_EQ(versionAt(1), "1.0.0");
  EXPECT_EQ(archiveRequests(newer), 0u);
}

}  // namespace
}  // namespace lumafen
