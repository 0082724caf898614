// The main window of Pellow: one counter instance of the instrument, opened
// at start from the settings and the command line, supervised every 500 ms,
// and driven from nine tabs. Library callbacks arrive through the
// CallbackHandOver as custom events.
// Threads: GUI thread; the supervision ticks and the API self-test make their
// library calls on worker threads and hand their results back to the GUI
// thread. The window's own calls go through `lib`, which makes each on a
// worker of its own while the GUI thread goes on painting, so the window
// never waits for the library.
#pragma once

#include <QLabel>
#include <QMainWindow>
#include <QSettings>
#include <QTimer>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "ConnectionSupervision.h"
#include "CounterApi.h"
#include "Mail.h"
#include "PellowForm.h"

// Message boxes of the window. Without a display anyone could see (the
// offscreen platform) they go to standard error; a test may take them over.
namespace pellow {
enum class BoxKind { Warning, Critical };
using BoxHook = std::function<void(BoxKind, const QString& title, const QString& text)>;
void SetBoxHook(BoxHook hook);
void ShowBox(QWidget* parent, BoxKind kind, const QString& title, const QString& text);
}  // namespace pellow

class Pellow : public QMainWindow {
  Q_OBJECT

 public:
  // `args` is the command line (program name first); `api` the bound library.
  Pellow(const CounterApi& api, std::vector<std::string> args, QWidget* parent = nullptr,
         Qt::WindowFlags flags = {});
  ~Pellow() override;

  // False when no counter instance could be made: the caller reports it
  // and ends the program without showing the window.
  bool Started() const { return instance != 0; }
  // The fatal box's text for a start that did not succeed.
  QString StartFailureText() const;
  Ui::PellowClass& Form() { return ui; }
  int State() const { return ConnectionState; }
  std::uint8_t Instance() const { return instance; }
  bool ApiTestRunning() const { return apiTestThread.joinable(); }
  bool TickRunning() const { return tickThread.joinable(); }
  // True while a window call made through `lib` has not returned.
  bool CallRunning() const { return windowCalls > 0; }
  // Frequency mails ignored because they were too short for their fields.
  unsigned ShortMailsIgnored() const { return shortMails; }

  enum TabAction { TabInit = 0, TabConnected = 1, TabDisconnected = 2, TabEntered = 3, TabLeft = 4 };

 Q_SIGNALS:
  void SignalLogReceived();
  void SignalErrorReceived();
  void SignalMailReceived();

 private Q_SLOTS:
  void SlotTestConnection();
  void SlotMailReceived();
  void SlotErrorReceived();
  void SlotLogReceived();
  void on_tabWidget_currentChanged(int index);
  void on_pushButton_StartStop_clicked(bool checked);
  void on_radioButton_HighImp_pressed();
  void on_radioButton_LowImp_pressed();
  void on_radioButton_DcCoupling_pressed();
  void on_radioButton_AcCoupling_pressed();
  void on_comboBox_Counter_Setup_ConMode_textActivated(const QString&);
  void on_comboBox_GateTime_textActivated(const QString&);
  void on_spinBox_TriggerLvl_valueChanged(int);
  void on_radioButton_RisingEdge_pressed();
  void on_radioButton_FallingEdge_pressed();
  void on_checkBox_Counter_Auto_stateChanged(int);
  void on_pushButton_TriggerLvl_Set_clicked(bool);
  void on_pushButton_Cal_Start_pressed();
  void on_checkBox_Cal_RefClk_Enable_stateChanged(int state);
  void on_spinBox_Cal_RefClk_valueChanged(int value);
  void on_pushButton_General_AccessMode_Set_clicked();
  void on_pushButton_General_AccessMode_Get_clicked();
  void on_pushButton_Status_Refresh_clicked();
  void on_pushButton_Test_ApiTest_Run_pressed();
  void on_pushButton_Test_DbgInfo_Update_pressed();
  void on_pushButton_Info_ManuInfo_Get_clicked();
  void on_pushButton_UserData_Write_pressed();
  void on_pushButton_UserData_Read_pressed();
  void on_radioButton_UserData_Mode_Dec_pressed();
  void on_radioButton_UserData_Mode_Hex_pressed();
  void on_radioButton_UserData_Mode_Ascii_pressed();
  void on_pushButton_UserData_Fill_pressed();
  void on_pushButton_UserData_Clear_pressed();
  void on_pushButton_System_Serial_Get_pressed();
  void on_pushButton_System_Serial_Set_pressed();
  void on_pushButton_System_Refresh_clicked();
  void on_pushButton_System_Default_Mode_clicked();
  void on_pushButton_System_Fwu_Check_clicked();
  void on_pushButton_System_Fwu_Update_clicked();
  void on_pushButton_System_Temp_Get_clicked();

