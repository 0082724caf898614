// Threads: GUI thread; StartTick's worker and the window calls' workers only
// call the library and post their outcome or a wake-up (see Pellow.h).
#include "Pellow.h"

#include <QApplication>
#include <QMessageBox>
#include <QStatusBar>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>

#include "CallbackHandOver.h"
#include "PellowTexts.h"
#include "RadioGroupFocus.h"
#include "VornNames.h"

namespace pellow {

namespace {
std::mutex gBoxHookLock;
BoxHook gBoxHook;
}  // namespace

void SetBoxHook(BoxHook hook) {
  std::lock_guard<std::mutex> g(gBoxHookLock);
  gBoxHook = std::move(hook);
}

void ShowBox(QWidget* parent, BoxKind kind, const QString& title, const QString& text) {
  BoxHook hook;
  {
    std::lock_guard<std::mutex> g(gBoxHookLock);
    hook = gBoxHook;
  }
  if (hook) return hook(kind, title, text);
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
    std::fprintf(stderr, "%s: %s\n", title.toLocal8Bit().constData(), text.toLocal8Bit().constData());
    std::fflush(stderr);
    return;
  }
  if (kind == BoxKind::Warning) QMessageBox::warning(parent, title, text, QMessageBox::Ok);
  else QMessageBox::critical(parent, title, text, QMessageBox::Ok);
}

}  // namespace pellow

using pellow::BoxKind;

