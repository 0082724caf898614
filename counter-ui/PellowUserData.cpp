// The UserData tab: 100 bytes shown as 10 rows of 10, read a row per call
// and written a byte per call.
// Threads: GUI thread.
#include "Pellow.h"
#include "PellowTexts.h"

void Pellow::UserDataTabEvent(int action) {
  if (action == TabInit) UserDataMode = 0;
}

// The table is emptied with its headers kept: they name the addresses.
// A row whose read failed stays empty, so a later Write skips it instead of
// writing back made-up zeros; so do the cells past the bytes the confirm holds.
void Pellow::ReadUserDataTable(bool erased) {
  QTableWidget* table = ui.tableWidget_UserData;
  table->clearContents();
  for (int r = 0; r < 10; ++r) {
    const FreqCntReadUserdataCfmType cfm =
        lib.Call(&CounterApi::FreqCntReadUserdata_Blocking, instance, static_cast<std::uint16_t>(r * 10), 10);
    if (cfm.ErrorCode != MERVO_ERR_NO_ERROR) continue;
    const int count = erased ? 10 : std::min<int>(cfm.ByteCount, 10);
    for (int c = 0; c < count; ++c) {
      auto* item = new QTableWidgetItem(erased ? pellow::UserDataErasedText(UserDataMode)
                                               : pellow::UserDataCellText(UserDataMode, cfm.Data[c]));
      item->setTextAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
      table->setItem(r, c, item);
    }
  }
}

void Pellow::on_pushButton_UserData_Read_pressed() { ReadUserDataTable(false); }
void Pellow::on_pushButton_UserData_Fill_pressed() { ReadUserDataTable(true); }
void Pellow::on_pushButton_UserData_Clear_pressed() { ui.tableWidget_UserData->clearContents(); }

void Pellow::on_radioButton_UserData_Mode_Dec_pressed() {
  UserDataMode = 1;
  on_pushButton_UserData_Read_pressed();
}
void Pellow::on_radioButton_UserData_Mode_Hex_pressed() {
  UserDataMode = 0;
  on_pushButton_UserData_Read_pressed();
}
void Pellow::on_radioButton_UserData_Mode_Ascii_pressed() {
  UserDataMode = 2;
  on_pushButton_UserData_Read_pressed();
}

void Pellow::on_pushButton_UserData_Write_pressed() {
  // Cells are read by the mode the user has checked now.
  const int mode = ui.radioButton_UserData_Mode_Dec->isChecked()     ? 1
                   : ui.radioButton_UserData_Mode_Ascii->isChecked() ? 2
                                                                     : 0;
  for (int r = 0; r < 10; ++r) {
    for (int c = 0; c < 10; ++c) {
      const QTableWidgetItem* item = ui.tableWidget_UserData->item(r, c);
      if (!item || item->text().isEmpty()) continue;
      const std::optional<std::uint8_t> byte = pellow::UserDataCellValue(mode, item->text());
      if (!byte) continue;
      FreqCntUserdataType data{};
      data.Data[0] = *byte;
      lib.Call(&CounterApi::FreqCntWriteUserdata_Blocking, instance, static_cast<std::uint16_t>(r * 10 + c), 1, data);
    }
  }
}
