// The Calibration tab and the Debug Info group of the Test tab.
// Threads: GUI thread.
#include <QSignalBlocker>
#include <QStatusBar>

#include "Pellow.h"
#include "PellowTexts.h"

// Runs on each entry to the tab. It reads the device's reference offset and shows it in the spin
// box, so the tab opens on the device's value and not on the form's start value of 2000.
void Pellow::CalibrationTabEvent(int action) {
  if (action != TabEntered) return;
  const FreqCntGetReferenceOffsetCfmType r = lib.Call(&CounterApi::FreqCntGetReferenceOffset_Blocking, instance);
  // Shown without writing it back; the slider keeps its own position.
  const QSignalBlocker block(ui.spinBox_Cal_RefClk);
  ui.spinBox_Cal_RefClk->setValue(r.Offset);
}

void Pellow::on_pushButton_Cal_Start_pressed() {
  // The set call comes first and the read after it. An authentication error from the set call
  // shows the manufacturer-mode warning and returns before any read. Other set errors fall through
  // to the read.
  if (lib.Call(&CounterApi::FreqCntSetSysclk_Blocking, instance).ErrorCode == MERVO_ERR_AUTHENTICATION) {
    ShowAuthenticationWarning(MERVO_ACCESS_MODE_MANUFACTURER);
    return;
  }
  const FreqCntGetSysclkCfmType g = lib.Call(&CounterApi::FreqCntGetSysclk_Blocking, instance);
  if (g.ErrorCode != MERVO_ERR_NO_ERROR) {
    // A failed read puts the error's name in the value field instead of a number, so that field
    // shows either the value or why there is none.
    ui.lineEdit_Cal_Value->setText(QString::fromLatin1(pellow::ErrorTypeName(g.ErrorCode)));
    return;
  }
  ui.lineEdit_Cal_Value->setText(QString::number(g.Value));
  statusBar()->showMessage(QStringLiteral("Calibration finished"), 2000);
}

// Any state other than 0 counts as enabled, and that includes the partial state.
void Pellow::on_checkBox_Cal_RefClk_Enable_stateChanged(int state) {
  ui.spinBox_Cal_RefClk->setEnabled(state != 0);
  ui.horizontalSlider_Cal_RefClk->setEnabled(state != 0);
  const FreqCntGetReferenceOffsetCfmType r = lib.Call(&CounterApi::FreqCntGetReferenceOffset_Blocking, instance);
  // Only the slider is set, but the form's connection copies it into the spin box. With the spin
  // box's signals blocked, the copy neither reaches the slider again nor sends the offset. For
  // example, a read offset of 1500 shows 1500 in both controls and writes nothing to the device.
  const QSignalBlocker block(ui.spinBox_Cal_RefClk);
  ui.horizontalSlider_Cal_RefClk->setValue(r.Offset);
}

void Pellow::on_spinBox_Cal_RefClk_valueChanged(int value) {
  // The spin box range of 0 to 4095 fits in 16 bits, so the cast keeps the value.
  const auto offset = static_cast<std::uint16_t>(value);
  // Runs on every unblocked change, and the spin box follows the slider through the form's
  // connections, so each step of a slider drag sends its own offset.
  if (lib.Call(&CounterApi::FreqCntSetReferenceOffset_Blocking, instance, offset).ErrorCode == MERVO_ERR_AUTHENTICATION)
    ShowAuthenticationWarning(MERVO_ACCESS_MODE_MANUFACTURER);
}

void Pellow::TestTabEvent(int action) {
  if (action != TabInit) return;
  // The item's index is the type sent by the Update handler: item "0" sends type 0 and item "1"
  // sends type 1.
  ui.comboBox_Test_DbgInfo_Type->addItem(QStringLiteral("0"));
  ui.comboBox_Test_DbgInfo_Type->addItem(QStringLiteral("1"));
}

void Pellow::on_pushButton_Test_DbgInfo_Update_pressed() {
  const auto type = static_cast<std::uint8_t>(ui.comboBox_Test_DbgInfo_Type->currentIndex());
  const FreqCntGetInfoCfmType r = lib.Call(&CounterApi::FreqCntGetInfo_Blocking, instance, type);
  // On an error the four fields keep their earlier text.
  if (r.ErrorCode != MERVO_ERR_NO_ERROR) return;
  // When DebugInfoLines yields nothing, the fields also stay as they were. Otherwise its first
  // four lines fill fields 0 to 3 in order.
  if (const auto lines = pellow::DebugInfoLines(type, r)) {
    QLineEdit* edits[] = {ui.lineEdit_Test_DbgInfo0, ui.lineEdit_Test_DbgInfo1, ui.lineEdit_Test_DbgInfo2,
                          ui.lineEdit_Test_DbgInfo3};
    for (int i = 0; i < 4; ++i) edits[i]->setText((*lines)[i]);
  }
}

void Pellow::on_pushButton_Tests_Run_pressed() {}
