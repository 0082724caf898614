// The port server's main window (TMainForm): three views, the status bar,
// the tray icon and menus, and the message hub through which every other
// thread hands work to the main thread.
// Threads: main thread only, except Post (any thread), which queues an event.
#pragma once

#include <QEvent>
#include <QMainWindow>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>

#include "LineView.h"
#include "PortServerCore.h"
#include "StatusPanel.h"

namespace plat {
class DeviceNotifier;
}

class QLabel;
class QListWidget;
class QSystemTrayIcon;
class QTabWidget;
class QMenu;
class ConfigDialog;
class AboutBox;

class MainWindow : public QMainWindow, public PortServerView, public MainThreadPoster {
  Q_OBJECT
 public:
  explicit MainWindow(const CommandLineOptions& options);
  ~MainWindow() override;

  // Without a display (Qt's offscreen platform) nobody can see a window:
  // none is shown. Before StartUp.
  void SetHeadless(bool headless) {
    headless_ = headless;
    core_.SetHeadless(headless);
  }
  // Start-up after the three windows exist.
  void StartUp();
  // The program's end: transport, server and logs closed, position saved.
  void Shutdown();

  PortServerCore& Core() { return core_; }
  ConfigDialog& Config() { return *config_; }
  AboutBox& About() { return *about_; }
  QListWidget* MessagesBox() const { return messagesBox_; }
  QListWidget* LogBox() const { return logBox_; }
  QListWidget* StatusBox() const { return statusBox_; }
  QString PanelText(int panel) const;
  const StatusPanel* Panel(int panel) const { return panels_[panel]; }
  bool HasTrayIcon() const { return trayIcon_ != nullptr; }

  // PortServerView
  void SetPanel(int panel, const std::string& text) override;
  void ShowStatus(const std::vector<std::string>& lines) override;
  void AddMessageLine(const std::string& line) override;
  void AddMessageLines(const std::vector<std::string>& lines) override;
  void AddDataLine(const std::string& line) override;
  void AddDataLines(std::vector<std::string>& lines) override;
  void SetTitle(const std::string& title) override;
  void SetTimer(PortServerTimer timer, bool running) override;
  void Quit() override;

  // MainThreadPoster
  void Post(std::function<void()> work) override;

 protected:
  bool event(QEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void BuildMenus();
  // The window's position, kept per server name in the settings store.
  bool KeepsPosition();
  void RestorePosition();
  void SavePosition();
  void ShowStatusWindow();
  void ShowPendingMessages();
  void ShowPendingData();

  CommandLineOptions options_;
  PortServerCore core_;
  QTabWidget* pages_ = nullptr;
  QListWidget* statusBox_ = nullptr;
  LineView* messagesBox_ = nullptr;
  LineView* logBox_ = nullptr;
  StatusPanel* panels_[3] = {};
  QSystemTrayIcon* trayIcon_ = nullptr;
  QMenu* trayMenu_ = nullptr;
  QTimer statusTimer_, uartCloseTimer_, uartReopenTimer_, txTimer_, logBoxTimer_, dataLinesTimer_;
  bool logBatching_ = false;
  // Data lines of the running batch, the newest that the view can still
  // show when the batch ends, and how many came in all.
  std::deque<std::string> pendingData_;
  std::size_t pendingDataCount_ = 0;
  // Message lines not yet in the view (the newest that fit it).
  std::deque<std::string> pendingMessages_;
  QTimer messagesTimer_;
  bool sessionEnding_ = false;
  bool ending_ = false;  // Exit, a stop request or a signal
  bool headless_ = false;
  bool shutDown_ = false;
  std::unique_ptr<plat::DeviceNotifier> comWatch_;
  std::unique_ptr<ConfigDialog> config_;
  std::unique_ptr<AboutBox> about_;
};
