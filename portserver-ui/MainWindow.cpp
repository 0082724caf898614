// Threads: main thread only; Post queues a PostedWork event from any thread.
#include "MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <algorithm>

#include "AboutBox.h"
#include "ConfigDialog.h"
#include "DeviceNotify.h"
#include "ErrorBox.h"
#include "SocketTransport.h"
#include "HidTransport.h"
#include "HalyardTransport.h"
#include "KestrelTransport.h"
#include "UartTransport.h"
#include "VornNames.h"

namespace {

// Work handed to the main thread; the event owns its copy of the data.
class PostedWork : public QEvent {
 public:
  static QEvent::Type Type() {
    static const int t = QEvent::registerEventType();
    return static_cast<QEvent::Type>(t);
  }
  explicit PostedWork(std::function<void()> w) : QEvent(Type()), work(std::move(w)) {}
  std::function<void()> work;
};

QIcon trayPicture() {
  QPixmap pm(32, 32);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0, 90, 160));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(2, 2, 28, 28, 6, 6);
  p.setPen(Qt::white);
  p.setFont(QFont("Sans", 14, QFont::Bold));
  p.drawText(pm.rect(), Qt::AlignCenter, "Q");
  return QIcon(pm);
}

constexpr int kMessagesMax = 1000;
constexpr int kLogMax = 500;
constexpr int kLogDrop = 100;

}  // namespace

MainWindow::MainWindow(const CommandLineOptions& options) : options_(options), core_(*this, *this) {
  setWindowTitle(PortServerCore::kAppTitle);
  resize(580, 564);
  pages_ = new QTabWidget(this);
  const QFont mono("Courier New");
  statusBox_ = new QListWidget;
  statusBox_->setFont(mono);
  messagesBox_ = new LineView;
  logBox_ = new LineView;
  logBox_->setFont(mono);
  pages_->addTab(statusBox_, "&Status");
  pages_->addTab(messagesBox_, "&Messages");
  pages_->addTab(logBox_, "&Log");
  setCentralWidget(pages_);

  const int widths[3] = {200, 180, 150};
  for (int i = 0; i < 3; ++i) {
    panels_[i] = new StatusPanel(widths[i]);
    statusBar()->addWidget(panels_[i]);
  }
  panels_[0]->SetText("Transport Layer not started");

  statusTimer_.setInterval(1000);
  for (QTimer* t : {&uartCloseTimer_, &uartReopenTimer_, &txTimer_}) t->setInterval(1000);
  logBoxTimer_.setInterval(200);
  messagesTimer_.setSingleShot(true);
  messagesTimer_.setInterval(100);
  connect(&messagesTimer_, &QTimer::timeout, this, [this] { ShowPendingMessages(); });
  connect(&statusTimer_, &QTimer::timeout, this, [this] { core_.StatusTick(); });
  connect(&uartCloseTimer_, &QTimer::timeout, this, [this] { core_.UartCloseTick(); });
  connect(&uartReopenTimer_, &QTimer::timeout, this, [this] { core_.UartReopenTick(); });
  connect(&txTimer_, &QTimer::timeout, this, [this] { core_.TxTimerTick(); });
  dataLinesTimer_.setInterval(0);
  connect(&dataLinesTimer_, &QTimer::timeout, this, [this] { core_.DataLinesTick(); });
  connect(&logBoxTimer_, &QTimer::timeout, this, [this] { ShowPendingData(); });

  core_.SetTransportFactory(VORN_TL_UART, [](TransportHost& host, PortServerSettings& s) {
    return MakeUartTransport(host, s.Uart);
  });
  // The socket's link state goes to panel 1; transport and window share the
  // main thread.
  core_.SetTransportFactory(VORN_TL_SOCKET, [this](TransportHost& host, PortServerSettings& s) {
    return MakeSocketTransport(host, s.Socket, [this](const std::string& text) { SetPanel(1, text); });
  });
  core_.SetTransportFactory(VORN_TL_USB_HID, [](TransportHost& host, PortServerSettings&) {
    return MakeHidTransport(host, [](const std::string& line) { errorbox::DebugTrace("%s", line.c_str()); });
  });
  core_.SetTransportFactory(VORN_TL_USB_KESTREL, [](TransportHost& host, PortServerSettings& s) {
    return MakeKestrelTransport(host, s.UsbVendorId, s.UsbProductId);
  });
  core_.SetTransportFactory(VORN_TL_USB_HALYARD, [](TransportHost& host, PortServerSettings& s) {
    return MakeHalyardTransport(host, s.UsbVendorId, s.UsbProductId);
  });
  config_ = std::make_unique<ConfigDialog>(*this);
  about_ = std::make_unique<AboutBox>();
  BuildMenus();
}

