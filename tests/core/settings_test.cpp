/*
 * Checks how settingsFrom turns a list of NAME=value strings into Settings, without changing the
 * environment of the test process. A small helper ends each list with a null pointer and passes it
 * on, and the tests compare single members of the result. They cover the defaults, names that only
 * resemble a known one, values that can't be read, and names given twice, where the first entry
 * wins.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

namespace lumafen {
namespace {

// Takes the list by value, so the null added here doesn't reach the caller's table of cases.
Settings fromEnvironment(std::vector<const char*> environment) {
  // settingsFrom gets no count, so the null has to mark the end, as in environ.
  environment.push_back(nullptr);
  return settingsFrom(environment.data());
}

TEST(SettingsTest, StoreBaseFromTheEnvironmentUnchanged) {
  EXPECT_EQ(fromEnvironment({"HOME=/root", "LUMAFEN_STORE_URL= http://127.0.0.1:8080/ "}).storeBase,
            " http://127.0.0.1:8080/ ");
  // Given but empty differs from absent: the default isn't put in.
  EXPECT_EQ(fromEnvironment({"LUMAFEN_STORE_URL="}).storeBase, "");
}

TEST(SettingsTest, DefaultStoreBaseIsAnHttpsOrigin) {
  // Names have to match exactly: neither another case nor a longer name with the same start
  // counts.
  for (const auto& settings :
       {fromEnvironment({}), fromEnvironment({"lumafen_store_url=http://x", "LUMAFEN_STORE_URLX=http://y"})}) {
    EXPECT_EQ(settings.storeBase, kDefaultStoreBase);
  }
  const std::string base = kDefaultStoreBase;
  EXPECT_EQ(base.rfind("https://", 0), 0u);
  EXPECT_EQ(base.find('/', 8), std::string::npos);
  // A null list gives the defaults, like an empty one.
  EXPECT_EQ(settingsFrom(nullptr).storeBase, kDefaultStoreBase);
}

// The installer and its helpers read LUMAFEN_NO_FLUSH through one rule: the first
// entry, the one getenv finds in a helper's environment, decides.
TEST(SettingsTest, FlushIsOffOnlyWhenTheFirstNoFlushEntryIsOne) {
  struct Case {
    std::vector<const char*> environment;
    bool flush;
  } cases[] = {
      {{}, true},
      {{"LUMAFEN_NO_FLUSH=1"}, false},
      {{"LUMAFEN_NO_FLUSH=0"}, true},
      {{"LUMAFEN_NO_FLUSH="}, true},
      {{"LUMAFEN_NO_FLUSH=1 "}, true},
      {{"LUMAFEN_NO_FLUSHX=1"}, true},
      {{"LUMAFEN_NO_FLUSH"}, true},
      {{"LUMAFEN_NO_FLUSH=1", "LUMAFEN_NO_FLUSH=0"}, false},
      {{"LUMAFEN_NO_FLUSH=0", "LUMAFEN_NO_FLUSH=1"}, true},
  };
  for (const auto& c : cases) {
    // front() is undefined on an empty vector, which the first case has.
    SCOPED_TRACE(c.environment.empty() ? "(empty)" : c.environment.front());
    EXPECT_EQ(fromEnvironment(c.environment).flush, c.flush);
  }
}

TEST(SettingsTest, FixedTexts) {
  const Settings settings = fromEnvironment({});
  EXPECT_EQ(settings.appName, "Lumafen.app");
  EXPECT_EQ(settings.userAgent, "Lumafen-Setup/1.0 (macOS quick installer)");
}

TEST(SettingsTest, MaxArchiveSizeFromTheEnvironment) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  struct Case {
    const char* value;
    std::uint64_t bytes;  ///< 0: not a size
  };
  // The largest size accepted is 2^63: 8388608T is 2^23 * 2^40 and just fits, 8388609T doesn't.
  for (const Case& c : std::vector<Case>{{"1000", 1000},
                                         {"8G", 8 * kGiB},
                                         {"8GiB", 8 * kGiB},
                                         {"512K", 512 * 1024},
                                         {"3M", 3 << 20},
                                         {"2T", 2048 * kGiB},
                                         {"9223372036854775808", std::uint64_t{1} << 63},
                                         {"9223372036854775809", 0},
                                         {"8388608T", std::uint64_t{1} << 63},
                                         {"8388609T", 0},
                                         {"0", 0},
                                         {"", 0},
                                         {"-5", 0},
                                         {" 5", 0},
                                         {"5 G", 0},
                                         {"5g", 0},
                                         {"5GB", 0},
                                         {"1.5G", 0},
                                         {"99999999999999999999999", 0},
                                         {"18446744073709551616", 0},   // 2^64
                                         {"18446744073709551617", 0},   // 2^64 + 1, not 1 byte
                                         {"20000000000000000000", 0}}) {
    SCOPED_TRACE(c.value);
    // The temporary string lives until the end of this statement, so its pointer stays valid for
    // the whole call.
    const Settings settings = fromEnvironment({(std::string("LUMAFEN_MAX_ARCHIVE_SIZE=") + c.value).c_str()});
    // A value that is no size leaves the default in force, and the next check wants it recorded as
    // unreadable too.
    EXPECT_EQ(settings.maxArchiveBytes, c.bytes ? c.bytes : kDefaultMaxArchiveBytes);
    EXPECT_EQ(settings.unreadableMaxArchiveSize.empty(), c.bytes != 0);
  }
  EXPECT_EQ(fromEnvironment({}).maxArchiveBytes, 4 * kGiB);
  // Given twice, the first entry counts, as for getenv.
  EXPECT_EQ(fromEnvironment({"LUMAFEN_MAX_ARCHIVE_SIZE=1M", "LUMAFEN_MAX_ARCHIVE_SIZE=2M"}).maxArchiveBytes, 1u << 20);
  // An unreadable first entry still decides; the good 2M after it doesn't take its place.
  EXPECT_FALSE(fromEnvironment({"LUMAFEN_MAX_ARCHIVE_SIZE=lots", "LUMAFEN_MAX_ARCHIVE_SIZE=2M"})
                   .unreadableMaxArchiveSize.empty());
  EXPECT_TRUE(fromEnvironment({}).unreadableMaxArchiveSize.empty());
}

}  // namespace
}  // namespace lumafen
