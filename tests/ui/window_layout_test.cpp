// The installer window at the user's font size and on a dense screen: the fixed
// content size at the default font, just as much more as a larger font needs, and
// every display whole: each control inside the content, the heading and the
// button's title uncut, the status line at most two lines, the heading larger than
// the status text.

#include <gtest/gtest.h>

#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "core/failure.h"
#include "test_application.h"
#include "ui/app_delegate.h"

namespace lumafen::ui {
namespace {

class WindowLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override { defaultFont_ = test::testApplication().font(); }
  void TearDown() override { QApplication::setFont(defaultFont_); }

  // A window built at the application font of `points` (0: the default).
  std::unique_ptr<AppDelegate> windowAt(int points) {
    QFont font = defaultFont_;
    if (points > 0) font.setPointSize(points);
    QApplication::setFont(font);
    auto delegate = std::make_unique<AppDelegate>();
    delegate->buildMenuAndWindow();
    test::runPostedTasks();
    return delegate;
  }

  QFont defaultFont_;
};

// Where `control` sits inside the window's content area.
QRect inContent(const AppDelegate& delegate, QWidget* control) {
  QWidget* content = delegate.window()->centralWidget();
  return QRect(control->mapTo(content, QPoint(0, 0)), control->size());
}

// Checks the display that `delegate` shows now; gives how much of the content it
// needs: its lowest and rightmost edges plus the bottom and right insets.
QSize checkDisplay(const AppDelegate& delegate) {
  const QSize content = delegate.window()->centralWidget()->size();
  QLabel* title = delegate.title();
  QLabel* status = delegate.status();
  QPushButton* button = delegate.button();
  SCOPED_TRACE(status->text().toStdString());

  EXPECT_GT(QFontInfo(title->font()).pixelSize(), QFontInfo(status->font()).pixelSize());
  EXPECT_GE(title->width(), title->sizeHint().width()) << "the heading is cut";
  EXPECT_GE(button->width(), button->sizeHint().width()) << "the button's title is cut";
  EXPECT_GE(button->height(), button->sizeHint().height()) << "the button's title is cut";
  EXPECT_LE(status->text().count(QLatin1Char('\n')), 1);
  EXPECT_GE(status->height(), status->heightForWidth(status->width())) << "the status line is squeezed";

  QSize needed;
  for (QWidget* control : {static_cast<QWidget*>(title), static_cast<QWidget*>(status),
                           static_cast<QWidget*>(delegate.reason()), static_cast<QWidget*>(delegate.bar()),
                           static_cast<QWidget*>(button)}) {
    if (!control->isVisible()) continue;
    const QRect at = inContent(delegate, control);
    EXPECT_TRUE(QRect(QPoint(0, 0), content).contains(at))
        << control->metaObject()->className() << " lies outside the content";
    needed = needed.expandedTo(QSize(at.right() + 1 + 24, at.bottom() + 1 + 20));
  }
  return needed;
}

TEST_F(WindowLayoutTest, LargerFontsGrowTheWindowJustEnoughForEveryDisplay) {
  std::string longError = "The download doesn't match the Store's checksum.";
  for (int i = 0; i < 12; ++i) longError += " This sentence makes the message far too long for two lines.";
  // Two runs between them show every display: the steps and success, and a failure.
  const std::function<void(AppDelegate&)> succeed[] = {
      [](AppDelegate&) {},
      [](AppDelegate& d) { d.showStep(Step{Step::asking}); },
      [](AppDelegate& d) { d.showStep(Step::downloadingAt(0.37)); },
      [](AppDelegate& d) { d.showStep(Step::downloadingAt(1)); },
      [](AppDelegate& d) { d.showStep(Step{Step::checking}); },
      [](AppDelegate& d) { d.showStep(Step{Step::installing}); },
      [](AppDelegate& d) { d.showSuccess(Outcome{Release{"10.10.10", "", ""}, "/nonexistent/Lumafen.app"}); },
  };
  const std::function<void(AppDelegate&)> fail[] = {
      [&](AppDelegate& d) { d.showFailure(std::make_exception_ptr(Failure(longError, longError))); },
  };

  QSize defaultContent;
  for (const int points : {0, 16, 24}) {
    SCOPED_TRACE("font of " + std::to_string(points) + " points (0: default)");
    QSize needed;
    QSize content;
    for (const auto& run : {std::begin(succeed), std::begin(fail)}) {
      const auto end = run == std::begin(succeed) ? std::end(succeed) : std::end(fail);
      const std::unique_ptr<AppDelegate> delegate = windowAt(points);
      content = delegate->window()->centralWidget()->size();
      EXPECT_EQ(delegate->window()->size(), delegate->window()->minimumSize());
      EXPECT_EQ(delegate->window()->size(), delegate->window()->maximumSize());
      for (auto show = run; show != end; ++show) {
        (*show)(*delegate);
        test::runPostedTasks();  // the layout follows the new texts
        needed = needed.expandedTo(checkDisplay(*delegate));
      }
    }
    if (points == 0) {
      defaultContent = content;
      EXPECT_EQ(content, QSize(460, 170));
    } else {
      EXPECT_GT(content.height(), defaultContent.height()) << "the larger font was not taken up";
    }
    // Just enough: the tallest and the widest display fill it to its insets.
    EXPECT_EQ(content, needed.expandedTo(QSize(460, 170)));
  }
}

TEST_F(WindowLayoutTest, ContentIsDrawnAtTheScreensPixelDensity) {
  // The run with a scale factor set checks that it took effect.
  const double scale =
      qEnvironmentVariableIsSet("QT_SCALE_FACTOR") ? qEnvironmentVariable("QT_SCALE_FACTOR").toDouble() : 1;
  const std::unique_ptr<AppDelegate> delegate = windowAt(0);
  ASSERT_EQ(delegate->window()->devicePixelRatio(), scale);
  const QPixmap drawn = delegate->window()->centralWidget()->grab();
  EXPECT_EQ(drawn.deviceIndependentSize().toSize(), QSize(460, 170));
  EXPECT_EQ(drawn.size(), QSize(460, 170) * scale);
}

}  // namespace
}  // namespace lumafen::ui