MainWindow::~MainWindow() { Shutdown(); }

void MainWindow::BuildMenus() {
  auto* window = new QMenu(this);
  QAction* setup = window->addAction("&Setup", this, [this] { config_->ShowConfiguration(); });
  setup->setShortcut(QKeySequence("Ctrl+S"));
  addAction(setup);
  window->addAction("&Clear Log Window", this, [this] {
    // Lines of the running batch were as good as in the view.
    pendingData_.clear();
    pendingDataCount_ = 0;
    logBox_->clear();
  });
  window->addAction("&About", this, [this] { about_->exec(); });
  window->addAction("&Exit", this, [this] { Quit(); });
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, &QWidget::customContextMenuRequested, this,
          [this, window](const QPoint& at) { window->popup(mapToGlobal(at)); });

  // Without a system tray (an offscreen or bare display) the program runs
  // as it does in stealth mode.
  if (options_.Stealth || !QSystemTrayIcon::isSystemTrayAvailable()) return;
  trayMenu_ = new QMenu(this);
  trayMenu_->addAction("Status &Window", this, [this] { ShowStatusWindow(); });
  trayMenu_->addAction("&Setup", this, [this] { config_->ShowConfiguration(); });
  trayMenu_->addAction("&About", this, [this] { about_->exec(); });
  trayMenu_->addAction("&Exit", this, [this] { Quit(); });
  trayIcon_ = new QSystemTrayIcon(trayPicture(), this);
  trayIcon_->setContextMenu(trayMenu_);
  trayIcon_->setToolTip(windowTitle());
  connect(trayIcon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::DoubleClick) ShowStatusWindow();
  });
  trayIcon_->show();
}

void MainWindow::ShowStatusWindow() {
  showNormal();
  raise();
  activateWindow();
}

void MainWindow::StartUp() {
  pages_->setCurrentIndex(0);
  // COM ports (class 0) and USB devices (class 1) arriving and leaving;
  // the entry is valid only during the call, so the name is copied into the
  // posted work.
  plat::DeviceNotifier::Init(
      {plat::ComPortNotifyClass(), plat::UsbDeviceNotifyClass()},
      [this](int kind, plat::NotifyDeviceEntry* e) {
        if ((kind != plat::kNotifyArrived && kind != plat::kNotifyGone) || !e) return;
        const bool comPort = e->ClassIndex == 0;
        const std::string name = e->PortName;
        Post([this, kind, comPort, name] {
          if (comPort && kind == plat::kNotifyArrived) core_.ComPortAdded(name);
          else if (comPort) core_.ComPortRemoved(name);
          // The first USB library hears of every device change while loaded:
          // without hot-plug support of its own, it sees USB devices come
          // and go only through this.
          KestrelDeviceChange();
        });
      },
      comWatch_, [](const std::string& line) { errorbox::DebugTrace("%s", line.c_str()); });
  core_.StartUp(options_);
  config_->SetClientConfig(options_.ClientConfig);
  RestorePosition();
  // Without a tray nothing could ever open a hidden window: it starts shown,
  // minimised. Stealth mode keeps it out of sight on purpose.
  if (!trayIcon_ && !options_.Stealth && !headless_) showMinimized();
  statusTimer_.start();
}

void MainWindow::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  statusTimer_.stop();
  for (QTimer* t : {&uartCloseTimer_, &uartReopenTimer_, &txTimer_, &logBoxTimer_, &messagesTimer_, &dataLinesTimer_})
    t->stop();
  SavePosition();
  core_.Shutdown();
  comWatch_.reset();
}

