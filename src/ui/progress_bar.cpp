/*
 * Maps a BarState onto the toolkit's bar and gives accessibility clients the same facts. display()
 * keeps the exact share and encodes busy as an empty range; busy() and percent() read these back,
 * and the accessible interface answers from them without keeping a copy. The first bar built
 * registers the factory for that interface.
 */
#include "ui/progress_bar.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <algorithm>
#include <cmath>

#include "ui/step_display.h"

namespace lumafen::ui {

namespace {

// What assistive technology reads of the bar: a progress bar whose value is the
// percentage done, and which is busy while the bar has no end.
class AccessibleBar : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit AccessibleBar(ProgressBar* bar) : QAccessibleWidget(bar, QAccessible::ProgressBar) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.busy = bar()->busy();
    return state;
  }

  QString text(QAccessible::Text kind) const override {
    // Empty while busy, since "0%" would read as a known share with nothing done.
    if (kind == QAccessible::Value) return bar()->busy() ? QString() : QString::number(bar()->percent()) + u'%';
    return QAccessibleWidget::text(kind);
  }

  QVariant currentValue() const override { return bar()->busy() ? QVariant() : QVariant(bar()->percent()); }
  void setCurrentValue(const QVariant&) override {}  // the bar is read-only
  QVariant maximumValue() const override { return 100; }
  QVariant minimumValue() const override { return 0; }
  QVariant minimumStepSize() const override { return 1; }

 private:
  ProgressBar* bar() const { return static_cast<ProgressBar*>(widget()); }
};

// The class name match is what makes the cast valid; null leaves other objects to other factories.
QAccessibleInterface* accessibleBar(const QString& className, QObject* object) {
  if (className == QLatin1String(ProgressBar::staticMetaObject.className()))
    return new AccessibleBar(static_cast<ProgressBar*>(object));
  return nullptr;
}

int barValue(double share) {
  if (!(share > 0)) return 0;  // NaN included
  if (share >= 1) return ProgressBar::kSteps;
  // Rounded, unlike percent(): a share of 0.99996 gives 10000, a full bar, while percent() still
  // says 99.
  return static_cast<int>(std::lround(share * ProgressBar::kSteps));
}

}  // namespace

ProgressBar::ProgressBar(QWidget* parent) : QProgressBar(parent) {
  // Before anything asks for this bar's interface, which is then kept.
  static const bool installed = [] {
    QAccessible::installFactory(accessibleBar);
    return true;
  }();
  (void)installed;
  setTextVisible(false);
}

void ProgressBar::display(const BarState& bar) {
  const bool wasBusy = busy();
  share_ = bar.value;
  // busy() tests this range, so wasBusy must be read before it changes and compared after.
  setRange(0, bar.indeterminate ? 0 : kSteps);
  setValue(bar.indeterminate ? 0 : barValue(bar.value));
  setVisible(!bar.hidden);
  if (busy() != wasBusy) {
    QAccessible::State changed;
    // Marks which state changed, not its new value; that comes from state().
    changed.busy = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
  }
}

// Works from share_, not the rounded bar value. NaN passes through the clamp, and percentage()
// makes it 0.
int ProgressBar::percent() const { return busy() ? 0 : static_cast<int>(percentage(std::clamp(share_, 0.0, 1.0))); }

}  // namespace lumafen::ui
