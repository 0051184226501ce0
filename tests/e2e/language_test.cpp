// The built installer in the user's language: the sentences translated, the
// machine-readable words and the exit statuses never.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/installer_test.h"
#include "support/local_store.h"

namespace lumafen {
namespace {

namespace fs = std::filesystem;
using test::LocalStore;
using test::ProgramResult;

// The tests' German locale; LANGUAGE as each case says.
const std::vector<std::string> kGerman{"LOCPATH=" LUMAFEN_TEST_LOCALES, "LC_ALL=de_DE.UTF-8"};

std::vector<std::string> with(std::vector<std::string> environment, const std::string& more) {
  environment.push_back(more);
  return environment;
}

class LanguageTest : public test::InstallerTest {};

TEST_F(LanguageTest, FailureSentenceIsTranslatedAfterTheSameStart) {
  struct Case {
    std::vector<std::string> store;
    std::vector<std::string> environment;
    std::string line;
  };
  const Case cases[] = {
      {{"--paused"}, kGerman, "failed: Downloads sind gerade angehalten. Versuchen Sie es später erneut.\n"},
      {{"--store-status", "503"}, with(kGerman, "LANGUAGE=de"),
       "failed: Der Lumafen Store antwortete mit 503. Versuchen Sie es später erneut.\n"},
      // LANGUAGE picks the language before the locale's own ...
      {{"--paused"}, with(kGerman, "LANGUAGE=en"), "failed: Downloads are paused right now. Try again later.\n"},
      // ... but never under a C locale.
      {{"--paused"}, {"LOCPATH=" LUMAFEN_TEST_LOCALES, "LC_ALL=C", "LANGUAGE=de"},
       "failed: Downloads are paused right now. Try again later.\n"},
      {{"--store-status", "503"}, {"LC_ALL=C.UTF-8", "LANGUAGE=de"},
       "failed: The Lumafen Store answered 503. Try again later.\n"},
  };
  for (const Case& c : cases) {
    LocalStore store(c.store);
    ProgramResult result = runHeadless(store.baseUrl(), {"--dest", (work_ / "Applications").string()}, c.environment);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, c.line);
  }
}

TEST_F(LanguageTest, SuccessLineAndJsonWordsStayTheSame) {
  LocalStore store;
  const fs::path destination = work_ / "Applications";
  ProgramResult installed = runHeadless(store.baseUrl(), {"--dest", destination.string(), "--unknown"}, kGerman);
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, okLine(destination));
  EXPECT_EQ(installed.err, "lumafen-setup: --unknown ignoriert\n");

  ProgramResult json = runHeadless(store.baseUrl(), {"--dest", destination.string(), "--json"}, kGerman);
  ASSERT_EQ(json.status, 0) << json.err;
  const auto report = nlohmann::json::parse(json.out);
  EXPECT_EQ(report.at("status"), "updated");
  EXPECT_EQ(report.at("message"), "Lumafen 1.0.0 ist in " + (destination / "Lumafen.app").string() + " installiert.");

  ProgramResult check = runHeadless(store.baseUrl(), {"--dest", destination.string(), "--check"}, kGerman);
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.out.substr(0, 8), "current ");
}

TEST_F(LanguageTest, HelpIsTranslatedAndItsWordsForScriptsAreNot) {
  ProgramResult help = test::runProgram(test::kInstaller, {"--help"}, kGerman);
  ASSERT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Aufruf: lumafen-setup ")) << help.out;
  for (const char* kept : {"\n  ok VERSION ", "\n  failed: ", "\n  update_available ", "--if-needed"})
    EXPECT_NE(help.out.find(kept), std::string::npos) << kept;
  ProgramResult english = test::runProgram(test::kInstaller, {"--help"}, {"LC_ALL=C.UTF-8"});
  EXPECT_TRUE(english.out.starts_with("usage: lumafen-setup ")) << english.out;
}

}  // namespace
}  // namespace lumafen
