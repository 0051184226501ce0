#pragma once
// The progress bar as a plain value, and how each step and outcome moves it. The
// window only draws what these functions decide.

#include "core/step.h"

namespace lumafen::ui {

struct BarState {
  /// A busy bar with no known end, animated while it shows.
  bool indeterminate = true;
  /// Gone from the window, as after a failure.
  bool hidden = false;
  /// The share done, drawn only while determinate; kept while indeterminate.
  double value = 0;

  bool operator==(const BarState&) const = default;
};

/// The bar the window opens with: indeterminate, showing, value 0.
inline constexpr BarState kInitialBar{};

/// The bar after `step`: a downloading step with a positive share makes an
/// indeterminate bar determinate, and every downloading step sets the value;
/// installing makes it indeterminate again; asking and checking leave it alone.
BarState barAfter(BarState bar, Step step);

/// The bar after a successful install: determinate and full.
BarState barAfterSuccess(BarState bar);

/// The bar after a failed install: hidden.
BarState barAfterFailure(BarState bar);

}  // namespace lumafen::ui
