#include "core/settings.h"

#include <gtest/gtest.h>

namespace lumafen {
namespace {

Settings fromEnvironment(std::vector<const char*> environment) {
  environment.push_back(nullptr);
  return settingsFrom(environment.data());
}

TEST(SettingsTest, StoreBaseFromTheEnvironmentUnchanged) {
  EXPECT_EQ(fromEnvironment({"HOME=/root", "LUMAFEN_STORE_URL= http://127.0.0.1:8080/ "}).storeBase,
            " http://127.0.0.1:8080/ ");
  EXPECT_EQ(fromEnvironment({"LUMAFEN_STORE_URL="}).storeBase, "");
}

TEST(SettingsTest, DefaultStoreBaseIsAnHttpsOrigin) {
  for (const auto& settings :
       {fromEnvironment({}), fromEnvironment({"lumafen_store_url=http://x", "LUMAFEN_STORE_URLX=http://y"})}) {
    EXPECT_EQ(settings.storeBase, kDefaultStoreBase);
  }
  const std::string base = kDefaultStoreBase;
  EXPECT_EQ(base.rfind("https://", 0), 0u);
  EXPECT_EQ(base.find('/', 8), std::string::npos);
  EXPECT_EQ(settingsFrom(nullptr).storeBase, kDefaultStoreBase);
}

TEST(SettingsTest, FixedTexts) {
  const Settings settings = fromEnvironment({});
  EXPECT_EQ(settings.appName, "Lumafen.app");
  EXPECT_EQ(settings.userAgent, "Lumafen-Setup/1.0 (macOS quick installer)");
}

}  // namespace
}  // namespace lumafen
