// The Info and System tabs.
// Threads: GUI thread.
#include <QCoreApplication>
#include <QStyle>
#include <QStyleOptionFrame>

#include "Pellow.h"
#include "PellowTexts.h"

namespace {

// A text wider than its read-only field (a label may have 64 characters)
// is cut in the middle with an ellipsis, and the whole text is the tool tip.
void ShowElided(QLineEdit* edit, const QString& text) {
  // Builds the style option the way the line edit does, so `room` below matches the width the edit
  // really gives its text; the frame width counts only when the edit has a frame.
  QStyleOptionFrame option;
  option.initFrom(edit);
  option.rect = edit->rect();
  option.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
  // The contents rectangle minus the edit's own text margins is the width left for text.
  const QRect contents =
      edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit).marginsRemoved(edit->textMargins());
  // The line edit keeps a margin of 2 on each side and room for its cursor.
  const int room = contents.width() - 2 * 2 - 1;
  // Text that already fits comes back unchanged; otherwise the middle is replaced by an ellipsis
  // so the start and end both stay visible.
  const QString shown = edit->fontMetrics().elidedText(text, Qt::ElideMiddle, room);
  edit->setText(shown);
  // The tool tip is cleared when nothing was cut, so a tip left by an earlier long label does not
  // stay on a short one.
  edit->setToolTip(shown == text ? QString() : text);
}

}  // namespace

// One blocking call fills all four fields; any error code in the confirm makes every field show
// "Error!".
void Pellow::on_pushButton_Info_ManuInfo_Get_clicked() {
  const pellow::ManufacturerTexts t =
      pellow::ManufacturerInfoTexts(lib.Call(&CounterApi::FreqCntGetManufacturerInfo_Blocking, instance));
  ui.lineEdit_Info_ManuInfo_ProdDate->setText(t.ProdDate);
  ui.lineEdit_Info_ManuInfo_HwVersion->setText(t.HwVersion);
  ui.lineEdit_Info_ManuInfo_TestVersion->setText(t.TestVersion);
  ui.lineEdit_Info_ManuInfo_SysSerial->setText(t.SysSerial);
}

// Entering the tab refreshes the whole System group; every other tab action is ignored.
void Pellow::SystemTabEvent(int action) {
  if (action == TabEntered) on_pushButton_System_Refresh_clicked();
}

void Pellow::on_pushButton_System_Refresh_clicked() {
  // The button stays disabled while the three blocking calls below run; there is no early return
  // before it is enabled again.
  ui.pushButton_System_Refresh->setEnabled(false);
  const FreqCntGetVersionCfmType v = lib.Call(&CounterApi::FreqCntGetVersion_Blocking, instance);
  // Only a timeout shows "Error!"; any other error code still shows the version number, and a
  // number of 0 shows "N/a".
  ui.lineEdit_System_FwVersion->setText(pellow::FirmwareVersionText(v.ErrorCode, v.VersionNo));
  ui.lineEdit_System_FwName->setText(pellow::FirmwareNameText(v));
  const FreqCntGetFirmwareInfoCfmType f = lib.Call(&CounterApi::FreqCntGetFirmwareInfo_Blocking, instance);
  ui.lineEdit_System_FirmwareInfo_LinkDate->setText(pellow::LinkDateText(f));
  // The label may be longer than the field can show, so it is elided.
  ShowElided(ui.lineEdit_System_FirmwareInfo_Label, pellow::FirmwareLabelText(f));
  // The error code passed here is the one from the firmware version confirm, so a timeout there
  // also turns the DLL version into "Error!".
  ui.lineEdit_System_FwVersion_DLL->setText(
      pellow::DllVersionText(v.ErrorCode, lib.Call(&CounterApi::FreqCntIntf_GetDllVersion)));
  ui.pushButton_System_Refresh->setEnabled(true);
}

// A timeout shows "Error!"; otherwise the temperature is shown in whole degrees Celsius.
void Pellow::on_pushButton_System_Temp_Get_clicked() {
  ui.lineEdit_System_Temp->setText(
      pellow::TemperatureText(lib.Call(&CounterApi::FreqCntGetTemperature_Blocking, instance)));
}

void Pellow::on_pushButton_System_Serial_Get_pressed() {
  const FreqCntGetSerialnoCfmType s = lib.Call(&CounterApi::FreqCntGetSerialno_Blocking, instance);
  // On a timeout only the primary field shows "Error!" and the secondary field keeps its old text.
  // Other error codes still show the confirm's numbers.
  if (s.ErrorCode == MERVO_ERR_TIMEOUT) {
    ui.lineEdit_System_Serial_Get_PrimSerNo->setText(QStringLiteral("Error!"));
    return;
  }
  ui.lineEdit_System_Serial_Get_PrimSerNo->setText(pellow::SerialPairText(s.PrimSerialNo));
  ui.lineEdit_System_Serial_Get_SecSerNo->setText(pellow::SerialPairText(s.SecSerialNo));
}

void Pellow::on_pushButton_System_Serial_Set_pressed() {
  // C-style bases: "16", "0x10" and "020" all give 16. Text that does not convert sends nothing.
  const std::optional<std::uint32_t> value = pellow::ParseSerialNo(ui.lineEdit_System_Serial_Set_SerialNo->text());
  if (!value) {
    ui.lineEdit_System_Serial_Get_PrimSerNo->setText(QStringLiteral("Syntax error!"));
    return;
  }
  // The checked Primary button sends 1; otherwise 0 is sent.
  const std::uint8_t primary = ui.radioButton_System_SerialNo_Primary->isChecked() ? 1 : 0;
  // Only an authentication failure is reported to the user; other error codes are not shown.
  if (lib.Call(&CounterApi::FreqCntSetSerialno_Blocking, instance, primary, *value).ErrorCode ==
      MERVO_ERR_AUTHENTICATION)
    ShowAuthenticationWarning(MERVO_ACCESS_MODE_MANUFACTURER);
}

void Pellow::on_pushButton_System_Default_Mode_clicked() {
  const int index = ui.comboBox_System_Default_Set->currentIndex();
  // Index 1 selects the user defaults and 2 the factory defaults; any other index sends nothing.
  if (index != 1 && index != 2) return;
  const std::uint8_t mode = index == 1 ? MERVO_NVS_DEFAULTMODE_USER : MERVO_NVS_DEFAULTMODE_FACTORY;
  if (lib.Call(&CounterApi::FreqCntSetNvsDefault_Blocking, instance, mode).ErrorCode == MERVO_ERR_AUTHENTICATION)
    ShowAuthenticationWarning(MERVO_ACCESS_MODE_MANUFACTURER);
}

void Pellow::on_pushButton_System_Fwu_Check_clicked() {
  std::uint16_t current = 0, available = 0;
  // A true result means newer firmware is available; its number is shown in hex, so 0x0110 reads
  // "V110".
  if (lib.Call(&CounterApi::FreqCntIntf_CheckFwu, instance, &current, &available))
    ui.lineEdit_System_Fwu_NewFirmware->setText(QString::asprintf("New firmware: V%x", unsigned(available)));
  else
    ui.lineEdit_System_Fwu_NewFirmware->setText(QStringLiteral("No newer firmware found"));
}

void Pellow::on_pushButton_System_Fwu_Update_clicked() {
  // Returns only when the update could not start; otherwise the library
  // ends the process.
  lib.Call(&CounterApi::FreqCntIntf_StartFwu, instance, args.empty() ? "" : args[0].c_str());
  ui.lineEdit_System_Fwu_NewFirmware->setText(QStringLiteral("No newer firmware found"));
}
