// The Counter and General tabs.
// Threads: GUI thread.
#include "Pellow.h"
#include "PellowTexts.h"

namespace {

// An entry's position is the value sent to the device. CounterTabEvent gives item i the data i,
// and the activation handler sends that data, so reordering this array changes what each choice
// sends.
const char* const kConModes[] = {"FREQCNT_CONMODE_INTREF", "FREQCNT_CONMODE_INTREFOUT", "FREQCNT_CONMODE_EXTREF",
                                 "FREQCNT_CONMODE_BYPASS"};
// Same rule as the connection modes: position is the value sent. The thirteen entries carry the
// data 0 to 12.
const char* const kGateTimes[] = {"FREQCNT_GATETIME_10MS",  "FREQCNT_GATETIME_20MS", "FREQCNT_GATETIME_50MS",
                                  "FREQCNT_GATETIME_100MS", "FREQCNT_GATETIME_200MS", "FREQCNT_GATETIME_500MS",
                                  "FREQCNT_GATETIME_1S",    "FREQCNT_GATETIME_2S",   "FREQCNT_GATETIME_5S",
                                  "FREQCNT_GATETIME_10S",   "FREQCNT_GATETIME_20S",  "FREQCNT_GATETIME_50S",
                                  "FREQCNT_GATETIME_INFINITE"};

}  // namespace

void Pellow::CounterTabEvent(int action) {
  // Fills the combo boxes only once, at TabInit, so entering the tab again adds no duplicate
  // items.
  if (action != TabInit) return;
  for (int i = 0; i < int(std::size(kConModes)); ++i)
    ui.comboBox_Counter_Setup_ConMode->addItem(QIcon(), QString::fromLatin1(kConModes[i]), i);
  for (int i = 0; i < int(std::size(kGateTimes)); ++i)
    ui.comboBox_GateTime->addItem(QIcon(), QString::fromLatin1(kGateTimes[i]), i);
  // The library constant is used as the item index. Because item i carries data i, the selected
  // item's data equals that constant. Selecting by program emits no textActivated, so this only
  // sets the display and sends nothing.
  ui.comboBox_GateTime->setCurrentIndex(FREQCNT_GATETIME_100MS);
}

void Pellow::GeneralTabEvent(int action) {
  if (action == TabEntered && ConnectionState == 3) StatusRefresh();
}

// The button is checkable, so `checked` is its new state: pressing once starts free-running
// measurement and pressing again stops it.
void Pellow::on_pushButton_StartStop_clicked(bool checked) {
  if (checked) {
    lib.Call(&CounterApi::SendFreqCntGetFrequencyReq, instance, FREQCNT_MEASUREMODE_FREERUN);
    ui.pushButton_StartStop->setText(QStringLiteral("Stop"));
  } else {
    lib.Call(&CounterApi::SendFreqCntGetFrequencyReq, instance, FREQCNT_MEASUREMODE_FREERUN_STOP);
    ui.pushButton_StartStop->setText(QStringLiteral("Start"));
  }
}

// High impedance sends 0 and 50 ohms sends 1; for coupling, DC sends 1 and AC sends 0.
void Pellow::on_radioButton_HighImp_pressed() { lib.Call(&CounterApi::SendFreqCntSetImpedanceReq, instance, 0); }
void Pellow::on_radioButton_LowImp_pressed() { lib.Call(&CounterApi::SendFreqCntSetImpedanceReq, instance, 1); }
void Pellow::on_radioButton_DcCoupling_pressed() { lib.Call(&CounterApi::FreqCntSetDcCoupling_Blocking, instance, 1); }
void Pellow::on_radioButton_AcCoupling_pressed() { lib.Call(&CounterApi::SendFreqCntSetDcCouplingReq, instance, 0); }

void Pellow::on_comboBox_Counter_Setup_ConMode_textActivated(const QString&) {
  const QComboBox* box = ui.comboBox_Counter_Setup_ConMode;
  // Sends the item's data, not its text, so the value comes from the item's position in kConModes.
  lib.Call(&CounterApi::SendFreqCntSetConnectionModeReq, instance,
           static_cast<std::uint8_t>(box->currentData().toInt()));
}

