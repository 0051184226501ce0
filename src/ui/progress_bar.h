#pragma once
// The window's progress bar: draws a BarState and tells assistive technology
// what it shows, as a share from 0 to 100 percent, and that it is busy while it
// has no known end (which the toolkit's own bar does not say). GUI thread only.

#include <QProgressBar>

#include "ui/bar_state.h"

namespace lumafen::ui {

class ProgressBar : public QProgressBar {
  Q_OBJECT

 public:
  /// A determinate bar's integer range: fine enough that the bar moves smoothly
  /// across its width.
  static constexpr int kSteps = 10000;

  explicit ProgressBar(QWidget* parent = nullptr);

  /// Draws `bar`: busy (an empty range, which the toolkit animates by itself),
  /// or the share done; shown or hidden. Tells assistive technology when it turns
  /// busy or stops being busy.
  void display(const BarState& bar);

  /// Whether it is drawn as busy, with no known end.
  bool busy() const { return minimum() == 0 && maximum() == 0; }
  /// The whole percentage drawn, truncated as the status line writes it; 0 while busy.
  int percent() const;

 private:
  double share_ = 0;
};

}  // namespace lumafen::ui
