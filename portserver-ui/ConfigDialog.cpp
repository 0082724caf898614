// Threads: main thread only.
#include "ConfigDialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

#include "MainWindow.h"

namespace {

// The group box owns its layout. Each widget added is reparented to the box, so the box owns it
// too.
QGroupBox* group(const QString& title, std::initializer_list<QWidget*> widgets) {
  auto* g = new QGroupBox(title);
  auto* l = new QVBoxLayout(g);
  for (QWidget* w : widgets) l->addWidget(w);
  return g;
}

// Reads a number field; on failure the text of the error.
bool number(const QLineEdit* e, std::uint32_t min, std::uint32_t max, std::uint32_t* out, QString* error) {
  bool ok = false;
  // Leading and trailing spaces are ignored, so " 42 " reads as 42. Text that is not an unsigned
  // integer, or is too large for 64 bits, fails here.
  const qulonglong v = e->text().trimmed().toULongLong(&ok);
  if (!ok) {
    *error = QString("'%1' is not a valid integer value").arg(e->text());
    return false;
  }
  // The range is checked on the 64-bit value before it is narrowed. So "4294967296" with max
  // 0xFFFFFFFF is reported as out of range instead of wrapping to 0.
  if (v < min || v > max) {
    *error = QString("%1 is not within %2 to %3").arg(v).arg(min).arg(max);
    return false;
  }
  *out = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

// This is a function-local static returned by reference, so a caller can replace it and every
// later error uses the replacement. The default warning has no parent window.
std::function<void(const QString&)>& ConfigDialog::ErrorDialog() {
  static std::function<void(const QString&)> show = [](const QString& text) {
    QMessageBox::warning(nullptr, PortServerCore::kAppTitle, text);
  };
  return show;
}

// Only the widgets and their wiring are built here. Values come in later, through Fill.
ConfigDialog::ConfigDialog(MainWindow& main) : main_(main) {
  setWindowTitle("Qvx Quell Port Server Configuration");
  Tabs = new QTabWidget;

  // General
  RB_Uart = new QRadioButton("UART");
  RB_USB = new QRadioButton("USB (Using Qvx Kestrel driver)");
  RB_Halyard = new QRadioButton("USB (Using Qvx Halyard Driver)");
  RB_HID = new QRadioButton("USB HID");
  RB_PcSim = new QRadioButton("VORN Client (PC Simulation)");
  RB_qvxPC = new QRadioButton("Loopback");
  RB_notl = new QRadioButton("Disabled");
  Socket = new QRadioButton("Socket");
  MemNameEdit = new QLineEdit;
  MemNameEdit->setMaxLength(80);
  StartStopServerButton = new QPushButton("Stop Server");
  LogBinData = new QCheckBox("Log Binary Data To File");
  LogToScreen = new QCheckBox("Show Data in Log Window");
  LogToFile = new QCheckBox("Log data from the Log Window to file");
  Cfg_General = new QWidget;
  auto* gl = new QVBoxLayout(Cfg_General);
  // Radio buttons are auto-exclusive within their parent. Putting all eight transport choices in
  // one group box lets only one of them be checked.
  gl->addWidget(group("Transport Layer", {RB_notl, RB_Uart, RB_USB, RB_Halyard, RB_qvxPC, RB_PcSim, Socket, RB_HID}));
  gl->addWidget(group("Shared Memory Name", {MemNameEdit, StartStopServerButton}));
  gl->addWidget(group("Log Options", {LogBinData, LogToScreen, LogToFile}));
  Tabs->addTab(Cfg_General, "General");

  // UART
  PortEdit = new QLineEdit;
  BpsEdit = new QLineEdit;
  Rb1StopBit = new QRadioButton("1");
  Rb2StopBits = new QRadioButton("2");
  RbParityNone = new QRadioButton("None");
  RbParityOdd = new QRadioButton("Odd");
  RbParityEven = new QRadioButton("Even");
  RbLowLevel = new QRadioButton("Automatic");
  RbManual = new QRadioButton("Manual (RTS High)");
  RbManualRtsLow = new QRadioButton("Manual (RTS Low)");
  CtsCheckBox = new QCheckBox("UART CTS");
  PacketBasedTxFlowCheckBox = new QCheckBox("Packet based");
  TimeoutLabel = new QLabel("Timeout [ms]");
  TimeoutEdit = new QLineEdit;
  NoOfRetransmitsLabel = new QLabel("No Of Retrans.");
  NoOfRetransEdit = new QLineEdit;
  WindowBasedFlowControlCheckBox = new QCheckBox("Use Window Based Flow Control");
  UseSingleWireCheckBox = new QCheckBox("Use Single Wire Connection");
  Cfg_Uart = new QWidget;
  auto* ul = new QGridLayout(Cfg_Uart);
  ul->addWidget(new QLabel("COM#"), 0, 0);
  ul->addWidget(PortEdit, 0, 1);
  ul->addWidget(new QLabel("Speed (bps)"), 1, 0);
  ul->addWidget(BpsEdit, 1, 1);
  auto* stopGroup = group("Stop bits", {Rb1StopBit, Rb2StopBits});
  auto* parityGroup = group("Parity", {RbParityNone, RbParityOdd, RbParityEven});
  ul->addWidget(stopGroup, 2, 0);
  ul->addWidget(parityGroup, 2, 1);
  ul->addWidget(group("RTS input flow control", {RbLowLevel, RbManual, RbManualRtsLow}), 3, 0);
  ul->addWidget(group("Output flow control", {CtsCheckBox, PacketBasedTxFlowCheckBox, TimeoutLabel, TimeoutEdit,
                                               NoOfRetransmitsLabel, NoOfRetransEdit}),
                3, 1);
  ul->addWidget(WindowBasedFlowControlCheckBox, 4, 0, 1, 2);
  ul->addWidget(UseSingleWireCheckBox, 5, 0, 1, 2);
  Tabs->addTab(Cfg_Uart, "UART");

  // Socket
  SocketMode = new QComboBox;
  SocketMode->addItems({"Client", "Server"});
  socket_ip = new QLineEdit;
  socket_ip->setMaxLength(15);
  socket_port = new QLineEdit;
  socket_port->setMaxLength(5);
  SocketRawButton = new QRadioButton("Raw");
  SocketGsmButton = new QRadioButton("GSM Trace multiplexer");
  TraceIdLabel = new QLabel("Trace ID");
  gsm_trace_id = new QLineEdit;
  IgnoreCS = new QCheckBox("Ignore check sum");
  AutoConnect = new QCheckBox("Auto re-connect");
  // The fields take only the characters they can hold.
  socket_ip->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9.]*"), socket_ip));
  // The validators keep out signs and letters, but a value such as 99999 still gets in; ApplyOk
  // checks the ranges.
  socket_port->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), socket_port));
  gsm_trace_id->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), gsm_trace_id));
  cfg_gsm_trace = new QWidget;
  auto* sl = new QVBoxLayout(cfg_gsm_trace);
  sl->addWidget(new QLabel("Socket Type"));
  sl->addWidget(SocketMode);
  sl->addWidget(group("IP Config", {new QLabel("Host IP"), socket_ip, new QLabel("Port"), socket_port}));
  sl->addWidget(group("Socket Protocol", {SocketRawButton, SocketGsmButton, TraceIdLabel, gsm_trace_id}));
  sl->addWidget(group("LUMO options", {IgnoreCS}));
  sl->addWidget(AutoConnect);
  Tabs->addTab(cfg_gsm_trace, "Socket");

  OkButton = new QPushButton("&OK");
  CancelButton = new QPushButton("&Cancel");
  DefaultButton = new QPushButton("&Default");
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(OkButton);
  buttons->addWidget(CancelButton);
  buttons->addWidget(DefaultButton);
  auto* top = new QVBoxLayout(this);
  top->addWidget(Tabs);
  top->addLayout(buttons);
  // Enter means OK wherever the focus is, except on a focused Cancel or
  // Default, which take it as themselves (an auto-default button is the
  // default while it has the focus); with OK disabled a field's Enter
  // presses nothing. Stop Server never takes Enter: a dialog otherwise makes
  // its first button the default, and that is Stop Server.
  OkButton->setDefault(true);
  StartStopServerButton->setAutoDefault(false);
  for (QPushButton* b : {CancelButton, DefaultButton}) b->setAutoDefault(true);

  // Tab enters a group of choices at its checked button and leaves it from
  // there; the arrow keys move among the group's buttons.
  const std::initializer_list<QRadioButton*> radioGroups[] = {
      {RB_notl, RB_Uart, RB_USB, RB_Halyard, RB_qvxPC, RB_PcSim, Socket, RB_HID},
      {Rb1StopBit, Rb2StopBits},
      {RbParityNone, RbParityOdd, RbParityEven},
      {RbLowLevel, RbManual, RbManualRtsLow},
      {SocketRawButton, SocketGsmButton}};
  // tabStop copies each group into a vector. The initializer_list arrays are local to this
  // constructor, and the lambda runs long after it returns. If nothing is checked, the first
  // button takes Tab, so the group can still be reached; with "2" checked, only Rb2StopBits takes
  // Tab.
  for (const auto& buttons : radioGroups) {
    std::vector<QRadioButton*> list(buttons);
    const auto tabStop = [list] {
      const bool anyChecked = std::any_of(list.begin(), list.end(), [](QRadioButton* b) { return b->isChecked(); });
      for (QRadioButton* b : list)
        b->setFocusPolicy(b->isChecked() || (!anyChecked && b == list.front()) ? Qt::StrongFocus : Qt::ClickFocus);
    };
    // A toggle fires both for the button that is being unchecked and for the one being checked;
    // each call re-evaluates the whole group.
    for (QRadioButton* b : list) connect(b, &QRadioButton::toggled, this, tabStop);
    // This runs before Fill checks anything, so at first every group is entered at its first
    // button.
    tabStop();
  }

  connect(OkButton, &QPushButton::clicked, this, [this] { ApplyOk(); });
  // Cancel only hides the dialog. ShowConfiguration refills every field from the core, so the
  // edits are thrown away.
  connect(CancelButton, &QPushButton::clicked, this, [this] { hide(); });
  connect(DefaultButton, &QPushButton::clicked, this, [this] { ApplyDefault(); });
  connect(StartStopServerButton, &QPushButton::clicked, this, [this] { ToggleServer(); });
  // textEdited fires only for the user's typing, not for setText in Fill. Typing a COM number
  // selects UART, and typing an address selects Socket.
  connect(PortEdit, &QLineEdit::textEdited, this, [this] { RB_Uart->setChecked(true); });
  connect(socket_ip, &QLineEdit::textEdited, this, [this] { Socket->setChecked(true); });
  connect(PacketBasedTxFlowCheckBox, &QCheckBox::toggled, this, [this] { UpdateEnables(); });
  connect(SocketMode, &QComboBox::currentIndexChanged, this, [this] { UpdateEnables(); });
  connect(SocketRawButton, &QRadioButton::toggled, this, [this] { UpdateEnables(); });
  connect(SocketGsmButton, &QRadioButton::toggled, this, [this] { UpdateEnables(); });
}