Pellow::Pellow(const CounterApi& api_, std::vector<std::string> args_, QWidget* parent, Qt::WindowFlags flags)
    : QMainWindow(parent, flags),
      settings(QStringLiteral("Qvx"), QStringLiteral("Pellow")),
      ConnectionTimer(new QTimer(this)),
      api(api_),
      args(std::move(args_)) {
  // Reports of the library reach the window from here on; before any
  // instance exists they go through the default handler, so a report during
  // Init never ends the program.
  CallbackHandOver::Instance().Attach(this);
  api.FreqCntIntf_InstallDefaultErrorHandler(&CallbackHandOver::DefaultErrorHandler);

  // Stored values carry over to later starts; a missing key gets its default.
  if (!settings.contains(QStringLiteral("CurInstName")))
    settings.setValue(QStringLiteral("CurInstName"), QStringLiteral("Pell"));
  if (!settings.contains(QStringLiteral("CurInstPortSrvName")))
    settings.setValue(QStringLiteral("CurInstPortSrvName"), QStringLiteral("Quayhold"));
  QString instName = settings.value(QStringLiteral("CurInstName")).toString();
  QString portSrvName = settings.value(QStringLiteral("CurInstPortSrvName")).toString();

  std::uint8_t comPort = 255;
  // An option with nothing after it keeps the stored name: an empty one
  // would name no server.
  bool serverFromCommandLine = false;
  if (auto v = pellow::GetCmdLineOption(args, "psn="); v && !v->empty()) {
    serverFromCommandLine = true;
    portSrvName = QString::fromLocal8Bit(v->c_str());
    settings.setValue(QStringLiteral("CurInstPortSrvName"), portSrvName);
  }
  if (auto v = pellow::GetCmdLineOption(args, "in="); v && !v->empty()) {
    instName = QString::fromLocal8Bit(v->c_str());
    settings.setValue(QStringLiteral("CurInstName"), instName);
  }
  if (auto v = pellow::GetCmdLineOption(args, "com=")) comPort = pellow::ComPortFromOption(*v);
  // A name from the command line is stored even when no server can bear it
  // (the start then fails and says why). A stored one that no server can
  // bear is not used again: every later start would fail the same way. The
  // default takes its place, in the store too, and the start says so.
  if (!serverFromCommandLine) {
    const std::string problem = VornServerNameProblem(portSrvName.toLatin1().toStdString());
    if (!problem.empty()) {
      const QString fallback = QStringLiteral("Quayhold");
      storedNameNote = pellow::StoredServerNameNote(portSrvName, problem, fallback);
      std::fprintf(stderr, "Pellow: %s\n", storedNameNote.toLocal8Bit().constData());
      portSrvName = fallback;
      settings.setValue(QStringLiteral("CurInstPortSrvName"), portSrvName);
    }
  }
  settings.sync();

  std::uint8_t inst = 0;
  CallbackHandOver::Instance().TakeNoPortServerReason();  // only this start's reports count
  const std::uint8_t r = api.FreqCntIntf_Init(&inst, instName.toLatin1().constData(),
                                              portSrvName.toLatin1().constData(), comPort, 1000);
  if (r == 3)
    pellow::ShowBox(this, BoxKind::Warning, QStringLiteral("FreqCnt warning"),
                    QStringLiteral("No connection to target, firmware version check not completed!"));
  else if (r == 7)
    pellow::ShowBox(this, BoxKind::Critical, QStringLiteral("FreqCnt critical error"),
                    QStringLiteral("Firmware version inconsistency detected!\n\nThe system is not able to "
                                   "operate!\n\nA firmware update is required!"));
  // The library makes the instance even when its connection failed, and
  // says why only to the default handler. With no port server behind it
  // nothing could work: the start ends as without an instance.
  if (std::optional<QString> reason = CallbackHandOver::Instance().TakeNoPortServerReason()) {
    noServerReason = *reason;
    if (inst) api.FreqCntIntf_DeleteInstance(inst, 0);
    return;
  }
  if (inst == 0) return;  // the caller reports it and ends the program

  // The instrument settles after the version check before it is asked again.
  QThread::msleep(1000);
  instance = inst;
  api.FreqCntIntf_SetConfiguration(instance, FREQCNT_CFG_LOG_MAILS | FREQCNT_CFG_TIMEOUT_IS_ERROR);
  api.FreqCntIntf_SetDbgCfg(0);

  ui.setupUi(this);
  // Tab enters Coupling, Edge and the other groups at the checked button,
  // never at a button whose press would send a request.
  uicommon::EnterRadioGroupsAtChecked(this);
  // The tabs' controls sit at fixed places, with no scroll bars: a window
  // shrunk below the tab widget would hide tabs and controls.
  // The margin right of the tab widget in the form's own size is kept on
  // both free sides.
  const QRect tabs = ui.tabWidget->geometry();
  const int margin = std::max(0, width() - (tabs.right() + 1));
  ui.centralWidget->setMinimumSize(tabs.right() + 1 + margin, tabs.bottom() + 1 + margin);
  setWindowTitle(pellow::WindowTitle());
  ui.tabWidget->setCurrentIndex(currentTab);
  ConnectionState = 1;
  NotifyAllTabs(TabInit);

  if (!storedNameNote.isEmpty()) ui.textEditErrors->append(storedNameNote);

  // What this run uses, for the user to see (the pane is not read back).
  ui.lineEdit_Settings_Instances_New_Name_2->setText(instName);
  ui.lineEdit_Settings_Instances_New_PortServerName_2->setText(portSrvName);
  ui.lineEdit_Settings_Instances_New_InstNo->setText(QString::number(instance));
  for (QLineEdit* e : {ui.lineEdit_Settings_Instances_New_Name_2, ui.lineEdit_Settings_Instances_New_PortServerName_2,
                       ui.lineEdit_Settings_Instances_New_InstNo})
    e->setReadOnly(true);

  StatusIcon = new QLabel(this);
  StatusIcon->setPixmap(QPixmap(QStringLiteral(":/Images/Red.png")));
  statusBar()->showMessage(QStringLiteral("No connection"), 2000);
  statusBar()->insertPermanentWidget(0, StatusIcon, 0);

  // Entries that came in before the form and its status bar stood were
  // left queued; one event per entry takes them out now, so a report of the
  // start shows its notice after the start's "No connection".
  formReady = true;
  std::size_t mails = 0, logs = 0, errors = 0;
  CallbackHandOver::Instance().PendingCounts(mails, logs, errors);
  for (std::size_t i = 0; i < mails; ++i)
    QCoreApplication::postEvent(this, new QEvent(CallbackHandOver::EventMailReceived));
  if (logs) QCoreApplication::postEvent(this, new QEvent(CallbackHandOver::EventLogReceived));
  for (std::size_t i = 0; i < errors; ++i)
    QCoreApplication::postEvent(this, new QEvent(CallbackHandOver::EventErrorReceived));

  connect(ConnectionTimer, &QTimer::timeout, this, &Pellow::SlotTestConnection);
  ConnectionTimer->start(500);
}

Pellow::~Pellow() {
  ConnectionTimer->stop();
  // A tick in flight ends within its calls' waits; its posted result goes
  // with the window.
  if (tickThread.joinable()) tickThread.join();
  // A window call waits for its worker before it returns, and the window
  // goes only once the loops above it have unwound; should it go from
  // inside such a wait all the same, the instance outlives the call.
  while (callWorkers.load(std::memory_order_acquire) > 0) std::this_thread::yield();
  StopApiTest();
  // Cut the hand-over first: a callback from now on finds no window.
  CallbackHandOver::Instance().Detach();
  if (instance) api.FreqCntIntf_DeleteInstance(instance, 0);
}

