#include "ui/app_delegate.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>

#include "platform/machine.h"
#include "core/describe.h"
#include "install/destination.h"
#include "platform/app_launch.h"
#include "ui/cut_to_lines.h"
#include "ui/step_display.h"

namespace lumafen::ui {

namespace {

// The stack's layout values, in pixels.
constexpr int kInsetTop = 22;
constexpr int kInsetLeft = 24;
constexpr int kInsetBottom = 20;
constexpr int kInsetRight = 24;
constexpr int kSpacing = 12;
constexpr int kLineWidth = kContentWidth - kInsetLeft - kInsetRight;
constexpr int kTitlePixelSize = 18;
constexpr int kStatusLines = 2;
// A determinate bar's integer range: fine enough that the bar moves smoothly
// across its width.
constexpr int kBarSteps = 10000;
// The system red of the platform the window's look comes from.
const QColor kFailureRed(0xFF, 0x3B, 0x30);

QString text(const std::string& utf8) { return QString::fromStdString(utf8); }

int barValue(double share) {
  if (!(share > 0)) return 0;  // NaN included
  if (share >= 1) return kBarSteps;
  return static_cast<int>(std::lround(share * kBarSteps));
}

}  // namespace

AppDelegate::AppDelegate()
    : title_(new QLabel(kInitialTitle)),
      status_(new QLabel),
      bar_(new QProgressBar),
      button_(new QPushButton(kCancelButton)) {
  // Texts can come from a server's answer: never read them as markup.
  title_->setTextFormat(Qt::PlainText);
  status_->setTextFormat(Qt::PlainText);
  setStatus(kInitialStatus);
}

AppDelegate::~AppDelegate() {
  // Once the window exists it owns the controls and deletes them with itself.
  if (!window_) {
    delete title_;
    delete status_;
    delete bar_;
    delete button_;
  }
}

void AppDelegate::applicationDidFinishLaunching() {
  buildMenuAndWindow();
  std::thread([this] { work(); }).detach();
}

void AppDelegate::buildMenuAndWindow() {
  window_ = std::make_unique<QMainWindow>(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                                       Qt::WindowCloseButtonHint);
  window_->setWindowTitle(kWindowTitle);
  window_->installEventFilter(this);

  QMenu* menu = window_->menuBar()->addMenu(QStringLiteral("File"));
  quitAction_ = menu->addAction(QStringLiteral("Quit"));
  QList<QKeySequence> keys = QKeySequence::keyBindings(QKeySequence::Quit);
  if (!keys.contains(QKeySequence(Qt::CTRL | Qt::Key_Q))) keys.prepend(QKeySequence(Qt::CTRL | Qt::Key_Q));
  quitAction_->setShortcuts(keys);
  quitAction_->setMenuRole(QAction::QuitRole);
  // Also on the window itself, so the key works when the menu lives in a global menu bar.
  window_->addAction(quitAction_);
  connect(quitAction_, &QAction::triggered, this, &AppDelegate::quit);

  QFont heading = title_->font();
  heading.setPixelSize(kTitlePixelSize);
  heading.setWeight(QFont::DemiBold);
  title_->setFont(heading);

  // The toolkit's secondary text colour: the palette's dimmed text, as used for
  // placeholders.
  QPalette dimmed = status_->palette();
  dimmed.setColor(QPalette::WindowText, dimmed.color(QPalette::PlaceholderText));
  status_->setPalette(dimmed);
  status_->setWordWrap(true);
  status_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  status_->setFixedWidth(kLineWidth);
  setStatus(statusText_);  // now that its width is known

  bar_->setTextVisible(false);
  bar_->setFixedWidth(kLineWidth);

  button_->setAutoDefault(false);
  button_->setDefault(false);
  connect(button_, &QPushButton::clicked, this, &AppDelegate::quit);

  // The content area is fixed; the stack hangs from its top edge at its own
  // natural height, so whatever does not fit is cut at the bottom, never squeezed.
  auto* content = new QWidget;
  content->setFixedSize(kContentWidth, kContentHeight);
  auto* stack = new QWidget(content);
  auto* column = new QVBoxLayout(stack);
  column->setSizeConstraint(QLayout::SetFixedSize);
  column->setContentsMargins(kInsetLeft, kInsetTop, kInsetRight, kInsetBottom);
  column->setSpacing(kSpacing);
  for (QWidget* control : {static_cast<QWidget*>(title_), static_cast<QWidget*>(status_),
                           static_cast<QWidget*>(bar_), static_cast<QWidget*>(button_)})
    column->addWidget(control, 0, Qt::AlignLeft | Qt::AlignTop);
  stack->move(0, 0);
  window_->setCentralWidget(content);
  setBar(kInitialBar);  // only now: a control without a parent would show as a window of its own
  // The window takes its size from the content (and the menu bar, when it shows in
  // the window) and cannot be resized.
  window_->layout()->setSizeConstraint(QLayout::SetFixedSize);
  window_->adjustSize();

  if (QScreen* screen = window_->screen())
    window_->move(screen->availableGeometry().center() - window_->rect().center());
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void AppDelegate::quit() { QCoreApplication::exit(0); }

void AppDelegate::work() {
  std::optional<Installed> installed;
  std::exception_ptr error;
  try {
    installed = install(defaultDestination(), [this](Step step) { show(step); });
  } catch (...) {
    error = std::current_exception();
  }
  if (installed) {
    QMetaObject::invokeMethod(this, [this, done = *installed] { showSuccess(done); }, Qt::QueuedConnection);
  } else {
    QMetaObject::invokeMethod(this, [this, error] { showFailure(error); }, Qt::QueuedConnection);
  }
}

void AppDelegate::show(Step step) {
  QMetaObject::invokeMethod(this, [this, step] { showStep(step); }, Qt::QueuedConnection);
}

void AppDelegate::showStep(Step step) {
  setBar(barAfter(barState_, step));
  // The processor is asked anew for every download step, as it is shown.
  setStatus(text(ui::statusText(step, step.kind == Step::downloading ? platform::chip() : std::string())));
}

void AppDelegate::showFailure(std::exception_ptr error) {
  setBar(barAfterFailure(barState_));
  title_->setText(kFailureTitle);
  QPalette red = status_->palette();
  red.setColor(QPalette::WindowText, kFailureRed);
  status_->setPalette(red);
  setStatus(text(describe(error)));
  button_->setText(kFailureButton);
}

void AppDelegate::showSuccess(const Installed& installed) {
  setBar(barAfterSuccess(barState_));
  title_->setText(text(successTitle(installed.release.version)));
  setStatus(kSuccessStatus);
  button_->setText(kSuccessButton);
  try {
    platform::openApplication(installed.bundle);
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

void AppDelegate::setStatus(const QString& text) {
  statusText_ = text;
  const QString shown = cutToLines(text, status_->font(), kLineWidth, kStatusLines);
  status_->setText(shown);
  // A cut text stays readable in full where the pointer rests.
  status_->setToolTip(shown == text ? QString() : text);
}

void AppDelegate::setBar(BarState bar) {
  barState_ = bar;
  // An empty range is the toolkit's busy bar, which animates by itself.
  bar_->setRange(0, bar.indeterminate ? 0 : kBarSteps);
  bar_->setValue(bar.indeterminate ? 0 : barValue(bar.value));
  bar_->setVisible(!bar.hidden);
}

}  // namespace lumafen::ui