void Pellow::on_comboBox_GateTime_textActivated(const QString&) {
  const QComboBox* box = ui.comboBox_GateTime;
  lib.Call(&CounterApi::SendFreqCntSetGateTimeReq, instance, static_cast<std::uint8_t>(box->currentData().toInt()));
}

void Pellow::on_pushButton_TriggerLvl_Set_clicked(bool) {
  // The level is in mV within the spin box range of -3000 to 3000, which fits in 16 bits. Rising
  // edge sends 1 and falling sends 0; Auto sends 1 when checked. For example, 250 mV rising with
  // Auto off sends (250, 1, 0).
  lib.Call(&CounterApi::SendFreqCntSetTriggerLevelReq, instance,
           static_cast<std::int16_t>(ui.spinBox_TriggerLvl->value()), ui.radioButton_RisingEdge->isChecked() ? 1 : 0,
           ui.checkBox_Counter_Auto->isChecked() ? 1 : 0);
}

// The level, edge and auto controls send nothing of their own: Set does.
void Pellow::on_spinBox_TriggerLvl_valueChanged(int) {}
void Pellow::on_radioButton_RisingEdge_pressed() {}
void Pellow::on_radioButton_FallingEdge_pressed() {}
void Pellow::on_checkBox_Counter_Auto_stateChanged(int) {}

void Pellow::on_pushButton_Status_Refresh_clicked() { StatusRefresh(); }

void Pellow::StatusRefresh() {
  const FreqCntGetStatusCfmType status = lib.Call(&CounterApi::FreqCntGetStatus_Blocking, instance);
  // Only a timeout leaves the check boxes as they were. Any other error code still applies the
  // returned Status word.
  if (status.ErrorCode == MERVO_ERR_TIMEOUT) return;
  const std::uint16_t word = status.Status;
  // Bit 0 drives InitDone and bit 1 drives SafeMode; other bits are not shown. For example, a word
  // of 0x0003 checks both boxes and 0x0002 checks only SafeMode.
  ui.checkBox_Status_Initdone->setChecked(word & 0x0001);
  ui.checkBox_Status_SafeMode->setChecked(word & 0x0002);
}

void Pellow::on_pushButton_General_AccessMode_Get_clicked() { AccessModeRead(); }

void Pellow::AccessModeRead() {
  const FreqCntGetAccessModeCfmType mode = lib.Call(&CounterApi::FreqCntGetAccessMode_Blocking, instance);
  switch (mode.AccessMode) {
    case MERVO_ACCESS_MODE_USER: ui.radioButton_General_AccessMode_User->setChecked(true); break;
    case MERVO_ACCESS_MODE_ADMIN: ui.radioButton_General_AccessMode_Admin->setChecked(true); break;
    case MERVO_ACCESS_MODE_MANUFACTURER: ui.radioButton_General_AccessMode_Manufacturer->setChecked(true); break;
    // A mode outside the three known ones leaves the radio buttons as they were.
    default: break;
  }
}

void Pellow::on_pushButton_General_AccessMode_Set_clicked() {
  const MervoPasswordType password = pellow::PasswordBytes(ui.lineEdit_General_AccessMode_Password->text());
  const QRadioButton* buttons[] = {ui.radioButton_General_AccessMode_User, ui.radioButton_General_AccessMode_Admin,
                                   ui.radioButton_General_AccessMode_Manufacturer};
  // The loop index is the mode sent: User 0, Admin 1, Manufacturer 2. The three buttons share a
  // parent and so exclude each other, which means at most one set call is made.
  for (std::uint8_t mode = 0; mode < 3; ++mode)
    if (buttons[mode]->isChecked()) lib.Call(&CounterApi::FreqCntSetAccessMode_Blocking, instance, mode, password);
  // The password is cleared whether or not the set call succeeded.
  ui.lineEdit_General_AccessMode_Password->clear();
  StatusRefresh();
  // Reading status and mode back makes the buttons show the mode the device reports. After a
  // refused password they return to the device's current mode.
  AccessModeRead();
}