QString Pellow::StartFailureText() const { return pellow::NoPortServerText(noServerReason); }

void Pellow::NotifyAllTabs(int action) {
  for (int tab : {0, 1, 2, 3, 5, 6, 7, 8}) NotifyTab(tab, action);
}

void Pellow::NotifyTab(int tabIndex, int action) {
  switch (tabIndex) {
    case 0: CounterTabEvent(action); break;
    case 1: GeneralTabEvent(action); break;
    case 3: SystemTabEvent(action); break;
    case 4: UserDataTabEvent(action); break;
    case 5: LogsTabEvent(action); break;
    case 7: CalibrationTabEvent(action); break;
    case 8: TestTabEvent(action); break;
    default: break;  // Info and Settings have no handler
  }
}

void Pellow::on_tabWidget_currentChanged(int index) {
  NotifyTab(currentTab, TabLeft);
  currentTab = index;
  NotifyTab(index, TabEntered);
}

void Pellow::EnterConnected() {
  StatusIcon->setPixmap(QPixmap(QStringLiteral(":/Images/Green.png")));
  ui.tabWidget->setEnabled(true);
  statusBar()->showMessage(QStringLiteral("Connected"), 2000);
}

void Pellow::FallToNoConnection(const QString& message) {
  StatusIcon->setPixmap(QPixmap(QStringLiteral(":/Images/Red.png")));
  statusBar()->showMessage(message, 2000);
  ConnectionState = pellow::kStateNoConnection;
  ++stateChanges;
  ui.tabWidget->setEnabled(false);
  NotifyAllTabs(TabDisconnected);
}

void Pellow::SlotTestConnection() {
  // A window call running (this timeout is served from its wait) has the
  // library to itself: the tick comes when the call ends, as the timeout
  // of a GUI thread busy in the call would have come then.
  if (windowCalls) {
    tickDeferred = true;
    return;
  }
  // A tick still in flight (a silent instrument makes it take a second or
  // more) is the tick this timeout would have run.
  if (tickThread.joinable()) return;
  QCoreApplication::processEvents();
  // While the self-test's worker makes its blocking calls it holds the
  // library's lock through every wait: a check could learn nothing then,
  // the next tick after the run makes it.
  if (apiTestThread.joinable() || tickThread.joinable() || windowCalls) return;
  StartTick();
}

void Pellow::StartTick() {
  const int from = ConnectionState;
  const unsigned changes = stateChanges;
  tickThread = std::thread([this, from, changes] {
    const pellow::TickOutcome outcome = pellow::RunSupervisionTick(api, instance, from);
    QMetaObject::invokeMethod(
        this, [this, outcome, changes] { ApplyTick(outcome, changes); }, Qt::QueuedConnection);
  });
}

void Pellow::ApplyTick(pellow::TickOutcome outcome, unsigned changesAtStart) {
  if (tickThread.joinable()) tickThread.join();
  // A fall on the GUI thread while the tick ran (a target reset) came after
  // what the tick saw; on the GUI thread it would have been handled after
  // the tick too, and it wins: the next tick starts from it.
  if (stateChanges != changesAtStart) return;
  switch (outcome) {
    case pellow::TickOutcome::Unchanged:
      return;
    case pellow::TickOutcome::Ready:
      ConnectionState = pellow::kStateReady;
      NotifyAllTabs(TabConnected);
      EnterConnected();
      return;
    case pellow::TickOutcome::Initialised:
      EnterConnected();
      ConnectionState = pellow::kStateReady;
      NotifyAllTabs(TabConnected);
      return;
    case pellow::TickOutcome::InitFailed:
      ConnectionState = pellow::kStateNoConnection;
      return;
    case pellow::TickOutcome::Lost:
      FallToNoConnection(QStringLiteral("Connection lost"));
      return;
  }
}

void Pellow::WaitForWorker() {
  // Paints, timers and the hand-over's events go on; clicks, keys and the
  // window manager's close wait in Qt's queue until the call returns. The
  // workers end with a posted event, so this wakes when one is done.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
}

