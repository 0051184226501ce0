// The installer window driven directly: its first look, each step's display, both
// outcomes, and every way of ending it. The install itself is not run here.

#include "ui/app_delegate.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "platform/machine.h"
#include "core/failure.h"
#include "support/temp_folder.h"
#include "test_application.h"
#include "ui/bar_state.h"
#include "ui/step_display.h"
#include "ui/window_icon.h"

namespace lumafen::ui {
namespace {

namespace fs = std::filesystem;

// Both overloads decode UTF-8, so a literal such as "Getting ready…" compares by characters and
// not by bytes.
QString q(const char* utf8) { return QString::fromUtf8(utf8); }
QString q(const std::string& utf8) { return QString::fromStdString(utf8); }

const QColor kRed(0xFF, 0x3B, 0x30);

// Gives a test a built and shown window. The delegate sits in a unique_ptr because some tests
// destroy it early, to see what late tasks do, and others replace it by calling SetUp() again.
class AppDelegateTest : public ::testing::Test {
 protected:
  // The application has to exist before the first widget is made, and the closing round of events
  // lets the window be laid out before a test measures it. Called again, it makes the new delegate
  // before the old one is destroyed.
  void SetUp() override {
    test::testApplication();
    delegate_ = std::make_unique<AppDelegate>();
    delegate_->buildMenuAndWindow();
    test::runPostedTasks();
  }

  // Where `control` sits inside the window's content area.
  QRect inContent(QWidget* control) const {
    QWidget* content = delegate_->window()->centralWidget();
    return QRect(control->mapTo(content, QPoint(0, 0)), control->size());
  }

  QColor statusColour() const { return delegate_->status()->palette().color(QPalette::WindowText); }

  // What the bar control itself shows: busy (empty range), or the share drawn.
  bool barIsBusy() const { return delegate_->bar()->minimum() == 0 && delegate_->bar()->maximum() == 0; }
  // Call it when barIsBusy() is false: a busy bar has an empty range and the division would be by
  // zero. The cast avoids integer division, where 37 / 100 would give 0.
  double barShare() const {
    const QProgressBar* bar = delegate_->bar();
    return static_cast<double>(bar->value() - bar->minimum()) / (bar->maximum() - bar->minimum());
  }

  std::unique_ptr<AppDelegate> delegate_;
};

TEST_F(AppDelegateTest, WindowOpensFixedWithItsFirstTexts) {
  QMainWindow* window = delegate_->window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), q("Lumafen Installer"));
  // The content alone measures 460 by 170. The menu bar takes room outside it, so the window's own
  // size is compared with its limits, not with fixed numbers.
  EXPECT_EQ(window->centralWidget()->size(), QSize(460, 170));
  EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "the window can be resized";
  EXPECT_EQ(window->size(), window->minimumSize());
  const Qt::WindowFlags flags = window->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));

  QLabel* title = delegate_->title();
  EXPECT_EQ(title->text(), q("Installing Lumafen"));
  EXPECT_EQ(title->font().pixelSize(), 18);
  EXPECT_EQ(title->font().weight(), QFont::DemiBold);

  QLabel* status = delegate_->status();
  EXPECT_EQ(status->text(), q("Getting ready…"));
  EXPECT_TRUE(status->wordWrap());
  EXPECT_EQ(statusColour(), QApplication::palette().color(QPalette::PlaceholderText));
  EXPECT_NE(statusColour(), QApplication::palette().color(QPalette::WindowText));

  EXPECT_TRUE(barIsBusy());
  EXPECT_FALSE(delegate_->bar()->isTextVisible());
  EXPECT_TRUE(delegate_->bar()->isVisible());

  QPushButton* button = delegate_->button();
  EXPECT_EQ(button->text(), q("Cancel"));
  EXPECT_FALSE(button->isDefault());
  EXPECT_FALSE(button->autoDefault());
}

