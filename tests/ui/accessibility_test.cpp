// What a screen reader learns of the installer window through the toolkit's
// accessibility: each part's name, role and description, the bar's share and
// busy state, and the events that announce each stage and the outcome.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "core/failure.h"
#include "test_application.h"
#include "ui/app_delegate.h"
#include "ui/step_display.h"

namespace lumafen::ui {
namespace {

QString q(const std::string& utf8) { return QString::fromStdString(utf8); }

// One accessibility event as a screen reader would take it in: what it was about
// and what that object said of itself at that moment.
struct Heard {
  QAccessible::Event type;
  QObject* object;
  QString name;
  bool busyChanged;  // for a state change: whether "busy" is among the changed states
};
std::vector<Heard> heard;

void hear(QAccessibleEvent* event) {
  if (event->type() == QAccessible::ObjectDestroyed) return;  // nothing left to ask
  QAccessibleInterface* about = event->accessibleInterface();
  const bool busyChanged = event->type() == QAccessible::StateChanged &&
                           static_cast<QAccessibleStateChangeEvent*>(event)->changedStates().busy;
  heard.push_back({event->type(), event->object(), about ? about->text(QAccessible::Name) : QString(), busyChanged});
}

class AccessibilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::listenToAccessibility(nullptr);
    delegate_ = std::make_unique<AppDelegate>();
    delegate_->buildMenuAndWindow();
    test::runPostedTasks();
    heard.clear();
    test::listenToAccessibility(hear);
  }
  void TearDown() override { test::listenToAccessibility(nullptr); }

  static QAccessibleInterface* of(QObject* object) { return QAccessible::queryAccessibleInterface(object); }

  // The names announced by `type` events about `object`, in order.
  static QStringList announced(QAccessible::Event type, QObject* object) {
    QStringList names;
    for (const Heard& h : heard)
      if (h.type == type && h.object == object) names << h.name;
    return names;
  }

  std::unique_ptr<AppDelegate> delegate_;
};

TEST_F(AccessibilityTest, EveryPartIsNamedAndDescribed) {
  struct Part {
    QObject* object;
    QAccessible::Role role;
    QString name;
  };
  const Part parts[] = {
      {delegate_->window(), QAccessible::Window, q("Lumafen Installer")},
      {delegate_->title(), QAccessible::StaticText, q("Installing Lumafen")},
      {delegate_->status(), QAccessible::StaticText, q("Getting ready…")},
      {delegate_->bar(), QAccessible::ProgressBar, q("Install progress")},
      {delegate_->button(), QAccessible::Button, q("Cancel")},
  };
  for (const Part& part : parts) {
    SCOPED_TRACE(part.name.toStdString());
    QAccessibleInterface* accessible = of(part.object);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), part.role);
    EXPECT_EQ(accessible->text(QAccessible::Name), part.name);
    EXPECT_FALSE(accessible->text(QAccessible::Description).isEmpty());
  }
  EXPECT_TRUE(of(delegate_->button())->state().focused);
}

TEST_F(AccessibilityTest, BarTellsItsShareAndWhileItIsBusy) {
  QAccessibleInterface* bar = of(delegate_->bar());
  ASSERT_NE(bar->valueInterface(), nullptr);
  EXPECT_EQ(bar->valueInterface()->minimumValue().toInt(), 0);
  EXPECT_EQ(bar->valueInterface()->maximumValue().toInt(), 100);
  struct Case {
    Step step;
    bool busy;
    QString value;  // empty while busy: there is no share to tell
  };
  const Case cases[] = {
      {Step{Step::asking}, true, QString()},
      {Step::downloadingAt(0), true, QString()},
      {Step::downloadingAt(0.36), false, q("36%")},
      {Step::downloadingAt(0.999), false, q("99%")},
      {Step{Step::checking}, false, q("99%")},
      {Step{Step::installing}, true, QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.toStdString() + (c.busy ? " busy" : ""));
    delegate_->showStep(c.step);
    EXPECT_EQ(bar->state().busy, c.busy);
    EXPECT_EQ(bar->text(QAccessible::Value), c.value);
    if (!c.busy) {
      EXPECT_EQ(bar->valueInterface()->currentValue().toString() + u'%', c.value);
    }
  }
  // Told when it stops being busy and when it turns busy again, and not otherwise.
  int busyChanges = 0;
  for (const Heard& h : heard) busyChanges += h.object == delegate_->bar() && h.busyChanged;
  EXPECT_EQ(busyChanges, 2);
  EXPECT_FALSE(announced(QAccessible::ValueChanged, delegate_->bar()).isEmpty());

  delegate_->showSuccess(Outcome{Release{"2.4.1", "", ""}, "/nonexistent/Lumafen.app"});
  EXPECT_FALSE(bar->state().busy);
  EXPECT_EQ(bar->text(QAccessible::Value), q("100%"));
}

TEST_F(AccessibilityTest, EachStageIsAnnouncedOnceAsItComes) {
  const std::string label = processorLabel(platform::chip());
  for (const Step step : {Step{Step::asking}, Step::downloadingAt(0), Step::downloadingAt(0.361),
                          Step::downloadingAt(0.365), Step::downloadingAt(0.37), Step{Step::checking},
                          Step{Step::installing}})
    delegate_->showStep(step);
  EXPECT_EQ(announced(QAccessible::NameChanged, delegate_->status()),
            QStringList({q("Finding the latest release for your Mac…"), q("Downloading Lumafen (" + label + ")… 0%"),
                         q("Downloading Lumafen (" + label + ")… 36%"), q("Downloading Lumafen (" + label + ")… 37%"),
                         q("Checking the download…"), q("Installing into Applications…")}));
  EXPECT_TRUE(announced(QAccessible::Alert, delegate_->status()).isEmpty());
}

TEST_F(AccessibilityTest, OutcomeIsAnnouncedInFullAndAFailureAsAnAlert) {
  std::string longError = "The download doesn't match the Store's checksum.";
  for (int i = 0; i < 12; ++i) longError += " This sentence makes the message far too long for two lines.";
  struct Case {
    std::function<void(AppDelegate&)> end;
    QString heading;
    QString announcement;  // the whole of it, however much the status line shows
    bool alert;
  };
  const Case cases[] = {
      {[&](AppDelegate& d) { d.showFailure(std::make_exception_ptr(Failure(longError))); },
       q("Couldn't install Lumafen"), q("Couldn't install Lumafen: " + longError), true},
      {[](AppDelegate& d) { d.showSuccess(Outcome{Release{"2.4.1", "", ""}, "/nonexistent/Lumafen.app"}); },
       q("Lumafen 2.4.1 is installed"), q("Lumafen 2.4.1 is installed. Opening it now. You can delete this installer."),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heading.toStdString());
    SetUp();
    c.end(*delegate_);
    EXPECT_EQ(announced(QAccessible::NameChanged, delegate_->title()), QStringList({c.heading}));
    EXPECT_EQ(announced(QAccessible::NameChanged, delegate_->status()), QStringList({c.announcement}));
    EXPECT_EQ(announced(QAccessible::Alert, delegate_->status()),
              c.alert ? QStringList({c.announcement}) : QStringList());
    // The alert comes last, when everything it points at already shows the outcome.
    if (c.alert) {
      EXPECT_EQ(heard.back().type, QAccessible::Alert);
    }
  }
}

}  // namespace
}  // namespace lumafen::ui