 protected:
  void customEvent(QEvent* event) override;

 private:
  void NotifyAllTabs(int action);
  void NotifyTab(int tabIndex, int action);
  void CounterTabEvent(int action);
  void GeneralTabEvent(int action);
  void SystemTabEvent(int action);
  void UserDataTabEvent(int action);
  void LogsTabEvent(int action);
  void CalibrationTabEvent(int action);
  void TestTabEvent(int action);
  // The continuous test's Run: no widget carries that name and the group is
  // disabled, so it is no slot (a slot would only draw a warning at start).
  void on_pushButton_Tests_Run_pressed();
  void HandleMail(const CPtr<CFreqCntMail>& mail);
  void ShowFrequency(const CFreqCntMail& mail);
  void StartTick();
  void ApplyTick(pellow::TickOutcome outcome, unsigned changesAtStart);
  void RunOffGuiThread(const std::function<void()>& call);
  void WaitForWorker();
  void EnterConnected();
  void FallToNoConnection(const QString& message);
  void ShowAuthenticationWarning(std::uint8_t accessMode);
  void StatusRefresh();
  void AccessModeRead();
  void ReadUserDataTable(bool erased);
  void FinishApiTest(int failed, int ok);
  void LockOtherTabs(bool locked);
  void StopApiTest();

  Ui::PellowClass ui;
  QSettings settings;
  QTimer* ConnectionTimer;
  QLabel* StatusIcon = nullptr;
  int ConnectionState = 0;
  std::uint8_t instance = 0;
  int currentTab = 0;
  bool formReady = false;  // the form and status bar stand: the hand-over's events are served

  const CounterApi& api;
  // The library as the window calls it: `lib.Call(&CounterApi::Fn, ...)`
  // makes the call on a worker thread while the GUI thread waits in a loop
  // that paints and serves timers and posted events, user input held back
  // by Qt until the call returns. A silent instrument's waits then never
  // freeze the window; the calls, their order and results are as if made
  // here. A supervision tick in flight ends first, and none starts while a
  // call runs, so the library has one caller from the window at a time.
  struct GuiLibrary {
    Pellow* window;
    template <class F, class... A>
    auto Call(F CounterApi::*fn, A... a) const {
      using R = std::invoke_result_t<F, A...>;
      const CounterApi& api = window->api;
      if constexpr (std::is_void_v<R>) {
        window->RunOffGuiThread([&] { (api.*fn)(a...); });
      } else {
        R result{};
        window->RunOffGuiThread([&] { result = (api.*fn)(a...); });
        return result;
      }
    }
  };
  const GuiLibrary lib{this};
  std::vector<std::string> args;
  QString noServerReason;  // the library's words when no port server was reached
  QString storedNameNote;  // said when the stored port server name could not be used
  int UserDataMode = 0;
  unsigned shortMails = 0;
  std::thread tickThread;  // joinable while a tick is in flight
  int windowCalls = 0;      // window calls begun and not returned (nested ones too)
  bool tickDeferred = false;  // a tick fell due while a window call ran
  std::atomic<int> callWorkers{0};  // window calls' workers still in the library
  unsigned stateChanges = 0;  // falls made on the GUI thread, for stale ticks
  std::thread apiTestThread;
  std::atomic<bool> apiTestStop{false};
};