TEST_F(AppDelegateTest, ControlsStackFlushLeftWithTheWindowsInsetsAndSpacing) {
  const QRect title = inContent(delegate_->title());
  const QRect status = inContent(delegate_->status());
  const QRect bar = inContent(delegate_->bar());
  const QRect button = inContent(delegate_->button());
  for (const QRect& r : {title, status, bar, button}) EXPECT_EQ(r.left(), 24);
  EXPECT_EQ(title.top(), 22);
  // QRect::bottom() is the last row inside the rectangle, so + 1 gives the first free row and 12
  // is the gap. A title at 22 that is 25 high has its bottom at 46 and puts the status at 46 + 1 +
  // 12 = 59.
  EXPECT_EQ(status.top(), title.bottom() + 1 + 12);
  EXPECT_EQ(bar.top(), status.bottom() + 1 + 12);
  EXPECT_EQ(button.top(), bar.bottom() + 1 + 12);
  // The content's 460 less an inset of 24 on both sides.
  EXPECT_EQ(status.width(), 412);
  EXPECT_EQ(bar.width(), 412);
  EXPECT_LE(button.bottom() + 1 + 20, 170) << "the first display does not fit the content area";
}

TEST_F(AppDelegateTest, MenuHoldsOnlyQuitOnTheStandardKey) {
  const QList<QAction*> menus = delegate_->window()->menuBar()->actions();
  ASSERT_EQ(menus.size(), 1);
  ASSERT_NE(menus[0]->menu(), nullptr);
  const QList<QAction*> items = menus[0]->menu()->actions();
  ASSERT_EQ(items.size(), 1);
  EXPECT_EQ(items[0], delegate_->quitAction());
  EXPECT_EQ(items[0]->text(), q("Quit"));
  EXPECT_TRUE(items[0]->shortcuts().contains(QKeySequence(Qt::CTRL | Qt::Key_Q)));
}

TEST_F(AppDelegateTest, StepsPostedFromAnotherThreadAreShownOnTheGuiThreadInOrder) {
  // One at a time: the controls change only when the GUI thread runs the task, and
  // then show the step's text and draw the bar exactly as decided.
  const Step run[] = {Step{Step::asking},      Step::downloadingAt(0),     Step::downloadingAt(0.37),
                      Step::downloadingAt(0),  Step::downloadingAt(0.999), Step{Step::checking},
                      Step{Step::installing}};
  BarState bar = kInitialBar;
  for (const Step& step : run) {
    const QString before = delegate_->status()->text();
    // join() means the step has been posted by the next line, yet this thread has handled no
    // events since, so the old text must still stand. Neighbouring steps in the run have different
    // texts, which would make a change visible.
    std::thread([&] { delegate_->show(step); }).join();
    EXPECT_EQ(delegate_->status()->text(), before) << "a step reached a control off the GUI thread";
    test::runPostedTasks();
    bar = barAfter(bar, step);
    const QString status = q(statusText(step, step.kind == Step::downloading ? platform::chip() : ""));
    SCOPED_TRACE(status.toStdString());
    EXPECT_EQ(delegate_->status()->text(), status);
    EXPECT_EQ(delegate_->barState(), bar);
    EXPECT_EQ(barIsBusy(), bar.indeterminate);
    if (!bar.indeterminate) {
      // The control stores a whole number, so the share comes back rounded to the bar's range. A
      // busy bar has no share to compare.
      EXPECT_NEAR(barShare(), bar.value, 1e-4);
    }
    EXPECT_EQ(delegate_->title()->text(), q(kInitialTitle));
    EXPECT_EQ(delegate_->button()->text(), q(kCancelButton));
  }

  // All at once from one thread: they are shown in the order posted.
  SetUp();
  std::thread([&] {
    for (const Step& step : run) delegate_->show(step);
  }).join();
  test::runPostedTasks();
  EXPECT_EQ(delegate_->status()->text(), q(statusText(Step{Step::installing}, "")));
  // 0.999 is the last share drawn, checking leaves it, and installing turns the bar busy but keeps
  // the value. Had installing been handled before the 0.999 step, the bar would end determinate.
  EXPECT_EQ(delegate_->barState(), (BarState{true, false, 0.999}));
}