// The enabled states are worked out again from the widgets' current values. Fill calls this, and
// so do the toggles wired in the constructor.
void ConfigDialog::UpdateEnables() {
  const bool packet = PacketBasedTxFlowCheckBox->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{TimeoutLabel, TimeoutEdit, NoOfRetransmitsLabel, NoOfRetransEdit})
    w->setEnabled(packet);
  // Only a client uses the address; a server listens on every interface.
  socket_ip->setEnabled(SocketMode->currentIndex() == 0);
  // The trace id stays enabled when neither protocol button is checked.
  gsm_trace_id->setEnabled(!SocketRawButton->isChecked());
  TraceIdLabel->setEnabled(!SocketRawButton->isChecked());
}

void ConfigDialog::SetClientConfig(bool clientOwned) {
  // A client-owned configuration leaves the Socket tab and Cancel usable, but with OK disabled
  // nothing can be applied.
  OkButton->setEnabled(!clientOwned);
  DefaultButton->setEnabled(!clientOwned);
  Cfg_General->setEnabled(!clientOwned);
  Cfg_Uart->setEnabled(!clientOwned);
}

void ConfigDialog::Fill(const PortServerSettings& s) {
  const bool running = main_.Core().ServerRunning();
  MemNameEdit->setText(QString::fromStdString(s.ServerName));
  // The shared-memory name can be edited only while the server is stopped.
  MemNameEdit->setEnabled(!running);
  StartStopServerButton->setText(running ? "Stop Server" : "Start Server");
  LogBinData->setChecked(s.LogDataToBinFile);
  LogToScreen->setChecked(s.LogDataToScreen);
  LogToFile->setChecked(s.LogDataToTxtFile);
  // The array is indexed by the id itself, so its order follows the id values up to
  // VORN_TL_USB_HID. A larger id shows as UART.
  QRadioButton* byId[] = {RB_notl, RB_Uart, RB_USB, RB_Halyard, RB_qvxPC, RB_PcSim, Socket, RB_HID};
  (s.TlId <= VORN_TL_USB_HID ? byId[s.TlId] : RB_Uart)->setChecked(true);
  // Only the low byte is shown: a stored 0x103 appears as 3.
  PortEdit->setText(QString::number(s.Uart.Port & 0xFF));
  BpsEdit->setText(QString::number(s.Uart.BaudRate));
  // Parity values other than 1 and 2 show as None.
  const unsigned parity = s.Uart.PortCfg.Bits.Parity;
  (parity == 1 ? RbParityOdd : parity == 2 ? RbParityEven : RbParityNone)->setChecked(true);
  (s.Uart.PortCfg.Bits.StopBits == 2 ? Rb2StopBits : Rb1StopBit)->setChecked(true);
  // Any rts value other than 2 or 3, such as 1, shows as Automatic, and OK then stores it as 0.
  const unsigned rts = s.Uart.PortCfg.Bits.Rts;
  (rts == 2 ? RbManual : rts == 3 ? RbManualRtsLow : RbLowLevel)->setChecked(true);
  CtsCheckBox->setChecked(s.Uart.PortCfg.Bits.Cts);
  PacketBasedTxFlowCheckBox->setChecked(s.Uart.PacketBasedFlowControl);
  WindowBasedFlowControlCheckBox->setChecked(s.Uart.WindowBasedFlowControl);
  UseSingleWireCheckBox->setChecked(s.Uart.SingleWire);
  TimeoutEdit->setText(QString::number(s.Uart.RetransmitTimeout));
  NoOfRetransEdit->setText(QString::number(s.Uart.RetransmitCount));
  // Any mode other than 1 shows as Client.
  SocketMode->setCurrentIndex(s.Socket.Mode == 1 ? 1 : 0);
  socket_ip->setText(QString::fromStdString(s.Socket.Ip));
  socket_port->setText(QString::fromStdString(s.Socket.PortText));
  SocketRawButton->setChecked(s.Socket.Protocol == 0);
  SocketGsmButton->setChecked(s.Socket.Protocol == 1);
  gsm_trace_id->setText(QString::fromStdString(s.Socket.TraceIdText));
  // These record the text as shown, so ApplyOk can tell whether the user changed a field.
  shownPort_ = socket_port->text();
  shownTraceId_ = gsm_trace_id->text();
  IgnoreCS->setChecked(s.Socket.IgnoreChecksum);
  AutoConnect->setChecked(s.Socket.AutoConnect);
  UpdateEnables();
}

