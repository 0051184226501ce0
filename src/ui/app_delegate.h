#pragma once
// The installer window: the one object behind the window mode. It builds the menu
// and the window, runs the install on a thread of its own and shows each step and
// the outcome.
//
// Threads: everything here runs on the GUI thread except the install (its own
// thread) and the posting through the delegate's `Mailbox` (any thread). The
// controls are changed on the GUI thread alone. Each posted task holds its own
// copies of what it shows and is dropped if the delegate is gone: the install's
// thread holds the mailbox, never the delegate, so it may outlive the delegate.

#include <QObject>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/step.h"
#include "install/install.h"
#include "ui/bar_state.h"
#include "ui/progress_bar.h"

class QAction;
class QLabel;
class QLineEdit;
class QMainWindow;
class QPushButton;

namespace lumafen::ui {

/// The window's content area at the default font, in pixels; larger fonts make it
/// just as much larger as they need.
inline constexpr int kContentWidth = 460;
inline constexpr int kContentHeight = 170;
/// How long after the installed app's start has been reported the installer ends.
inline constexpr int kEndDelayMs = 1500;

class AppDelegate;

/// Where other threads send the window their displays: to the delegate, on the GUI
/// thread, while it lives; to nowhere once it is gone. Shared by the delegate and
/// whatever posts to it, and safe to outlive the delegate; any thread.
class Mailbox {
 public:
  /// Runs `task` on the delegate on the GUI thread, after every task posted before
  /// it. Dropped if the delegate is gone by then, or is gone already. Returns at once.
  void post(std::function<void(AppDelegate&)> task);

  /// The install's step callback: posts the step's display and returns at once.
  void show(Step step);

 private:
  using Task = std::function<void(AppDelegate&)>;
  friend class AppDelegate;
  explicit Mailbox(AppDelegate* to) : to_(to) {}
  /// The tasks posted since the last call, in order; GUI thread.
  std::vector<Task> take();
  /// Drops the tasks not yet taken, and every later one; the delegate's last word,
  /// on the GUI thread.
  void close();

  std::mutex lock_;
  // Both guarded by lock_. The delegate is null once closed.
  AppDelegate* to_;
  std::vector<Task> tasks_;
};

class AppDelegate : public QObject {
  Q_OBJECT

 public:
  /// Creates the window, hidden, with its four controls and their first texts;
  /// nothing shows yet.
  AppDelegate();
  /// Drops every task posted to it and not yet run, and every later one.
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  /// Called once when the event loop has started: builds the menu and the window
  /// and shows it, then starts the install on a thread of its own. Returns at once.
  void applicationDidFinishLaunching();

  /// The menu and the window, shown centred and in front; no install is started.
  void buildMenuAndWindow();

  /// Ends the application at once, whatever the install is doing: the button, the
  /// Quit item and closing the window all come here. Never waits for the install.
  void quit();

  /// Runs `job` on a thread of its own with the step callback, and posts the
  /// display of its outcome: success with what it returns, failure with what it
  /// raises. The thread holds the mailbox alone, so the delegate may go first.
  using Job = std::function<Outcome(const StepCallback&)>;
  void startWork(Job job);

  /// What posts to this delegate from any thread; may outlive it.
  std::shared_ptr<Mailbox> mailbox() const { return mailbox_; }

  /// Posts the step's display through the mailbox and returns at once. Any thread
  /// while the delegate lives; touches no control.
  void show(Step step) { mailbox_->show(step); }

  /// The displays the posted tasks run; GUI thread only.
  void showStep(Step step);
  void showFailure(std::exception_ptr error);
  void showSuccess(const Outcome& installed);

  /// The window, which owns every control; hidden until `buildMenuAndWindow`.
  QMainWindow* window() const { return window_.get(); }
  QLabel* title() const { return title_; }
  QLabel* status() const { return status_; }
  /// The failure's reason, under the status line in smaller text, on one line that
  /// can be selected and copied whole; hidden unless a failure carries a reason.
  QLineEdit* reason() const { return reason_; }
  QProgressBar* bar() const { return bar_; }
  QPushButton* button() const { return button_; }
  /// The menu's Quit item, absent until `buildMenuAndWindow`.
  QAction* quitAction() const { return quitAction_; }

  /// What the bar shows, as decided; the control draws exactly this.
  const BarState& barState() const { return barState_; }
  /// The whole status text; the label shows it cut to two lines.
  const QString& statusText() const { return statusText_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  /// Shows `text` as the heading, cut at the line's width if it must be; assistive
  /// technology reads it whole.
  void setTitle(const QString& text);
  /// Shows `text` on the status line, cut to its lines; assistive technology
  /// reads `announced`, the whole text or more.
  void setStatus(const QString& text, const QString& announced);
  void setBar(BarState bar);
  /// Sizes the controls of the stack for the fonts in use and gives the content
  /// size that holds every display: the fixed size, or more where it must.
  QSize fitContent();

  friend class Mailbox;
  /// Sent from the posting thread when the mailbox has new tasks; received, queued,
  /// on the GUI thread by `runPosted`.
  Q_SIGNAL void posted();
  /// Runs the tasks taken from the mailbox, in order; GUI thread.
  void runPosted();

  std::shared_ptr<Mailbox> mailbox_;
  std::unique_ptr<QMainWindow> window_;
  // The window owns these, from the delegate's construction on. The stack holds
  // the four controls, top to bottom, in the window's content area, and the reason
  // under the status line when a failure has one.
  QWidget* stack_;
  QLabel* title_;
  QLabel* status_;
  QLineEdit* reason_;
  ProgressBar* bar_;
  QPushButton* button_;
  QAction* quitAction_ = nullptr;

  BarState barState_;
  QString statusText_;
  // The width of the status line and the bar; grows with the fonts.
  int lineWidth_;
};

}  // namespace lumafen::ui
