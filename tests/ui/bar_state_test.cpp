// How the progress bar moves through a run: each step and outcome applied to the
// bar decided so far, as the window applies them.

#include "ui/bar_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace lumafen::ui {
namespace {

constexpr BarState kBusy{true, false, 0};

BarState determinate(double value) { return BarState{false, false, value}; }

std::string describe(const BarState& bar) {
  return std::string(bar.indeterminate ? "busy" : "determinate") + (bar.hidden ? " hidden" : "") +
         " value " + std::to_string(bar.value);
}

// One run's steps, each with the bar it must leave, from the bar the window opens with.
struct Move {
  Step step;
  BarState after;
};

void expectRun(const std::vector<Move>& run) {
  BarState bar = kInitialBar;
  for (std::size_t i = 0; i < run.size(); ++i) {
    bar = barAfter(bar, run[i].step);
    EXPECT_EQ(bar, run[i].after) << "after step " << i << ": " << describe(bar);
  }
}

TEST(BarStateTest, FirstPositiveShareMakesTheBarDeterminateAndOnlyInstallingMakesItBusyAgain) {
  expectRun({
      {Step{Step::asking}, kBusy},
      // The share of 0 sent before the download starts keeps the busy bar.
      {Step::downloadingAt(0), kBusy},
      {Step::downloadingAt(0.37), determinate(0.37)},
      // A later share, even 0, moves the value but never turns the bar busy again.
      {Step::downloadingAt(0), determinate(0)},
      {Step::downloadingAt(0.999), determinate(0.999)},
      {Step::downloadingAt(1), determinate(1)},
      {Step{Step::checking}, determinate(1)},
      // Busy again, keeping the share it drew.
      {Step{Step::installing}, BarState{true, false, 1}},
      // Another download after that starts over from the busy bar.
      {Step::downloadingAt(0.5), determinate(0.5)},
  });
}

TEST(BarStateTest, DownloadOfUnknownSizeStaysBusyUntilTheOutcome) {
  // No progress is reported when the size is not announced: only the first share.
  expectRun({
      {Step{Step::asking}, kBusy},
      {Step::downloadingAt(0), kBusy},
      {Step{Step::checking}, kBusy},
      {Step{Step::installing}, kBusy},
  });
  EXPECT_EQ(barAfterSuccess(kBusy), determinate(1));
}

TEST(BarStateTest, SharesThatSayNothingKeepTheBusyBar) {
  for (const double share : {0.0, -0.0, -0.5, std::nan("")}) {
    SCOPED_TRACE(share);
    EXPECT_TRUE(barAfter(kInitialBar, Step::downloadingAt(share)).indeterminate);
  }
}

// Bars a step or an outcome can meet: busy or not, with or without a share drawn, hidden.
const BarState kAnyBars[] = {kInitialBar, BarState{true, false, 0.4}, determinate(0), determinate(0.6),
                             BarState{false, true, 0.6}, BarState{true, true, 0}};

TEST(BarStateTest, AskingAndCheckingLeaveAnyBarAsItIs) {
  for (const BarState& bar : kAnyBars) {
    SCOPED_TRACE(describe(bar));
    EXPECT_EQ(barAfter(bar, Step{Step::asking}), bar);
    EXPECT_EQ(barAfter(bar, Step{Step::checking}), bar);
  }
}

TEST(BarStateTest, OutcomesFillOrHideTheBarFromAnyState) {
  for (const BarState& bar : kAnyBars) {
    SCOPED_TRACE(describe(bar));
    const BarState done = barAfterSuccess(bar);
    EXPECT_FALSE(done.indeterminate);
    EXPECT_EQ(done.value, 1);
    EXPECT_EQ(done.hidden, bar.hidden);

    const BarState failed = barAfterFailure(bar);
    EXPECT_TRUE(failed.hidden);
    EXPECT_EQ(failed.indeterminate, bar.indeterminate);
    EXPECT_EQ(failed.value, bar.value);
  }
}

}  // namespace
}  // namespace lumafen::ui