void ConfigDialog::ShowConfiguration() {
  // Filling from the core each time also undoes edits left from a cancelled visit. The dialog is
  // shown non-modal and always opens on the General tab.
  Fill(main_.Core().Settings());
  Tabs->setCurrentWidget(Cfg_General);
  show();
  raise();
}

// Only the first bad field is reported. ApplyOk then returns false, the dialog stays open, and no
// settings change.
bool ConfigDialog::ApplyOk() {
  // Every number is checked before anything is stopped or changed.
  std::uint32_t port = 0, bps = 0, timeout = 0, retrans = 0, sockPort = 0, traceId = 0;
  QString error;
  const bool packet = PacketBasedTxFlowCheckBox->isChecked();
  const bool socket = Socket->isChecked();
  const bool portTyped = socket_port->text() != shownPort_;
  const bool traceIdTyped = gsm_trace_id->text() != shownTraceId_;
  struct Field {
    const char* label;
    QLineEdit* edit;
    std::uint32_t min, max;
    std::uint32_t* out;
    bool check;
  } fields[] = {
      {"COM#", PortEdit, 1, 255, &port, true},
      {"Speed (bps)", BpsEdit, 1, 0xFFFFFFFFu, &bps, true},
      {"Timeout [ms]", TimeoutEdit, 0, 0xFFFFFFFFu, &timeout, packet},
      {"No Of Retrans.", NoOfRetransEdit, 0, 0xFFFFFFFFu, &retrans, packet},
      // The socket's numbers are checked when typed, given or with the
      // socket chosen: a value outside its field is refused, never cut. An
      // untouched field is the stored text, which the socket judges itself.
      {"Port", socket_port, 1, 65535, &sockPort, portTyped && (socket || !socket_port->text().isEmpty())},
      {"Trace ID", gsm_trace_id, 0, 255, &traceId,
       traceIdTyped && ((socket && SocketGsmButton->isChecked()) || !gsm_trace_id->text().isEmpty())},
  };
  // For example, with UART chosen and the port typed as "70000", the port is still checked because
  // it is typed and not empty, and this fails with "Port: 70000 is not within 1 to 65535". A port
  // cleared while Socket is not chosen is skipped and stored empty. An untouched field is never
  // checked.
  for (const Field& f : fields) {
    if (f.check && !number(f.edit, f.min, f.max, f.out, &error)) {
      ErrorDialog()(QString("%1: %2").arg(f.label, error));
      return false;
    }
  }

  // Starting from the current settings keeps every value that this dialog does not show.
  PortServerSettings s = main_.Core().Settings();
  const std::pair<QRadioButton*, VornTlIdType> order[] = {
      {RB_Uart, VORN_TL_UART},     {RB_USB, VORN_TL_USB_KESTREL},     {RB_Halyard, VORN_TL_USB_HALYARD},
      {RB_HID, VORN_TL_USB_HID},   {RB_PcSim, VORN_TL_PC_SIMULATION}, {RB_qvxPC, VORN_TL_LOOPBACK},
      {RB_notl, VORN_TL_DISABLED}, {Socket, VORN_TL_SOCKET}};
  // The first checked button wins. If none is checked, TlId keeps its stored value.
  for (const auto& [button, id] : order) {
    if (button->isChecked()) {
      s.TlId = id;
      break;
    }
  }
  // The COM number was already checked to be 1 to 255, so the mask changes nothing.
  s.Uart.Port = port & 0xFF;
  s.Uart.BaudRate = bps;
  s.Uart.PortCfg.Bits.Parity = RbParityOdd->isChecked() ? 1 : RbParityEven->isChecked() ? 2 : 0;
  s.Uart.PortCfg.Bits.StopBits = Rb2StopBits->isChecked() ? 2 : 1;
  s.Uart.PortCfg.Bits.Cts = CtsCheckBox->isChecked();
  // 1 is stored only when no RTS button is checked.
  s.Uart.PortCfg.Bits.Rts = RbLowLevel->isChecked()        ? 0
                            : RbManual->isChecked()        ? 2
                            : RbManualRtsLow->isChecked()  ? 3
                                                           : 1;
  s.Uart.PacketBasedFlowControl = packet;
  s.Uart.WindowBasedFlowControl = WindowBasedFlowControlCheckBox->isChecked();
  // Without packet-based flow control, these fields were not parsed, and the stored values stay.
  if (packet) {
    s.Uart.RetransmitTimeout = timeout;
    s.Uart.RetransmitCount = retrans;
  }
  s.Uart.SingleWire = UseSingleWireCheckBox->isChecked();
  s.LogDataToBinFile = LogBinData->isChecked();
  s.LogDataToScreen = LogToScreen->isChecked();
  s.LogDataToTxtFile = LogToFile->isChecked();
  // The address is stored as typed, without a check; the socket transport checks it when it opens.
  s.Socket.Ip = socket_ip->text().toStdString();
  if (portTyped) s.Socket.PortText = socket_port->text().toStdString();
  if (traceIdTyped) s.Socket.TraceIdText = gsm_trace_id->text().toStdString();
  // -1 is stored when neither protocol button is checked.
  s.Socket.Protocol = SocketRawButton->isChecked() ? 0 : SocketGsmButton->isChecked() ? 1 : -1;
  s.Socket.IgnoreChecksum = IgnoreCS->isChecked();
  s.Socket.Mode = SocketMode->currentIndex();
  s.Socket.AutoConnect = AutoConnect->isChecked();
  // The dialog hides before the new settings are applied.
  hide();
  main_.Core().ApplySettings(s);
  return true;
}

void ConfigDialog::ApplyDefault() {
  // The core's settings are handed to RestoreDefaultSettings, and the dialog is then refilled from
  // whatever the core holds.
  RestoreDefaultSettings(main_.Core().Settings());
  ShowConfiguration();
}

void ConfigDialog::ToggleServer() {
  // The core reports whether the server is running after the toggle, and the name field is locked
  // while it runs.
  const bool running = main_.Core().ToggleServer(MemNameEdit->text().toStdString());
  MemNameEdit->setEnabled(!running);
  StartStopServerButton->setText(running ? "Stop Server" : "Start Server");
}