TEST_F(AppDelegateTest, TasksForAGoneDelegateAreDropped) {
  const std::shared_ptr<Mailbox> mailbox = delegate_->mailbox();
  // A plain int is enough: the tasks run on this thread, inside runPostedTasks(), not on the
  // threads that post them.
  int ran = 0;
  std::thread([&] { mailbox->post([&](AppDelegate&) { ++ran; }); }).join();
  test::runPostedTasks();
  // Proves that the mailbox delivers while the delegate lives; without it the final check would
  // also pass for a mailbox that drops everything.
  ASSERT_EQ(ran, 1);

  // Posted while it lives but not run before it goes; then posted after it has gone.
  std::thread([&] { mailbox->post([&](AppDelegate&) { ++ran; }); }).join();
  delegate_.reset();
  std::thread([&] {
    mailbox->post([&](AppDelegate&) { ++ran; });
    mailbox->show(Step{Step::checking});
  }).join();
  test::runPostedTasks();
  EXPECT_EQ(ran, 1);
}

TEST_F(AppDelegateTest, WorkThatOutlivesTheDelegateReachesNothingOfIt) {
  // A job that reports a step every millisecond, goes on for a while after the
  // delegate has gone, and then succeeds. Shared, as the detached thread may
  // outlast a failed test.
  const auto gone = std::make_shared<std::atomic<bool>>(false);
  const std::weak_ptr<Mailbox> mailbox = delegate_->mailbox();
  delegate_->startWork([gone](const StepCallback& step) {
    for (int after = 0; after < 200; after += *gone ? 1 : 0) {
      step(Step::downloadingAt(0.5));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Outcome{Release{"2.4.1", "", ""}, "/nonexistent/Lumafen.app"};
  });

  // Its steps reach the window while the delegate lives.
  const auto waitFor = [](const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      test::runPostedTasks();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  };
  ASSERT_TRUE(waitFor([&] { return delegate_->barState() == (BarState{false, false, 0.5}); }));

  // Gone while the job is still posting; the job then ends and lets go of the mailbox.
  delegate_.reset();
  *gone = true;
  EXPECT_TRUE(waitFor([&] { return mailbox.expired(); })) << "the work still holds the mailbox";
  test::runPostedTasks();
}

TEST_F(AppDelegateTest, FailureHidesTheBarAndShowsTheErrorInRed) {
  const std::pair<std::exception_ptr, std::string> cases[] = {
      {std::make_exception_ptr(Failure("The Store answered 503. Try again later.")),
       "The Store answered 503. Try again later."},
      {std::make_exception_ptr(PlatformError("Couldn't create the folder /x/Applications: Permission denied")),
       "Couldn't create the folder /x/Applications: Permission denied"},
  };
  for (const auto& [error, text] : cases) {
    SetUp();
    // Puts a share on the bar first, so the failure arrives in the middle of a download.
    delegate_->showStep(Step::downloadingAt(0.5));
    delegate_->showFailure(error);
    EXPECT_FALSE(delegate_->bar()->isVisible());
    EXPECT_EQ(delegate_->title()->text(), q("Couldn't install Lumafen"));
    EXPECT_EQ(delegate_->status()->text(), q(text));
    EXPECT_EQ(statusColour(), kRed);
    EXPECT_EQ(delegate_->button()->text(), q("Quit"));
    EXPECT_TRUE(delegate_->window()->isVisible());
  }
}

// A reason shows as a second, smaller line under the specified text, which stays
// as it is; it can be selected, and copies whole however long it is.
TEST_F(AppDelegateTest, ReasonShowsUnderTheFailureTextAndCopiesWhole) {
  const std::string reason = "can't write /home/u/Applications/.Lumafen.app-1/Contents/MacOS/Lumafen: "
                             "No space left on device, and so on for a line far longer than the window";
  delegate_->showFailure(std::make_exception_ptr(Failure("ditto failed (1).", reason)));
  QLineEdit* line = delegate_->reason();
  EXPECT_EQ(delegate_->status()->text(), q("ditto failed (1)."));
  ASSERT_TRUE(line->isVisible());
  EXPECT_EQ(line->text(), q(reason));
  EXPECT_TRUE(line->isReadOnly());
  // QFontInfo gives the size really used; QFont::pixelSize() is -1 for a font set in points.
  EXPECT_LT(QFontInfo(line->font()).pixelSize(), QFontInfo(delegate_->status()->font()).pixelSize());
  const QRect status = inContent(delegate_->status());
  const QRect under = inContent(line);
  EXPECT_GT(under.top(), status.bottom());
  EXPECT_EQ(under.left(), status.left());
  EXPECT_LE(under.bottom() + 1, delegate_->window()->centralWidget()->height());
  // selectAll() takes in the part scrolled out of sight too, so the selection shows that the text
  // was not shortened to fit.
  line->selectAll();
  EXPECT_EQ(line->selectedText(), q(reason));

  SetUp();
  delegate_->showFailure(std::make_exception_ptr(Failure("The Store answered 503. Try again later.")));
  EXPECT_FALSE(delegate_->reason()->isVisible());
}

TEST_F(AppDelegateTest, LongErrorIsCutToTwoLinesAndKeptWhole) {
  std::string message = "The download doesn't match the Store's checksum.";
  for (int i = 0; i < 12; ++i) message += " This sentence makes the message far too long for two lines.";
  delegate_->showFailure(std::make_exception_ptr(Failure(message)));

  QLabel* status = delegate_->status();
  EXPECT_EQ(delegate_->statusText(), q(message));
  EXPECT_EQ(status->toolTip(), q(message));
  EXPECT_LE(status->text().count(QLatin1Char('\n')), 1);
  EXPECT_TRUE(status->text().endsWith(QChar(0x2026)));
  EXPECT_LE(status->height(), 2 * status->fontMetrics().lineSpacing() + 2);
}

// A bundle whose program leaves `mark` behind when it runs.
fs::path makeBundle(const fs::path& folder, const fs::path& mark) {
  const fs::path bundle = folder / "Lumafen.app";
  const fs::path program = bundle / "Contents" / "MacOS" / "Lumafen";
  test::writeFile(program, "#!/bin/sh\necho launched > '" + mark.string() + "'\n");
  // The script can't be started without the execute bit. The mode is replaced as a whole, so other
  // users get no access.
  fs::permissions(program, fs::perms::owner_all);
  return bundle;
}

bool appears(const fs::path& file) {
  // The launched program is another process with its own timing, so this polls 1000 times at 20
  // ms, at least 20 seconds, and stops as soon as the file is there.
  for (int i = 0; i < 1000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return fs::exists(file);
}

TEST_F(AppDelegateTest, SuccessShowsTheVersionOpensTheAppAndEndsByItself) {
  test::TempFolder folder;
  const fs::path mark = folder / "launched";
  const fs::path bundle = makeBundle(folder.path(), mark);
  delegate_->showStep(Step{Step::installing});
  delegate_->showSuccess(Outcome{Release{"2.4.1", "http://127.0.0.1/x.zip", ""}, bundle.string()});

  EXPECT_FALSE(barIsBusy());
  EXPECT_DOUBLE_EQ(barShare(), 1);
  EXPECT_TRUE(delegate_->bar()->isVisible());
  EXPECT_EQ(delegate_->title()->text(), q("Lumafen 2.4.1 is installed"));
  EXPECT_EQ(delegate_->status()->text(), q("Opening it now. You can delete this installer."));
  EXPECT_EQ(delegate_->button()->text(), q("Done"));
  EXPECT_TRUE(appears(mark)) << "the installed app was not started";
  EXPECT_EQ(test::runEventLoop(), 0) << "the installer did not end by itself";
}

// The notes of a successful run go to standard error as a headless run writes them:
// one line each, whatever the text carries.
TEST_F(AppDelegateTest, SuccessEndsEvenWhenTheAppCannotBeOpenedAndItsNotesAreEscaped) {
  test::TempFolder folder;
  testing::internal::CaptureStderr();
  delegate_->showSuccess(Outcome{Release{"", "", ""}, (folder / "Missing.app").string(),
                                   {"old copy at /a\nlumafen-setup: forged", "name \xe2\x80\xaeppa.exe"}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "lumafen-setup: old copy at /a\\nlumafen-setup: forged\n"
            "lumafen-setup: name \\xE2\\x80\\xAEppa.exe\n");
  EXPECT_EQ(delegate_->title()->text(), q("Lumafen  is installed"));
  EXPECT_EQ(test::runEventLoop(), 0);
}

TEST_F(AppDelegateTest, ButtonMenuItemKeyAndClosingEachEndTheApplication) {
  const std::pair<const char*, std::function<void(AppDelegate&)>> ways[] = {
      {"button", [](AppDelegate& d) { d.button()->click(); }},
      {"menu item", [](AppDelegate& d) { d.quitAction()->trigger(); }},
      {"Ctrl+Q",
       [](AppDelegate& d) {
         // Shortcuts answer in the active window, and a test run has no user to click on it.
         QApplication::setActiveWindow(d.window());
         QTest::keyClick(d.window(), Qt::Key_Q, Qt::ControlModifier);
       }},
      {"closing the window", [](AppDelegate& d) { d.window()->close(); }},
      {"button after a failure",
       [](AppDelegate& d) {
         d.showFailure(std::make_exception_ptr(Failure("No.")));
         d.button()->click();
       }},
  };
  for (const auto& [name, end] : ways) {
    SCOPED_TRACE(name);
    SetUp();
    // Runs once the loop has started: ending the application before exec() would have no effect,
    // and the loop would go on until the guard. `end = end` is there because a structured binding
    // can't be captured by its plain name in C++17.
    QTimer::singleShot(0, delegate_.get(), [this, end = end] { end(*delegate_); });
    EXPECT_EQ(test::runEventLoop(), 0);
  }
}

TEST_F(AppDelegateTest, EscapeEnterAndReturnPressTheButtonWhateverItReads) {
  const std::pair<const char*, std::function<void(AppDelegate&)>> states[] = {
      {"Cancel", [](AppDelegate&) {}},
      {"Quit", [](AppDelegate& d) { d.showFailure(std::make_exception_ptr(Failure("No."))); }},
      {"Done",
       [](AppDelegate& d) {
         d.showSuccess(Outcome{Release{"2.4.1", "", ""}, "/nonexistent/Lumafen.app"});
       }},
  };
  for (const Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
    for (const auto& [title, reach] : states) {
      SCOPED_TRACE(std::string(title) + " " + QKeySequence(key).toString().toStdString());
      SetUp();
      reach(*delegate_);
      ASSERT_EQ(delegate_->button()->text(), q(title));
      int presses = 0;
      QObject::connect(delegate_->button(), &QPushButton::clicked, [&] { ++presses; });
      QTimer::singleShot(0, delegate_.get(), [this, key] {
        QApplication::setActiveWindow(delegate_->window());
        QTest::keyClick(delegate_->window(), key);
      });
      EXPECT_EQ(test::runEventLoop(5000), 0);
      EXPECT_EQ(presses, 1);
    }
  }
}

TEST_F(AppDelegateTest, ButtonHasTheFocusFromTheStartAndShowsIt) {
  QApplication::setActiveWindow(delegate_->window());
  QPushButton* button = delegate_->button();
  ASSERT_EQ(QApplication::focusWidget(), button);
  const QImage focused = button->grab().toImage();
  button->clearFocus();
  // Both pictures show the same button with the same text, so the focus is what can make them
  // differ.
  EXPECT_NE(button->grab().toImage(), focused) << "the focus is not drawn";
}

TEST_F(AppDelegateTest, WindowCarriesTheInstallersOwnIcon) {
  // The built-in artwork is the very file that the desktop entry uses.
  QFile builtIn(kIconResource);
  ASSERT_TRUE(builtIn.open(QIODevice::ReadOnly));
  EXPECT_EQ(builtIn.readAll().toStdString(),
            test::readFile(fs::path(LUMAFEN_SOURCE_DIR) / "data/icons/lumafen-setup.svg"));

  const QIcon icon = delegate_->window()->windowIcon();
  ASSERT_FALSE(icon.isNull());
  for (const int size : {16, 48, 256}) {
    SCOPED_TRACE(size);
    const QImage image = icon.pixmap(size, size).toImage();
    ASSERT_EQ(image.size(), QSize(size, size));
    // Drawn, not blank: a transparent corner outside the rounded tile, the tile's
    // orange beside the arrow.
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
    // A point 12/128 of the width in from the left and half way down. Integer division puts x at
    // 1, 4 and 24 for the sizes 16, 48 and 256, inside the tile and beside the arrow.
    const QColor tile = image.pixelColor(size * 12 / 128, size / 2);
    EXPECT_EQ(tile.alpha(), 255);
    EXPECT_GT(tile.red(), 200);
    EXPECT_LT(tile.blue(), 120);
  }
}

}  // namespace
}  // namespace lumafen::ui