QString MainWindow::PanelText(int panel) const { return panels_[panel]->text(); }

void MainWindow::SetPanel(int panel, const std::string& text) {
  if (panel >= 0 && panel < 3) panels_[panel]->SetText(QString::fromStdString(text));
}

void MainWindow::ShowStatus(const std::vector<std::string>& lines) {
  statusBox_->setUpdatesEnabled(false);
  statusBox_->clear();
  for (const std::string& l : lines) statusBox_->addItem(QString::fromStdString(l));
  statusBox_->setUpdatesEnabled(true);
}

void MainWindow::AddMessageLine(const std::string& line) {
  pendingMessages_.push_back(line);
  ShowPendingMessages();
}

void MainWindow::AddMessageLines(const std::vector<std::string>& lines) {
  // Shown at most ten times a second: a flood of lines costs the view one
  // update per batch, and lines it would drop at once are never added.
  for (const std::string& l : lines) pendingMessages_.push_back(l);
  while (pendingMessages_.size() > std::size_t(kMessagesMax) + 1) pendingMessages_.pop_front();
  if (!messagesTimer_.isActive()) messagesTimer_.start();
}

void MainWindow::ShowPendingMessages() {
  messagesTimer_.stop();
  if (pendingMessages_.empty()) return;
  const int keep = kMessagesMax + 1;
  while (pendingMessages_.size() > std::size_t(keep)) pendingMessages_.pop_front();
  const int adding = int(pendingMessages_.size());
  messagesBox_->setUpdatesEnabled(false);
  const bool follow = messagesBox_->Following();
  const int dropped = std::max(0, messagesBox_->count() + adding - keep);
  if (dropped) messagesBox_->model()->removeRows(0, dropped);
  for (const std::string& l : pendingMessages_) messagesBox_->AddLine(QString::fromStdString(l));
  pendingMessages_.clear();
  if (follow) {
    messagesBox_->FollowEnd();
  } else if (dropped) {
    // The lines in view stay in view though the oldest went (the view
    // scrolls by lines, so its value is the top line's row).
    QScrollBar* bar = messagesBox_->verticalScrollBar();
    bar->setValue(bar->value() - dropped);
  }
  messagesBox_->setUpdatesEnabled(true);
}

void MainWindow::AddDataLine(const std::string& line) {
  std::vector<std::string> one{line};
  AddDataLines(one);
}

void MainWindow::AddDataLines(std::vector<std::string>& lines) {
  // The Log tab repaints at most five times a second however fast lines
  // come: a batch collects them and the view takes them when it ends.
  if (!logBatching_) {
    logBatching_ = true;
    logBoxTimer_.start();
  }
  pendingDataCount_ += lines.size();
  // However the batch ends, the view keeps at most kLogMax + 1 lines: older
  // ones of the batch would be dropped again unseen, and are not kept.
  const std::size_t keep = std::size_t(kLogMax) + 1;
  const std::size_t skip = lines.size() > keep ? lines.size() - keep : 0;
  for (std::size_t i = skip; i < lines.size(); ++i) pendingData_.push_back(std::move(lines[i]));
  while (pendingData_.size() > keep) pendingData_.pop_front();
}

void MainWindow::ShowPendingData() {
  logBatching_ = false;
  logBoxTimer_.stop();
  if (pendingDataCount_ == 0) return;
  // The view as it would be after appending each line in turn, dropping its
  // oldest kLogDrop whenever it holds more than kLogMax before one: its
  // final length, and whether anything was dropped.
  const std::size_t before = std::size_t(logBox_->count());
  std::size_t rows = before;
  bool dropped = false;
  for (std::size_t i = 0; i < pendingDataCount_; ++i) {
    if (rows > std::size_t(kLogMax)) {
      rows -= kLogDrop;
      dropped = true;
    }
    ++rows;
  }
  // Those rows are the newest of the old lines and the new ones together.
  const std::size_t fromNew = std::min(rows, pendingDataCount_);
  const std::size_t keepOld = rows - fromNew;
  logBox_->setUpdatesEnabled(false);
  if (keepOld < before) logBox_->model()->removeRows(0, int(before - keepOld));
  for (std::size_t i = pendingData_.size() - fromNew; i < pendingData_.size(); ++i)
    logBox_->AddLine(QString::fromStdString(pendingData_[i]));
  pendingData_.clear();
  pendingDataCount_ = 0;
  if (dropped) logBox_->FollowEnd();
  logBox_->setUpdatesEnabled(true);
}

