/*
 * Checks the chip lookup against what uname reports on the machine running the test, and the form
 * of random UUIDs.
 */
#include "platform/machine.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <regex>

#include "core/chip.h"

namespace lumafen {
namespace {

TEST(MachineTest, ChipAnswersForTheRunningMachine) {
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  std::string machine = name.machine;
  EXPECT_EQ(platform::chip(), chipFor(&machine));
}

TEST(MachineTest, RandomUuidsAreVersion4AndDiffer) {
  // The fixed 4 is the UUID version; 8, 9, A or B carries the variant, whose top bits are 10.
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  const std::string first = platform::randomUuid(), second = platform::randomUuid();
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace lumafen
