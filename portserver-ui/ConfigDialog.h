// The configuration dialog (TConfiguration): transport layer, server name,
// log switches, UART and socket settings.
// Threads: main thread only.
#pragma once

#include <QDialog>
#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QWidget;
class MainWindow;
struct PortServerSettings;

class ConfigDialog : public QDialog {
  Q_OBJECT
 public:
  explicit ConfigDialog(MainWindow& main);

  // Shows the dialog with the General tab, every control from the settings.
  void ShowConfiguration();
  void SetClientConfig(bool clientOwned);

  // OK: validates every number field first; on a bad one shows the error
  // and changes nothing. Returns whether the settings were applied.
  bool ApplyOk();
  void ApplyDefault();
  void ToggleServer();

  // The number-entry error dialog; tests replace it.
  static std::function<void(const QString& text)>& ErrorDialog();

  // Controls, by their names.
  QRadioButton* RB_notl;
  QRadioButton* RB_Uart;
  QRadioButton* RB_USB;
  QRadioButton* RB_Halyard;
  QRadioButton* RB_qvxPC;
  QRadioButton* RB_PcSim;
  QRadioButton* Socket;
  QRadioButton* RB_HID;
  QLineEdit* MemNameEdit;
  QPushButton* StartStopServerButton;
  QCheckBox* LogBinData;
  QCheckBox* LogToScreen;
  QCheckBox* LogToFile;
  QLineEdit* PortEdit;
  QLineEdit* BpsEdit;
  QRadioButton* Rb1StopBit;
  QRadioButton* Rb2StopBits;
  QRadioButton* RbParityNone;
  QRadioButton* RbParityOdd;
  QRadioButton* RbParityEven;
  QRadioButton* RbLowLevel;
  QRadioButton* RbManual;
  QRadioButton* RbManualRtsLow;
  QCheckBox* CtsCheckBox;
  QCheckBox* PacketBasedTxFlowCheckBox;
  QLabel* TimeoutLabel;
  QLineEdit* TimeoutEdit;
  QLabel* NoOfRetransmitsLabel;
  QLineEdit* NoOfRetransEdit;
  QCheckBox* WindowBasedFlowControlCheckBox;
  QCheckBox* UseSingleWireCheckBox;
  QComboBox* SocketMode;
  QLineEdit* socket_ip;
  QLineEdit* socket_port;
  QRadioButton* SocketRawButton;
  QRadioButton* SocketGsmButton;
  QLabel* TraceIdLabel;
  QLineEdit* gsm_trace_id;
  QCheckBox* IgnoreCS;
  QCheckBox* AutoConnect;
  QPushButton* OkButton;
  QPushButton* CancelButton;
  QPushButton* DefaultButton;
  QTabWidget* Tabs;
  QWidget* Cfg_General;
  QWidget* Cfg_Uart;
  QWidget* cfg_gsm_trace;

 private:
  void Fill(const PortServerSettings& s);
  void UpdateEnables();
  MainWindow& main_;
  // The socket number fields as Fill showed them: a field the user left
  // alone keeps the stored text on OK, even one that is no number (a
  // garbled ini value the socket refuses), rather than a cut or a 0.
  QString shownPort_, shownTraceId_;
};