void MainWindow::SetTitle(const std::string& title) {
  const QString t = QString::fromStdString(title);
  // Only the main window carries the name: an application display name
  // would be added to every window's title, this one's too.
  setWindowTitle(t);
  if (trayIcon_) trayIcon_->setToolTip(t);
}

void MainWindow::SetTimer(PortServerTimer timer, bool running) {
  QTimer* t = timer == PortServerTimer::UartClose    ? &uartCloseTimer_
              : timer == PortServerTimer::UartReopen ? &uartReopenTimer_
              : timer == PortServerTimer::DataLines  ? &dataLinesTimer_
                                                     : &txTimer_;
  if (running && !t->isActive()) t->start();
  if (!running) t->stop();
}

void MainWindow::Quit() {
  // Qt asks every window to close before it quits, and a shown window of
  // ours would refuse (its close box only minimises): the end is marked
  // first so the window lets itself be closed.
  ending_ = true;
  QApplication::quit();
}

void MainWindow::Post(std::function<void()> work) {
  QCoreApplication::postEvent(this, new PostedWork(std::move(work)));
}

bool MainWindow::event(QEvent* e) {
  if (e->type() == PostedWork::Type()) {
    if (!shutDown_) static_cast<PostedWork*>(e)->work();
    return true;
  }
  return QMainWindow::event(e);
}

void MainWindow::closeEvent(QCloseEvent* e) {
  // Closing hides the window; the program goes on in the tray. Exit ends it.
  if (sessionEnding_ || ending_) {
    e->accept();
    return;
  }
  e->ignore();
  // Without a tray icon a hidden window could not be brought back.
  if (trayIcon_) hide();
  else showMinimized();
}

bool MainWindow::KeepsPosition() {
  // Headless or in stealth mode the window is never shown: it has no
  // position to keep, and nothing is read or written for it. A name that
  // cannot name a server names no settings key either.
  return !headless_ && !options_.Stealth && VornCheckServerName(core_.Settings().ServerName) == 0;
}

void MainWindow::RestorePosition() {
  if (!KeepsPosition()) return;
  QSettings store("Qvx", QString("Qvx Quell Port Server/") + QString::fromStdString(core_.Settings().ServerName));
  if (!store.contains("MainWindowLeft") && !store.contains("MainWindowTop")) {
    SavePosition();
    return;
  }
  const QRect screen = QApplication::primaryScreen() ? QApplication::primaryScreen()->geometry() : QRect(0, 0, 1024, 768);
  QRect g = geometry();
  bool ok = false;
  int v = store.value("MainWindowLeft").toInt(&ok);
  if (ok && v < screen.width() - 80) g.moveLeft(v);
  v = store.value("MainWindowTop").toInt(&ok);
  if (ok && v < screen.height() - 80) g.moveTop(v);
  v = store.value("MainWindowHeight").toInt(&ok);
  if (ok && v < screen.height() - 80) g.setHeight(v);
  v = store.value("MainWindowWidth").toInt(&ok);
  if (ok && v < screen.width() - 80) g.setWidth(v);
  setGeometry(g);
}

void MainWindow::SavePosition() {
  if (!KeepsPosition()) return;
  QSettings store("Qvx", QString("Qvx Quell Port Server/") + QString::fromStdString(core_.Settings().ServerName));
  store.setValue("MainWindowLeft", geometry().left());
  store.setValue("MainWindowTop", geometry().top());
  store.setValue("MainWindowWidth", geometry().width());
  store.setValue("MainWindowHeight", geometry().height());
}