void Pellow::RunOffGuiThread(const std::function<void()>& call) {
  ++windowCalls;  // from here on no tick starts
  // A tick in flight ends first (its result applied from the wait), so the
  // call never queues on the library's lock behind the tick's waits.
  while (tickThread.joinable()) WaitForWorker();
  // A call made from an event served while another call waits (a mail's
  // hand-over) begins once that call's worker has left the library.
  while (callWorkers.load(std::memory_order_acquire) > 0) WaitForWorker();
  std::atomic<bool> done{false};
  callWorkers.fetch_add(1, std::memory_order_acq_rel);
  std::thread worker([this, &call, &done] {
    call();
    done.store(true, std::memory_order_release);
    QMetaObject::invokeMethod(this, [] {}, Qt::QueuedConnection);  // wakes the wait
    // Last: once the count is down the window may go, so nothing of it is
    // touched after this.
    callWorkers.fetch_sub(1, std::memory_order_acq_rel);
  });
  while (!done.load(std::memory_order_acquire)) WaitForWorker();
  worker.join();
  if (--windowCalls == 0 && tickDeferred) {
    tickDeferred = false;
    QMetaObject::invokeMethod(this, &Pellow::SlotTestConnection, Qt::QueuedConnection);
  }
}

void Pellow::customEvent(QEvent* event) {
  // Events can come while a start-up box runs its own loop, before the form
  // stands; their entries stay queued and are posted again once it does.
  if (!formReady) return;
  if (event->type() == CallbackHandOver::EventMailReceived) {
    SlotMailReceived();
    event->accept();
  }
  if (event->type() == CallbackHandOver::EventLogReceived) {
    if (ui.checkBox_Logs_Enable->isChecked()) SlotLogReceived();
    event->accept();
  }
  if (event->type() == CallbackHandOver::EventErrorReceived) {
    SlotErrorReceived();
    event->accept();
  }
}

void Pellow::SlotMailReceived() {
  if (auto mail = CallbackHandOver::Instance().TakeMail()) HandleMail(*mail);
}

void Pellow::SlotLogReceived() {
  std::size_t dropped = 0;
  const QStringList texts = CallbackHandOver::Instance().TakeLogs(dropped);
  if (dropped)
    ui.textEditLog->append(QStringLiteral("(%1 older log lines were dropped while logging was off)").arg(dropped));
  for (const QString& t : texts) ui.textEditLog->append(t);
}

void Pellow::SlotErrorReceived() {
  if (auto report = CallbackHandOver::Instance().TakeError()) {
    ui.textEditErrors->append(*report);
    statusBar()->showMessage(QStringLiteral("Error!!! See logwindow..."), 10000);
  }
}

void Pellow::HandleMail(const CPtr<CFreqCntMail>& mail) {
  if (mail->GetLength() < 2) return;
  switch (mail->GetPrimitive()) {
    case FREQCNT_GET_FREQUENCY_CFM:
    case FREQCNT_FREQUENCY_RESULT_IND:
    case FREQCNT_SET_TRIGGER_LEVEL_CFM:
      ShowFrequency(*mail);
      break;
    case MERVO_RESET_IND:
      FallToNoConnection(QStringLiteral("Target reset -> connection lost"));
      break;
    default:
      break;
  }
}

void Pellow::ShowFrequency(const CFreqCntMail& mail) {
  const std::uint16_t prim = mail.GetPrimitive();
  if (prim != FREQCNT_GET_FREQUENCY_CFM && prim != FREQCNT_FREQUENCY_RESULT_IND) return;
  const pellow::FrequencyView view = pellow::FrequencyText(mail.GetData(), mail.GetLength());
  switch (view.What) {
    case pellow::FrequencyView::TooShort:
      ++shortMails;
      ui.textEditErrors->append(QStringLiteral("Ignored a frequency mail of %1 bytes: too short for its fields "
                                               "(%2 so far).\n")
                                    .arg(mail.GetLength())
                                    .arg(shortMails));
      break;
    case pellow::FrequencyView::Keep:
      break;
    case pellow::FrequencyView::Error:
    case pellow::FrequencyView::Show:
      ui.lineEdit_Frequency->setText(view.Text);
      break;
  }
}

void Pellow::LogsTabEvent(int action) {
  if (action != TabInit) return;
  lib.Call(&CounterApi::FreqCntIntf_InstallMailHandler, instance, &CallbackHandOver::MailHandler,
           FREQCNT_ANY_PRIMITIVE);
  lib.Call(&CounterApi::FreqCntIntf_InstallLogHandler, instance, &CallbackHandOver::LogHandler);
  lib.Call(&CounterApi::FreqCntIntf_InstallErrorHandler, instance, &CallbackHandOver::ErrorHandler);
}

void Pellow::ShowAuthenticationWarning(std::uint8_t accessMode) {
  pellow::ShowBox(this, BoxKind::Critical, QStringLiteral("Authentication warning"),
                  pellow::AuthenticationWarningText(accessMode));
}
