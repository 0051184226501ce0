#pragma once
// The installer window: the one object behind the window mode. It builds the menu
// and the window, runs the install on a thread of its own and shows each step and
// the outcome.
//
// Threads: everything here runs on the GUI thread except `work` (its own thread)
// and `show` (any thread), which only post to the GUI thread. The controls are
// changed on the GUI thread alone. Each posted task holds its own copies of what
// it shows and is dropped if the delegate is gone.

#include <QObject>
#include <QString>
#include <exception>
#include <memory>

#include "core/step.h"
#include "install/install.h"
#include "ui/bar_state.h"
#include "ui/progress_bar.h"

class QAction;
class QLabel;
class QMainWindow;
class QPushButton;

namespace lumafen::ui {

/// The window's content area at the default font, in pixels; larger fonts make it
/// just as much larger as they need.
inline constexpr int kContentWidth = 460;
inline constexpr int kContentHeight = 170;
/// How long after the installed app's start has been reported the installer ends.
inline constexpr int kEndDelayMs = 1500;

class AppDelegate : public QObject {
  Q_OBJECT

 public:
  /// Creates the four controls with their first texts; no window yet.
  AppDelegate();
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  /// Called once when the event loop has started: builds the menu and the window
  /// and shows it, then starts `work` on a thread of its own. Returns at once.
  void applicationDidFinishLaunching();

  /// The menu and the window, shown centred and in front; no install is started.
  void buildMenuAndWindow();

  /// Ends the application at once, whatever the install is doing: the button, the
  /// Quit item and closing the window all come here. Never waits for `work`.
  void quit();

  /// Runs the install into the default destination and posts the outcome's display.
  /// Runs on its own thread; raises nothing.
  void work();

  /// The install's step callback: posts the step's display and returns at once.
  /// Any thread; touches no control.
  void show(Step step);

  /// The displays the posted tasks run; GUI thread only.
  void showStep(Step step);
  void showFailure(std::exception_ptr error);
  void showSuccess(const Installed& installed);

  /// The window, absent until `buildMenuAndWindow`; then fixed for good.
  QMainWindow* window() const { return window_.get(); }
  QLabel* title() const { return title_; }
  QLabel* status() const { return status_; }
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
  /// Sizes the controls of `stack` for the fonts in use and gives the content
  /// size that holds every display: the fixed size, or more where it must.
  QSize fitContent(QWidget* stack);

  std::unique_ptr<QMainWindow> window_;
  // Owned by the window once it exists, by the delegate before.
  QLabel* title_;
  QLabel* status_;
  ProgressBar* bar_;
  QPushButton* button_;
  QAction* quitAction_ = nullptr;

  BarState barState_;
  QString statusText_;
  // The width of the status line and the bar; grows with the fonts.
  int lineWidth_;
};

}  // namespace lumafen::ui
