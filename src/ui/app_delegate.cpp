#include "ui/app_delegate.h"

#include <QAccessible>
#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/machine.h"
#include "core/describe.h"
#include "core/escape.h"
#include "core/text.h"
#include "install/bundle_info.h"
#include "install/destination.h"
#include "platform/app_launch.h"
#include "ui/cut_to_lines.h"
#include "ui/step_display.h"
#include "ui/window_icon.h"

namespace lumafen::ui {

namespace {

// The stack's layout values, in pixels.
constexpr int kInsetTop = 22;
constexpr int kInsetLeft = 24;
constexpr int kInsetBottom = 20;
constexpr int kInsetRight = 24;
constexpr int kSpacing = 12;
constexpr int kTitlePixelSize = 18;
// The heading's size against the body text's at the default font (18 px over a
// 13-point system font): larger body text keeps the heading that much larger.
constexpr double kTitleToBody = 18.0 / 13.0;
constexpr int kStatusLines = 2;
// The reason's text against the body text's.
constexpr double kReasonToBody = 0.85;
// The system red of the platform the window's look comes from.
const QColor kFailureRed(0xFF, 0x3B, 0x30);

// What assistive technology says of each part besides its name.
const char* const kWindowDescription = textMark("Installs the latest Lumafen and shows how far it has got.");
const char* const kTitleDescription = textMark("What the installer is doing.");
const char* const kStatusDescription = textMark("The current stage of the install, or why it failed.");
const char* const kReasonDescription = textMark("Why the install failed, in more detail.");
const char* const kBarName = textMark("Install progress");
const char* const kBarDescription = textMark("How much of Lumafen has been downloaded; busy while there is no measure.");
const char* const kButtonDescription = textMark("Ends the installer; Escape and Enter do the same.");

QString qs(const std::string& utf8) { return QString::fromStdString(utf8); }

/// A text of the window in the user's language.
QString said(const char* english) { return qs(text(english)); }

// The heading's pixel size for body text of `bodyPixels`: never below the fixed
// size, and above it as the body text grows.
int titlePixelSize(int bodyPixels) {
  return std::max(kTitlePixelSize, static_cast<int>(std::lround(bodyPixels * kTitleToBody)));
}

void announce(QWidget* widget, QAccessible::Event kind) {
  QAccessibleEvent event(widget, kind);
  QAccessible::updateAccessibility(&event);
}

// A new, empty content area for `window`, which owns it.
QWidget* newContentArea(QMainWindow& window) {
  auto* content = new QWidget(&window);
  window.setCentralWidget(content);
  return content;
}

}  // namespace

void Mailbox::post(Task task) {
  const std::lock_guard hold(lock_);
  if (!to_) return;
  tasks_.push_back(std::move(task));
  // One wake-up for the tasks that gather before the GUI thread takes them. The
  // lock keeps the delegate alive while the signal is sent; the toolkit drops a
  // wake-up still queued when the delegate is destroyed.
  if (tasks_.size() == 1) emit to_->posted();
}

std::vector<Mailbox::Task> Mailbox::take() {
  const std::lock_guard hold(lock_);
  return std::exchange(tasks_, {});
}

void Mailbox::show(Step step) {
  post([step](AppDelegate& delegate) { delegate.showStep(step); });
}

void Mailbox::close() {
  const std::lock_guard hold(lock_);
  to_ = nullptr;
  tasks_.clear();
}

AppDelegate::AppDelegate()
    : mailbox_(new Mailbox(this)),
      window_(std::make_unique<QMainWindow>(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                                         Qt::WindowCloseButtonHint)),
      stack_(new QWidget(newContentArea(*window_))),
      title_(new QLabel(said(kInitialTitle), stack_)),
      status_(new QLabel(stack_)),
      reason_(new QLineEdit(stack_)),
      bar_(new ProgressBar(stack_)),
      button_(new QPushButton(said(kCancelButton), stack_)),
      lineWidth_(kContentWidth - kInsetLeft - kInsetRight) {
  connect(this, &AppDelegate::posted, this, &AppDelegate::runPosted, Qt::QueuedConnection);
  auto* column = new QVBoxLayout(stack_);
  column->setSizeConstraint(QLayout::SetFixedSize);
  column->setContentsMargins(kInsetLeft, kInsetTop, kInsetRight, kInsetBottom);
  column->setSpacing(kSpacing);
  for (QWidget* control : {static_cast<QWidget*>(title_), static_cast<QWidget*>(status_),
                           static_cast<QWidget*>(reason_), static_cast<QWidget*>(bar_),
                           static_cast<QWidget*>(button_)})
    column->addWidget(control, 0, Qt::AlignLeft | Qt::AlignTop);
  reason_->hide();
  // Texts can come from a server's answer: never read them as markup.
  title_->setTextFormat(Qt::PlainText);
  status_->setTextFormat(Qt::PlainText);
  setStatus(said(kInitialStatus), said(kInitialStatus));
  setBar(kInitialBar);
}

AppDelegate::~AppDelegate() { mailbox_->close(); }

void AppDelegate::runPosted() {
  for (const Mailbox::Task& task : mailbox_->take()) task(*this);
}

void AppDelegate::applicationDidFinishLaunching() {
  buildMenuAndWindow();
  startWork([](const StepCallback& step) { return install(defaultDestination(), step); });
}

void AppDelegate::startWork(Job job) {
  std::thread([mailbox = mailbox_, job = std::move(job)] {
    std::optional<Outcome> installed;
    std::exception_ptr error;
    try {
      installed = job([mailbox](Step step) { mailbox->show(step); });
    } catch (...) {
      error = std::current_exception();
    }
    if (installed) {
      mailbox->post([done = *installed](AppDelegate& delegate) { delegate.showSuccess(done); });
    } else {
      mailbox->post([error](AppDelegate& delegate) { delegate.showFailure(error); });
    }
  }).detach();
}

void AppDelegate::buildMenuAndWindow() {
  window_->setWindowTitle(said(kWindowTitle));
  window_->setWindowIcon(installerIcon());
  window_->setAccessibleDescription(said(kWindowDescription));
  window_->installEventFilter(this);

  QMenu* menu = window_->menuBar()->addMenu(said(textMark("File")));
  quitAction_ = menu->addAction(said(kFailureButton));
  QList<QKeySequence> keys = QKeySequence::keyBindings(QKeySequence::Quit);
  if (!keys.contains(QKeySequence(Qt::CTRL | Qt::Key_Q))) keys.prepend(QKeySequence(Qt::CTRL | Qt::Key_Q));
  quitAction_->setShortcuts(keys);
  quitAction_->setMenuRole(QAction::QuitRole);
  // Also on the window itself, so the key works when the menu lives in a global menu bar.
  window_->addAction(quitAction_);
  connect(quitAction_, &QAction::triggered, this, &AppDelegate::quit);

  // Escape, Enter and Return press the button, whatever it reads and wherever the
  // focus is: each of its titles ends the installer.
  auto* press = new QAction(window_.get());
  press->setShortcuts({QKeySequence(Qt::Key_Escape), QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
  press->setShortcutContext(Qt::WindowShortcut);
  window_->addAction(press);
  connect(press, &QAction::triggered, button_, &QPushButton::click);

  // The heading keeps its lead over the body text, whatever size the user's font is.
  QFont heading = title_->font();
  heading.setPixelSize(titlePixelSize(QFontInfo(status_->font()).pixelSize()));
  heading.setWeight(QFont::DemiBold);
  title_->setFont(heading);
  title_->setAccessibleDescription(said(kTitleDescription));

  // The toolkit's secondary text colour: the palette's dimmed text, as used for
  // placeholders.
  QPalette dimmed = status_->palette();
  dimmed.setColor(QPalette::WindowText, dimmed.color(QPalette::PlaceholderText));
  status_->setPalette(dimmed);
  status_->setWordWrap(true);
  status_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  status_->setAccessibleDescription(said(kStatusDescription));

  // The reason: smaller, dimmed text on the window's own background, read-only, so
  // that it reads as a line of text and still copies whole however long it is.
  QFont small = status_->font();
  small.setPixelSize(std::max(1, static_cast<int>(std::lround(QFontInfo(status_->font()).pixelSize() * kReasonToBody))));
  reason_->setFont(small);
  reason_->setFrame(false);
  reason_->setReadOnly(true);
  reason_->setFocusPolicy(Qt::ClickFocus);
  reason_->setTextMargins(0, 0, 0, 0);
  reason_->setContentsMargins(0, 0, 0, 0);
  QPalette quiet = dimmed;
  quiet.setColor(QPalette::Text, dimmed.color(QPalette::PlaceholderText));
  quiet.setColor(QPalette::Base, dimmed.color(QPalette::Window));
  reason_->setPalette(quiet);
  reason_->setAccessibleDescription(said(kReasonDescription));

  bar_->setAccessibleName(said(kBarName));
  bar_->setAccessibleDescription(said(kBarDescription));

  button_->setAutoDefault(false);
  button_->setDefault(false);
  button_->setAccessibleDescription(said(kButtonDescription));
  connect(button_, &QPushButton::clicked, this, &AppDelegate::quit);

  // The content area is fixed, sized for the fonts in use; the stack hangs from its
  // top edge at its own natural height, so nothing is ever squeezed.
  stack_->move(0, 0);
  window_->centralWidget()->setFixedSize(fitContent());
  // The window takes its size from the content (and the menu bar, when it shows in
  // the window) and cannot be resized.
  window_->layout()->setSizeConstraint(QLayout::SetFixedSize);
  window_->adjustSize();

  if (QScreen* screen = window_->screen())
    window_->move(screen->availableGeometry().center() - window_->rect().center());
  window_->show();
  window_->raise();
  window_->activateWindow();
  // The button takes the keys from the start, and shows that it has them.
  window_->setAttribute(Qt::WA_KeyboardFocusChange);
  button_->setFocus(Qt::OtherFocusReason);
}

QSize AppDelegate::fitContent() {
  // Wide enough for each heading and each button title at their natural widths.
  int lineWidth = kContentWidth - kInsetLeft - kInsetRight;
  // A success heading with a version longer than this is cut rather than clipped.
  for (const std::string& heading :
       {text(kInitialTitle), text(kFailureTitle), successTitle("10.10.10")}) {
    title_->setText(qs(heading));
    lineWidth = std::max(lineWidth, title_->sizeHint().width());
  }
  for (const char* title : {kSuccessButton, kFailureButton, kCancelButton}) {
    button_->setText(said(title));
    lineWidth = std::max(lineWidth, button_->sizeHint().width());
  }
  lineWidth_ = lineWidth;
  setTitle(said(kInitialTitle));
  status_->setFixedWidth(lineWidth_);
  reason_->setFixedWidth(lineWidth_);
  bar_->setFixedWidth(lineWidth_);

  // Tall enough for the tallest display: every status text beside the bar, at
  // most two lines each, and the longest error without it, with its reason.
  std::vector<std::pair<std::string, bool>> displays = {{text(kInitialStatus), true}, {text(kSuccessStatus), true}};
  for (const Step step : {Step{Step::asking}, Step{Step::checking}, Step{Step::installing}})
    displays.emplace_back(ui::statusText(step, ""), true);
  for (const char* chipName : {"arm64", "x64"})
    displays.emplace_back(ui::statusText(Step::downloadingAt(1), chipName), true);
  displays.emplace_back(std::string(400, 'W'), false);
  int height = kContentHeight;
  for (const auto& [status, barShown] : displays) {
    status_->setText(cutToLines(qs(status), status_->font(), lineWidth_, kStatusLines));
    bar_->setVisible(barShown);
    reason_->setVisible(!barShown);
    stack_->layout()->invalidate();
    stack_->layout()->activate();
    height = std::max(height, stack_->height());
  }
  bar_->setVisible(true);
  reason_->setVisible(false);
  setStatus(statusText_, statusText_);
  return {lineWidth_ + kInsetLeft + kInsetRight, height};
}

void AppDelegate::quit() { QCoreApplication::exit(0); }

void AppDelegate::showStep(Step step) {
  setBar(barAfter(barState_, step));
  // The processor is asked anew for every download step, as it is shown.
  const QString status = qs(ui::statusText(step, step.kind == Step::downloading ? platform::chip() : std::string()));
  setStatus(status, status);
}

void AppDelegate::showFailure(std::exception_ptr error) {
  setBar(barAfterFailure(barState_));
  setTitle(said(kFailureTitle));
  QPalette red = status_->palette();
  red.setColor(QPalette::WindowText, kFailureRed);
  status_->setPalette(red);
  const std::string message = describe(error);
  setStatus(qs(message), qs(failureAnnouncement(message)));
  if (const std::string reason = reasonOf(error); !reason.empty()) {
    reason_->setText(qs(reason));
    reason_->setCursorPosition(0);  // its start shows; the rest copies with it
    reason_->setToolTip(qs(reason));
    reason_->setAccessibleName(qs(reason));
    reason_->show();
  }
  button_->setText(said(kFailureButton));
  announce(status_, QAccessible::Alert);
}

void AppDelegate::showSuccess(const Outcome& installed) {
  // What went wrong without failing the install goes where a headless run's notes go.
  for (const std::string& note : installed.notes) {
    const std::string line = noteLine(note);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  setBar(barAfterSuccess(barState_));
  setTitle(qs(successTitle(installed.versionAfter.value_or(""))));
  setStatus(said(kSuccessStatus), qs(successAnnouncement(installed.versionAfter.value_or(""))));
  button_->setText(said(kSuccessButton));
  try {
    platform::openApplication(bundleInfoOf(installed.bundle).executable);
  } catch (...) {
    // Whether the app started or not, the installer has done its part.
  }
  QTimer::singleShot(kEndDelayMs, this, &AppDelegate::quit);
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
  // Closing the window, however it is asked for, ends the application.
  if (watched == window_.get() && event->type() == QEvent::Close) quit();
  return QObject::eventFilter(watched, event);
}

void AppDelegate::setTitle(const QString& text) {
  const QString shown = QFontMetrics(title_->font()).elidedText(text, Qt::ElideRight, lineWidth_);
  title_->setText(shown);
  title_->setToolTip(shown == text ? QString() : text);
  if (title_->accessibleName() != text) title_->setAccessibleName(text);
}

void AppDelegate::setStatus(const QString& text, const QString& announced) {
  statusText_ = text;
  const QString shown = cutToLines(text, status_->font(), lineWidth_, kStatusLines);
  status_->setText(shown);
  // A cut text stays readable in full where the pointer rests.
  status_->setToolTip(shown == text ? QString() : text);
  // Assistive technology hears each change of the whole text once, as it comes.
  if (status_->accessibleName() != announced) status_->setAccessibleName(announced);
}

void AppDelegate::setBar(BarState bar) {
  barState_ = bar;
  bar_->display(bar);
}

}  // namespace lumafen::ui
