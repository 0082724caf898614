// Threads: GUI thread only.
#include "PellowForm.h"

namespace Ui {

namespace {

// Creates a widget with the given parent, names it, and places it at a fixed position and size in
// the parent's coordinates. As a Qt child it is deleted along with its parent.
template <class W>
W* Make(QWidget* parent, const char* name, int x, int y, int w, int h) {
  W* widget = new W(parent);
  widget->setObjectName(QString::fromLatin1(name));
  widget->setGeometry(x, y, w, h);
  return widget;
}

// Builds the display-only fields: the user can select and copy the text but not edit it. The
// alignment is set per field.
QLineEdit* ReadOnlyEdit(QWidget* parent, const char* name, int x, int y, int w, int h, Qt::Alignment align) {
  QLineEdit* edit = Make<QLineEdit>(parent, name, x, y, w, h);
  edit->setReadOnly(true);
  edit->setAlignment(align);
  return edit;
}

// Every text uses the context "PellowClass", so translations must be filed under that context.
QString Tr(const char* text) { return QCoreApplication::translate("PellowClass", text); }

}  // namespace

// `#var` turns the member's name into the object name. connectSlotsByName at the end of setupUi
// matches handlers such as on_pushButton_StartStop_clicked by that name, so renaming a member also
// renames its object and needs the handler renamed with it.
#define MK(Type, var, parent, x, y, w, h) var = Make<Type>(parent, #var, x, y, w, h)
// Same naming rule as MK, for read-only edits.
#define RO(var, parent, x, y, w, h, align) var = ReadOnlyEdit(parent, #var, x, y, w, h, align)

// Builds every page in the order the tabs appear. All pages except Logs use fixed geometry.
// Afterwards it sets the texts, wires the control pairs and finally connects the handlers by name,
// which needs every object named first.
void PellowClass::setupUi(QMainWindow* PellowClass) {
  // Keeps any name the caller has already given the window.
  if (PellowClass->objectName().isEmpty()) PellowClass->setObjectName(QString::fromLatin1("PellowClass"));
  PellowClass->resize(667, 573);
  centralWidget = new QWidget(PellowClass);
  centralWidget->setObjectName(QString::fromLatin1("centralWidget"));
  // Fixed size with no layout, so the tabs do not grow with the window; only the Logs page follows
  // it.
  MK(QTabWidget, tabWidget, centralWidget, 9, 9, 651, 511);
  const Qt::Alignment right = Qt::AlignRight | Qt::AlignVCenter;
  const Qt::Alignment centre = Qt::AlignCenter;

  // Counter
  tab_2 = new QWidget();
  tab_2->setObjectName(QString::fromLatin1("tab_2"));
  MK(QGroupBox, groupBox_5, tab_2, 10, 8, 625, 292);
  MK(QGroupBox, groupBox, groupBox_5, 10, 22, 300, 58);
  MK(QComboBox, comboBox_Counter_Setup_ConMode, groupBox, 10, 24, 280, 26);
  MK(QGroupBox, groupBox_2, groupBox_5, 10, 88, 140, 86);
  MK(QRadioButton, radioButton_DcCoupling, groupBox_2, 12, 24, 120, 24);
  MK(QRadioButton, radioButton_AcCoupling, groupBox_2, 12, 52, 120, 24);
  // A check set here emits no pressed signal, so no handler sends it to the device. AC coupling,
  // high impedance and rising edge are only the starting display.
  radioButton_AcCoupling->setChecked(true);
  MK(QGroupBox, groupBox_13, groupBox_5, 160, 88, 150, 86);
  MK(QRadioButton, radioButton_HighImp, groupBox_13, 12, 24, 130, 24);
  radioButton_HighImp->setChecked(true);
  MK(QRadioButton, radioButton_LowImp, groupBox_13, 12, 52, 130, 24);
  radioButton_LowImp->setChecked(false);
  MK(QGroupBox, groupBox_4, groupBox_5, 320, 88, 295, 196);
  MK(QGroupBox, groupBox_18, groupBox_4, 10, 22, 115, 86);
  MK(QRadioButton, radioButton_FallingEdge, groupBox_18, 12, 24, 100, 24);
  MK(QRadioButton, radioButton_RisingEdge, groupBox_18, 12, 52, 100, 24);
  radioButton_RisingEdge->setChecked(true);
  MK(QGroupBox, groupBox_17, groupBox_4, 135, 22, 150, 166);
  MK(QSlider, verticalSlider_TriggerLvl, groupBox_17, 10, 24, 26, 134);
  verticalSlider_TriggerLvl->setOrientation(Qt::Vertical);
  // Same range as the spin box, so the two stay in step. Any level in this range fits the 16-bit
  // cast in the Set handler.
  verticalSlider_TriggerLvl->setRange(-3000, 3000);
  verticalSlider_TriggerLvl->setPageStep(250);
  verticalSlider_TriggerLvl->setValue(0);
  MK(QSpinBox, spinBox_TriggerLvl, groupBox_17, 44, 24, 96, 26);
  spinBox_TriggerLvl->setRange(-3000, 3000);
  // One arrow step of the spin box is 50 mV, while the slider's page step is 250 mV.
  spinBox_TriggerLvl->setSingleStep(50);
  spinBox_TriggerLvl->setValue(0);
  spinBox_TriggerLvl->setAlignment(right);
  MK(QCheckBox, checkBox_Counter_Auto, groupBox_17, 44, 60, 96, 24);
  checkBox_Counter_Auto->setChecked(false);
  MK(QPushButton, pushButton_TriggerLvl_Set, groupBox_4, 10, 118, 115, 30);
  MK(QGroupBox, groupBox_3, groupBox_5, 320, 22, 295, 58);
  MK(QComboBox, comboBox_GateTime, groupBox_3, 10, 24, 275, 26);
  MK(QGroupBox, groupBox_6, tab_2, 10, 308, 625, 168);
  MK(QLabel, label_4, groupBox_6, 12, 26, 200, 22);
  MK(QLineEdit, lineEdit_Frequency, groupBox_6, 12, 52, 600, 64);
  lineEdit_Frequency->setReadOnly(true);
  // The frequency is right-aligned in a large bold face. The field is read-only.
  lineEdit_Frequency->setAlignment(right);
  {
    QFont font(QString::fromLatin1("Rockwell Extra Bold"));
    font.setPointSize(25);
    font.setBold(true);
    lineEdit_Frequency->setFont(font);
  }
  MK(QPushButton, pushButton_StartStop, groupBox_6, 12, 126, 110, 30);
  // Checkable, so clicked carries the new state that the Start/Stop handler uses to choose between
  // starting and stopping.
  pushButton_StartStop->setCheckable(true);
  tabWidget->addTab(tab_2, QString());

  // General
  tab_4 = new QWidget();
  tab_4->setObjectName(QString::fromLatin1("tab_4"));
  MK(QGroupBox, groupBox_11, tab_4, 10, 8, 300, 136);
  MK(QCheckBox, checkBox_Status_Initdone, groupBox_11, 14, 26, 270, 24);
  MK(QCheckBox, checkBox_Status_SafeMode, groupBox_11, 14, 56, 270, 24);
  MK(QPushButton, pushButton_Status_Refresh, groupBox_11, 14, 92, 100, 30);
  MK(QGroupBox, groupBox_28, tab_4, 320, 8, 315, 210);
  MK(QRadioButton, radioButton_General_AccessMode_User, groupBox_28, 14, 26, 200, 24);
  radioButton_General_AccessMode_User->setChecked(true);
  MK(QRadioButton, radioButton_General_AccessMode_Admin, groupBox_28, 14, 54, 200, 24);
  MK(QRadioButton, radioButton_General_AccessMode_Manufacturer, groupBox_28, 14, 82, 200, 24);
  MK(QLabel, label_9, groupBox_28, 14, 122, 90, 24);
  MK(QLineEdit, lineEdit_General_AccessMode_Password, groupBox_28, 104, 120, 196, 28);
  // The password is limited to eight characters and is shown masked while typed.
  lineEdit_General_AccessMode_Password->setMaxLength(8);
  lineEdit_General_AccessMode_Password->setEchoMode(QLineEdit::Password);
  lineEdit_General_AccessMode_Password->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  MK(QPushButton, pushButton_General_AccessMode_Get, groupBox_28, 14, 164, 90, 30);
  MK(QPushButton, pushButton_General_AccessMode_Set, groupBox_28, 114, 164, 90, 30);
  tabWidget->addTab(tab_4, QString());

  // Info
  tab_8 = new QWidget();
  tab_8->setObjectName(QString::fromLatin1("tab_8"));
  MK(QGroupBox, groupBox_Info_Temp_2, tab_8, 10, 8, 440, 208);
  MK(QLabel, label_40, groupBox_Info_Temp_2, 14, 30, 160, 24);
  RO(lineEdit_Info_ManuInfo_ProdDate, groupBox_Info_Temp_2, 180, 28, 240, 28, right);
  MK(QLabel, label_42, groupBox_Info_Temp_2, 14, 64, 160, 24);
  RO(lineEdit_Info_ManuInfo_HwVersion, groupBox_Info_Temp_2, 180, 62, 240, 28, right);
  MK(QLabel, label_46, groupBox_Info_Temp_2, 14, 98, 160, 24);
  RO(lineEdit_Info_ManuInfo_TestVersion, groupBox_Info_Temp_2, 180, 96, 240, 28, right);
  MK(QLabel, label_47, groupBox_Info_Temp_2, 14, 132, 160, 24);
  RO(lineEdit_Info_ManuInfo_SysSerial, groupBox_Info_Temp_2, 180, 130, 240, 28, right);
  MK(QPushButton, pushButton_Info_ManuInfo_Get, groupBox_Info_Temp_2, 330, 166, 90, 30);
  tabWidget->addTab(tab_8, QString());

  // System
  tab_5 = new QWidget();
  tab_5->setObjectName(QString::fromLatin1("tab_5"));
  MK(QGroupBox, groupBox_14, tab_5, 10, 6, 400, 240);
  MK(QGroupBox, groupBox_30, groupBox_14, 10, 22, 380, 92);
  MK(QLabel, label_10, groupBox_30, 10, 26, 40, 24);
  RO(lineEdit_System_FwVersion_DLL, groupBox_30, 52, 24, 90, 28, centre);
  MK(QLabel, label, groupBox_30, 156, 26, 50, 24);
  RO(lineEdit_System_FwName, groupBox_30, 206, 24, 164, 28, centre);
  MK(QLabel, label_2, groupBox_30, 10, 58, 60, 24);
  RO(lineEdit_System_FwVersion, groupBox_30, 72, 56, 90, 28, centre);
  MK(QGroupBox, groupBox_29, groupBox_14, 10, 118, 380, 84);
  MK(QLabel, label_3, groupBox_29, 10, 24, 70, 24);
  RO(lineEdit_System_FirmwareInfo_Label, groupBox_29, 82, 22, 288, 26, centre);
  MK(QLabel, label_5, groupBox_29, 10, 52, 70, 24);
  RO(lineEdit_System_FirmwareInfo_LinkDate, groupBox_29, 82, 52, 160, 26, centre);
  label_3->setBuddy(lineEdit_System_FirmwareInfo_Label);
  label_5->setBuddy(lineEdit_System_FirmwareInfo_LinkDate);
  MK(QPushButton, pushButton_System_Refresh, groupBox_14, 10, 206, 100, 28);
  MK(QGroupBox, groupBox_System_Temp, tab_5, 420, 6, 215, 68);
  RO(lineEdit_System_Temp, groupBox_System_Temp, 10, 28, 110, 28, right);
  MK(QPushButton, pushButton_System_Temp_Get, groupBox_System_Temp, 130, 27, 75, 30);
  MK(QGroupBox, groupBox_16, tab_5, 420, 80, 215, 68);
  MK(QComboBox, comboBox_System_Default_Set, groupBox_16, 10, 28, 120, 28);
  MK(QPushButton, pushButton_System_Default_Mode, groupBox_16, 138, 27, 67, 30);
  MK(QGroupBox, groupBox_78, tab_5, 420, 154, 215, 120);
  MK(QLabel, label_29, groupBox_78, 10, 24, 195, 22);
  MK(QLineEdit, lineEdit_System_Fwu_NewFirmware, groupBox_78, 10, 46, 195, 28);
  MK(QPushButton, pushButton_System_Fwu_Check, groupBox_78, 10, 80, 92, 30);
  MK(QPushButton, pushButton_System_Fwu_Update, groupBox_78, 113, 80, 92, 30);
  MK(QGroupBox, groupBox_74, tab_5, 10, 252, 400, 224);
  MK(QGroupBox, groupBox_23, groupBox_74, 10, 22, 185, 194);
  MK(QGroupBox, groupBox_21, groupBox_23, 10, 22, 165, 66);
  MK(QRadioButton, radioButton_System_SerialNo_Primary, groupBox_21, 10, 8, 150, 24);
  radioButton_System_SerialNo_Primary->setChecked(true);
  MK(QRadioButton, radioButton_System_SerialNo_Secondary, groupBox_21, 10, 36, 150, 24);
  MK(QLabel, label_22, groupBox_23, 10, 94, 160, 22);
  MK(QLineEdit, lineEdit_System_Serial_Set_SerialNo, groupBox_23, 10, 116, 165, 28);
  // Ten characters at most. The input mask set in retranslateUi allows digits only.
  lineEdit_System_Serial_Set_SerialNo->setMaxLength(10);
  lineEdit_System_Serial_Set_SerialNo->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  MK(QPushButton, pushButton_System_Serial_Set, groupBox_23, 10, 154, 90, 30);
  MK(QGroupBox, groupBox_24, groupBox_74, 205, 22, 185, 194);
  MK(QLabel, label_39, groupBox_24, 10, 24, 160, 22);
  RO(lineEdit_System_Serial_Get_PrimSerNo, groupBox_24, 10, 46, 165, 28, centre);
  MK(QLabel, label_23, groupBox_24, 10, 82, 160, 22);
  RO(lineEdit_System_Serial_Get_SecSerNo, groupBox_24, 10, 104, 165, 28, centre);
  MK(QPushButton, pushButton_System_Serial_Get, groupBox_24, 10, 154, 90, 30);
  tabWidget->addTab(tab_5, QString());

  // UserData
  tab_6 = new QWidget();
  tab_6->setObjectName(QString::fromLatin1("tab_6"));
  MK(QGroupBox, groupBox_77, tab_6, 10, 8, 625, 400);
  MK(QTableWidget, tableWidget_UserData, groupBox_77, 10, 26, 505, 356);
  // A 10 by 10 grid, which gives 100 cells.
  tableWidget_UserData->setColumnCount(10);
  tableWidget_UserData->setRowCount(10);
  // Header items are created here because retranslateUi sets their text through
  // horizontalHeaderItem and verticalHeaderItem, which return null for a section that has no item.
  for (int i = 0; i < 10; ++i) {
    tableWidget_UserData->setHorizontalHeaderItem(i, new QTableWidgetItem());
    tableWidget_UserData->setVerticalHeaderItem(i, new QTableWidgetItem());
  }
  tableWidget_UserData->setAlternatingRowColors(true);
  // Cells cannot be selected. Keyboard and wheel focus still reach the table.
  tableWidget_UserData->setSelectionMode(QAbstractItemView::NoSelection);
  tableWidget_UserData->setWordWrap(false);
  tableWidget_UserData->setFocusPolicy(Qt::WheelFocus);
  // Tab and Ctrl+Tab leave the table as they leave any other control;
  // the arrow keys move between its cells.
  tableWidget_UserData->setTabKeyNavigation(false);
  tableWidget_UserData->horizontalHeader()->setDefaultSectionSize(46);
  tableWidget_UserData->verticalHeader()->setDefaultSectionSize(33);
  // Every cell the same size: the sections share the table's room (a
  // stretched last section alone would make the grid uneven).
  tableWidget_UserData->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  tableWidget_UserData->verticalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  MK(QGroupBox, groupBox_81, groupBox_77, 525, 26, 90, 112);
  MK(QRadioButton, radioButton_UserData_Mode_Dec, groupBox_81, 8, 24, 80, 24);
  MK(QRadioButton, radioButton_UserData_Mode_Hex, groupBox_81, 8, 52, 80, 24);
  radioButton_UserData_Mode_Hex->setChecked(true);
  MK(QRadioButton, radioButton_UserData_Mode_Ascii, groupBox_81, 8, 80, 80, 24);
  MK(QGroupBox, groupBox_83, groupBox_77, 525, 148, 90, 88);
  MK(QPushButton, pushButton_UserData_Fill, groupBox_83, 8, 10, 74, 30);
  MK(QPushButton, pushButton_UserData_Clear, groupBox_83, 8, 48, 74, 30);
  MK(QGroupBox, groupBox_82, groupBox_77, 525, 246, 90, 88);
  MK(QPushButton, pushButton_UserData_Write, groupBox_82, 8, 10, 74, 30);
  MK(QPushButton, pushButton_UserData_Read, groupBox_82, 8, 48, 74, 30);
  tabWidget->addTab(tab_6, QString());

  // Logs: the one tab laid out by layouts, so its panes follow the window.
  tab = new QWidget();
  tab->setObjectName(QString::fromLatin1("tab"));
  // A grid layout on the page makes the splitter fill the whole tab, so both panes resize with the
  // window.
  gridLayout = new QGridLayout(tab);
  gridLayout->setObjectName(QString::fromLatin1("gridLayout"));
  gridLayout->setContentsMargins(11, 11, 11, 11);
  gridLayout->setSpacing(6);
  splitter = new QSplitter(tab);
  splitter->setObjectName(QString::fromLatin1("splitter"));
  // The log pane sits above the errors pane, and the user can drag the border between them.
  splitter->setOrientation(Qt::Vertical);
  QFont courier(QString::fromLatin1("Courier New"));
  // If Courier New is missing, the style hint makes Qt fall back to another monospace font, so
  // columns in the logs stay aligned.
  courier.setStyleHint(QFont::Monospace);
  groupBox_8 = new QGroupBox(splitter);
  groupBox_8->setObjectName(QString::fromLatin1("groupBox_8"));
  verticalLayout_2 = new QVBoxLayout(groupBox_8);
  verticalLayout_2->setObjectName(QString::fromLatin1("verticalLayout_2"));
  verticalLayout_2->setContentsMargins(11, 11, 11, 11);
  verticalLayout_2->setSpacing(6);
  checkBox_Logs_Enable = new QCheckBox(groupBox_8);
  checkBox_Logs_Enable->setObjectName(QString::fromLatin1("checkBox_Logs_Enable"));
  checkBox_Logs_Enable->setChecked(false);
  verticalLayout_2->addWidget(checkBox_Logs_Enable);
  textEditLog = new QTextEdit(groupBox_8);
  textEditLog->setObjectName(QString::fromLatin1("textEditLog"));
  textEditLog->setReadOnly(true);
  textEditLog->setFont(courier);
  verticalLayout_2->addWidget(textEditLog);
  splitter->addWidget(groupBox_8);
  groupBox_9 = new QGroupBox(splitter);
  groupBox_9->setObjectName(QString::fromLatin1("groupBox_9"));
  verticalLayout_3 = new QVBoxLayout(groupBox_9);
  verticalLayout_3->setObjectName(QString::fromLatin1("verticalLayout_3"));
  verticalLayout_3->setContentsMargins(11, 11, 11, 11);
  verticalLayout_3->setSpacing(6);
  textEditErrors = new QTextEdit(groupBox_9);
  textEditErrors->setObjectName(QString::fromLatin1("textEditErrors"));
  textEditErrors->setReadOnly(true);
  textEditErrors->setFont(courier);
  verticalLayout_3->addWidget(textEditErrors);
  splitter->addWidget(groupBox_9);
  gridLayout->addWidget(splitter, 0, 0, 1, 1);
  tabWidget->addTab(tab, QString());

  // Settings
  tab_12 = new QWidget();
  tab_12->setObjectName(QString::fromLatin1("tab_12"));
  MK(QGroupBox, groupBox_57, tab_12, 10, 8, 625, 330);
  MK(QGroupBox, groupBox_58, groupBox_57, 10, 24, 320, 140);
  MK(QLabel, label_19, groupBox_58, 10, 28, 130, 24);
  MK(QLineEdit, lineEdit_Settings_Instances_New_Name_2, groupBox_58, 142, 26, 166, 28);
  MK(QLabel, label_20, groupBox_58, 10, 62, 130, 24);
  MK(QLineEdit, lineEdit_Settings_Instances_New_PortServerName_2, groupBox_58, 142, 60, 166, 28);
  MK(QLabel, label_38, groupBox_58, 10, 96, 130, 24);
  MK(QLineEdit, lineEdit_Settings_Instances_New_InstNo, groupBox_58, 142, 94, 166, 28);
  for (QLineEdit* e : {lineEdit_Settings_Instances_New_Name_2, lineEdit_Settings_Instances_New_PortServerName_2,
                       lineEdit_Settings_Instances_New_InstNo})
    e->setAlignment(right);
  // A wrapping, top-aligned label for the multi-line command-line help set in retranslateUi.
  MK(QLabel, label_25, groupBox_57, 10, 176, 605, 140);
  label_25->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label_25->setWordWrap(true);
  tabWidget->addTab(tab_12, QString());

  // Calibration
  tab_3 = new QWidget();
  tab_3->setObjectName(QString::fromLatin1("tab_3"));
  MK(QGroupBox, groupBox_10, tab_3, 10, 8, 320, 76);
  MK(QPushButton, pushButton_Cal_Start, groupBox_10, 10, 30, 90, 30);
  RO(lineEdit_Cal_Value, groupBox_10, 110, 31, 198, 28, right);
  MK(QGroupBox, groupBox_12, tab_3, 10, 92, 625, 76);
  MK(QCheckBox, checkBox_Cal_RefClk_Enable, groupBox_12, 10, 32, 90, 24);
  checkBox_Cal_RefClk_Enable->setChecked(false);
  MK(QSpinBox, spinBox_Cal_RefClk, groupBox_12, 104, 30, 90, 28);
  // 0 to 4095 on both the spin box and the slider, which fits the 16-bit cast in the spin box
  // handler. Both start at 2000 until the tab reads the device.
  spinBox_Cal_RefClk->setRange(0, 4095);
  spinBox_Cal_RefClk->setValue(2000);
  spinBox_Cal_RefClk->setAlignment(right);
  // The spin box and slider stay disabled until the Enable check box turns them on.
  spinBox_Cal_RefClk->setEnabled(false);
  MK(QSlider, horizontalSlider_Cal_RefClk, groupBox_12, 206, 34, 405, 22);
  horizontalSlider_Cal_RefClk->setOrientation(Qt::Horizontal);
  horizontalSlider_Cal_RefClk->setRange(0, 4095);
  horizontalSlider_Cal_RefClk->setValue(2000);
  horizontalSlider_Cal_RefClk->setEnabled(false);
  tabWidget->addTab(tab_3, QString());

  // Test
  tab_7 = new QWidget();
  tab_7->setObjectName(QString::fromLatin1("tab_7"));
  MK(QGroupBox, groupBox_120, tab_7, 10, 6, 300, 294);
  // Disabling the group disables every control inside it, including its Run button.
  groupBox_120->setEnabled(false);
  MK(QGroupBox, groupBox_121, groupBox_120, 10, 22, 140, 128);
  MK(QCheckBox, checkBox_ConTest_Tests_TestFunc_2, groupBox_121, 8, 22, 128, 24);
  MK(QCheckBox, checkBox_ConTest_Tests_GetStatus_2, groupBox_121, 8, 48, 128, 24);
  MK(QCheckBox, checkBox_ConTest_Tests_Relays_2, groupBox_121, 8, 74, 128, 24);
  MK(QCheckBox, checkBox_ConTest_Tests_IoPorts_2, groupBox_121, 8, 100, 128, 24);
  MK(QGroupBox, groupBox_122, groupBox_120, 158, 22, 132, 62);
  MK(QSpinBox, spinBox_ConTest_Looptime_2, groupBox_122, 8, 26, 116, 28);
  // The loop time runs from 500 to 10000 ms in steps of 500.
  spinBox_ConTest_Looptime_2->setRange(500, 10000);
  spinBox_ConTest_Looptime_2->setSingleStep(500);
  MK(QGroupBox, groupBox_123, groupBox_120, 158, 88, 132, 62);
  MK(QSpinBox, spinBox_ConTest_LoopCount_2, groupBox_123, 8, 26, 116, 28);
  spinBox_ConTest_LoopCount_2->setRange(0, 10000);
  MK(QGroupBox, groupBox_124, groupBox_120, 10, 154, 280, 100);
  MK(QLabel, label_56, groupBox_124, 8, 24, 90, 22);
  MK(QLineEdit, lineEdit_ConTest_Results_Loops_2, groupBox_124, 100, 22, 170, 22);
  MK(QLabel, label_57, groupBox_124, 8, 48, 90, 22);
  MK(QLineEdit, lineEdit_ConTest_Results_OkCount_2, groupBox_124, 100, 46, 170, 22);
  MK(QLabel, label_58, groupBox_124, 8, 72, 90, 22);
  MK(QLineEdit, lineEdit_ConTest_Results_ErrorCount_2, groupBox_124, 100, 70, 170, 22);
  for (QLineEdit* e : {lineEdit_ConTest_Results_Loops_2, lineEdit_ConTest_Results_OkCount_2,
                       lineEdit_ConTest_Results_ErrorCount_2})
    e->setReadOnly(true);
  MK(QPushButton, pushButton_Tests_Run_2, groupBox_120, 10, 258, 90, 30);
  MK(QGroupBox, groupBox_125, tab_7, 320, 6, 315, 470);
  MK(QGroupBox, groupBox_126, groupBox_125, 10, 22, 295, 56);
  MK(QCheckBox, checkBox_Test_ApiTests_Main, groupBox_126, 8, 24, 68, 24);
  MK(QCheckBox, checkBox_Test_ApiTests_Dbg, groupBox_126, 76, 24, 64, 24);
  MK(QCheckBox, checkBox_Test_ApiTests_System, groupBox_126, 140, 24, 80, 24);
  MK(QCheckBox, checkBox_Test_ApiTests_Admin, groupBox_126, 220, 24, 72, 24);
  MK(QTextEdit, textEdit_Test_Api_Results, groupBox_125, 10, 86, 295, 336);
  textEdit_Test_Api_Results->setReadOnly(true);
  // One result per line: a wrapped line would leave its status word alone.
  textEdit_Test_Api_Results->setLineWrapMode(QTextEdit::NoWrap);
  // The API test's Run button, which the test run disables until its last result line is in.
  MK(QPushButton, pushButton_Test_ApiTest_Run, groupBox_125, 10, 430, 90, 30);
  MK(QGroupBox, groupBox_127, tab_7, 10, 306, 300, 170);
  MK(QLabel, label_6, groupBox_127, 10, 28, 44, 24);
  MK(QComboBox, comboBox_Test_DbgInfo_Type, groupBox_127, 56, 26, 64, 28);
  MK(QPushButton, pushButton_Test_DbgInfo_Update, groupBox_127, 130, 25, 90, 30);
  MK(QLineEdit, lineEdit_Test_DbgInfo0, groupBox_127, 10, 62, 280, 24);
  MK(QLineEdit, lineEdit_Test_DbgInfo1, groupBox_127, 10, 88, 280, 24);
  MK(QLineEdit, lineEdit_Test_DbgInfo2, groupBox_127, 10, 114, 280, 24);
  MK(QLineEdit, lineEdit_Test_DbgInfo3, groupBox_127, 10, 140, 280, 24);
  // The order of the addTab calls fixes the tab indices: Counter 0, General 1, Info 2, System 3,
  // UserData 4, Logs 5, Settings 6, Calibration 7, Test 8. LockOtherTabs names tabs by these
  // numbers, so moving a page here changes which tabs a test run disables.
  tabWidget->addTab(tab_7, QString());

  // The main window takes the central widget, and with it every page, as a child.
  PellowClass->setCentralWidget(centralWidget);
  menuBar = new QMenuBar(PellowClass);
  menuBar->setObjectName(QString::fromLatin1("menuBar"));
  // As wide as the window's starting width of 667.
  menuBar->setGeometry(QRect(0, 0, 667, 21));
  PellowClass->setMenuBar(menuBar);
  mainToolBar = new QToolBar(PellowClass);
  mainToolBar->setObjectName(QString::fromLatin1("mainToolBar"));
  PellowClass->addToolBar(Qt::TopToolBarArea, mainToolBar);
  statusBar = new QStatusBar(PellowClass);
  statusBar->setObjectName(QString::fromLatin1("statusBar"));
  PellowClass->setStatusBar(statusBar);

  // All texts are set before the connections are made and before the handlers are connected by
  // name.
  retranslateUi(PellowClass);
  // A drag of the handle copies each new position into the spin box.
  QObject::connect(verticalSlider_TriggerLvl, &QSlider::sliderMoved, spinBox_TriggerLvl, &QSpinBox::setValue);
  // A user moves the slider by keys, the wheel or a click beside the handle
  // as well as by a drag: each of these moves the spin box too. A level set
  // by program is no user action and leaves the spin box alone.
  QObject::connect(verticalSlider_TriggerLvl, &QAbstractSlider::actionTriggered, spinBox_TriggerLvl,
                   [slider = verticalSlider_TriggerLvl, spin = spinBox_TriggerLvl](int) {
                     // When actionTriggered fires, the slider's position already reflects the
                     // action but its value does not yet, so the position is read instead. For
                     // example, a page-up from 0 puts 250 in the spin box.
                     spin->setValue(slider->sliderPosition());
                   });
  // The spin box moves the slider by setValue. That emits neither sliderMoved nor actionTriggered,
  // so the value does not bounce back.
  QObject::connect(spinBox_TriggerLvl, &QSpinBox::valueChanged, verticalSlider_TriggerLvl, &QSlider::setValue);
  // These two connections form a loop, but it ends because setValue with the value already held
  // emits nothing. Moving the slider to 3000 sets the spin box to 3000, whose signal sets the
  // slider to 3000 again with no change and no further signal.
  QObject::connect(horizontalSlider_Cal_RefClk, &QSlider::valueChanged, spinBox_Cal_RefClk, &QSpinBox::setValue);
  QObject::connect(spinBox_Cal_RefClk, &QSpinBox::valueChanged, horizontalSlider_Cal_RefClk, &QSlider::setValue);
  // Checking Auto disables both manual level controls, and unchecking enables them again.
  QObject::connect(checkBox_Counter_Auto, &QCheckBox::toggled, spinBox_TriggerLvl, &QWidget::setDisabled);
  QObject::connect(checkBox_Counter_Auto, &QCheckBox::toggled, verticalSlider_TriggerLvl, &QWidget::setDisabled);
  // The window opens on the Counter tab.
  tabWidget->setCurrentIndex(0);
  // Runs last so that every object exists and is named before the on_<name>_<signal> handlers are
  // matched.
  QMetaObject::connectSlotsByName(PellowClass);
}

#undef MK
#undef RO

// Sets every visible text. It dereferences each member, so it can only run after setupUi has built
// them all; setupUi calls it for that reason.
void PellowClass::retranslateUi(QMainWindow* PellowClass) {
  PellowClass->setWindowTitle(Tr("Pellow"));
  groupBox_5->setTitle(Tr("Setup"));
  groupBox->setTitle(Tr("Connection Mode"));
  groupBox_2->setTitle(Tr("Coupling"));
  radioButton_DcCoupling->setText(Tr("DC"));
  radioButton_AcCoupling->setText(Tr("AC"));
  groupBox_13->setTitle(Tr("Impedance"));
  radioButton_HighImp->setText(Tr("High"));
  radioButton_LowImp->setText(Tr("50 Ohms"));
  groupBox_4->setTitle(Tr("Trigger"));
  groupBox_18->setTitle(Tr("Edge"));
  radioButton_FallingEdge->setText(Tr("Falling"));
  radioButton_RisingEdge->setText(Tr("Rising"));
  groupBox_17->setTitle(Tr("Level (mV)"));
  checkBox_Counter_Auto->setText(Tr("Auto"));
  pushButton_TriggerLvl_Set->setText(Tr("Set"));
  groupBox_3->setTitle(Tr("Gate time"));
  groupBox_6->setTitle(Tr("Operation"));
  label_4->setText(Tr("Frequency:"));
  lineEdit_Frequency->setText(QString());
  pushButton_StartStop->setText(Tr("Start"));
  // The tab is looked up with indexOf, so its text follows the page even if its position changes.
  tabWidget->setTabText(tabWidget->indexOf(tab_2), Tr("Counter"));

  groupBox_11->setTitle(Tr("Status"));
  checkBox_Status_Initdone->setText(Tr("InitDone"));
  checkBox_Status_SafeMode->setText(Tr("SafeMode"));
  pushButton_Status_Refresh->setText(Tr("Refresh"));
  groupBox_28->setTitle(Tr("Access Mode"));
  radioButton_General_AccessMode_User->setText(Tr("User"));
  radioButton_General_AccessMode_Admin->setText(Tr("Admin"));
  radioButton_General_AccessMode_Manufacturer->setText(Tr("Manufacturer"));
  label_9->setText(Tr("Password:"));
  pushButton_General_AccessMode_Get->setText(Tr("Get"));
  pushButton_General_AccessMode_Set->setText(Tr("Set"));
  tabWidget->setTabText(tabWidget->indexOf(tab_4), Tr("General"));

  groupBox_Info_Temp_2->setTitle(Tr("Manufacturer Info"));
  label_40->setText(Tr("Production date"));
  pushButton_Info_ManuInfo_Get->setText(Tr("Get"));
  label_42->setText(Tr("Hw version"));
  label_46->setText(Tr("Test version"));
  label_47->setText(Tr("Mainboard serialno"));
  tabWidget->setTabText(tabWidget->indexOf(tab_8), Tr("Info"));

  groupBox_14->setTitle(Tr("Firmware"));
  groupBox_30->setTitle(Tr("Version"));
  label_10->setText(Tr("DLL:"));
  label->setText(Tr("Name"));
  label_2->setText(Tr("Number"));
  groupBox_29->setTitle(Tr("Info"));
  label_3->setText(Tr("Label:"));
  lineEdit_System_FirmwareInfo_Label->setText(Tr("--"));
  label_5->setText(Tr("Linkdate:"));
  lineEdit_System_FirmwareInfo_LinkDate->setText(Tr("--"));
  pushButton_System_Refresh->setText(Tr("Refresh"));
  groupBox_System_Temp->setTitle(Tr("Temperature"));
  pushButton_System_Temp_Get->setText(Tr("Get"));
  groupBox_74->setTitle(Tr("Serial number"));
  groupBox_23->setTitle(Tr("Set"));
  groupBox_21->setTitle(QString());
  radioButton_System_SerialNo_Primary->setText(Tr("Primary"));
  radioButton_System_SerialNo_Secondary->setText(Tr("Secondary"));
  label_22->setText(Tr("SerialNo"));
  // Ten required digits, with blanks shown as spaces. Together with the maximum length of 10 this
  // keeps the field to a decimal number.
  lineEdit_System_Serial_Set_SerialNo->setInputMask(Tr("9999999999; "));
  // Starts the serial number field at 0.
  lineEdit_System_Serial_Set_SerialNo->setText(Tr("0"));
  pushButton_System_Serial_Set->setText(Tr("Set"));
  groupBox_24->setTitle(Tr("Get"));
  label_39->setText(Tr("Primary"));
  lineEdit_System_Serial_Get_PrimSerNo->setInputMask(QString());
  lineEdit_System_Serial_Get_PrimSerNo->setText(QString());
  label_23->setText(Tr("Secondary"));
  lineEdit_System_Serial_Get_SecSerNo->setInputMask(QString());
  lineEdit_System_Serial_Get_SecSerNo->setText(QString());
  pushButton_System_Serial_Get->setText(Tr("Get"));
  groupBox_16->setTitle(Tr("NVS default"));
  // Cleared first so that a repeated call does not add the three items twice.
  comboBox_System_Default_Set->clear();
  // Index 0 holds the "Select mode" prompt, so the real choices start at index 1.
  comboBox_System_Default_Set->insertItems(0, {Tr("Select mode"), Tr("User"), Tr("Factory")});
  pushButton_System_Default_Mode->setText(Tr("Set"));
  groupBox_78->setTitle(Tr("Firmware update"));
  label_29->setText(Tr("New firmware:"));
  pushButton_System_Fwu_Check->setToolTip(Tr("Check if a newer firmware exists"));
  pushButton_System_Fwu_Check->setText(Tr("Check"));
  pushButton_System_Fwu_Update->setToolTip(Tr("Update to a newer firmware"));
  pushButton_System_Fwu_Update->setText(Tr("Update"));
  tabWidget->setTabText(tabWidget->indexOf(tab_5), Tr("System"));

  groupBox_77->setTitle(Tr("GroupBox"));
  for (int i = 0; i < 10; ++i) {
    // Columns are labelled 00 to 09 and rows 00 to 90 in tens, so a cell's row and column labels
    // add up to its number. Row 30 and column 04 mark cell 34.
    tableWidget_UserData->horizontalHeaderItem(i)->setText(Tr(QString::asprintf("%02d", i).toLatin1().constData()));
    tableWidget_UserData->verticalHeaderItem(i)->setText(Tr(QString::asprintf("%02d", i * 10).toLatin1().constData()));
  }
  groupBox_83->setTitle(QString());
  pushButton_UserData_Fill->setText(Tr("Fill"));
  pushButton_UserData_Clear->setText(Tr("Clear"));
  groupBox_81->setTitle(Tr("Mode"));
  radioButton_UserData_Mode_Dec->setText(Tr("Decimal"));
  radioButton_UserData_Mode_Hex->setText(Tr("Hex"));
  radioButton_UserData_Mode_Ascii->setText(Tr("ASCII"));
  groupBox_82->setTitle(QString());
  pushButton_UserData_Write->setText(Tr("Write"));
  pushButton_UserData_Read->setText(Tr("Read"));
  tabWidget->setTabText(tabWidget->indexOf(tab_6), Tr("UserData"));

  groupBox_8->setTitle(Tr("Logs"));
  checkBox_Logs_Enable->setText(Tr("Enable"));
  groupBox_9->setTitle(Tr("Errors"));
  tabWidget->setTabText(tabWidget->indexOf(tab), Tr("Logs"));

  groupBox_57->setTitle(Tr("Instance"));
  groupBox_58->setTitle(Tr("Info"));
  label_19->setText(Tr("Inst. name"));
  label_20->setText(Tr("PortServer name"));
  label_38->setText(Tr("Inst. number"));
  // The help lists the command-line options in a label that wraps within its fixed box.
  label_25->setText(
      Tr("The instance can be configured from the commandline.\n\nCommand line options:\n  /psn=portservername\n"
         "  /in=instancename (optional)\n  /com=comportnumber (optional)"));
  tabWidget->setTabText(tabWidget->indexOf(tab_12), Tr("Settings"));

  groupBox_10->setTitle(Tr("System Clock"));
  pushButton_Cal_Start->setText(Tr("Start"));
  groupBox_12->setTitle(Tr("Reference Clock"));
  checkBox_Cal_RefClk_Enable->setText(Tr("Enable"));
  tabWidget->setTabText(tabWidget->indexOf(tab_3), Tr("Calibration"));

  groupBox_120->setTitle(Tr("Continous test"));
  groupBox_121->setTitle(Tr("Tests"));
  checkBox_ConTest_Tests_TestFunc_2->setToolTip(Tr("Call the MervoIntf_DbgTestFuncCall32 test function"));
  checkBox_ConTest_Tests_TestFunc_2->setText(Tr("Test func"));
  checkBox_ConTest_Tests_GetStatus_2->setToolTip(Tr("Call the MervoGetStatus function"));
  checkBox_ConTest_Tests_GetStatus_2->setText(Tr("Get status"));
  checkBox_ConTest_Tests_Relays_2->setToolTip(Tr("Set all relays incrementally"));
  checkBox_ConTest_Tests_Relays_2->setText(Tr("Measure"));
  checkBox_ConTest_Tests_IoPorts_2->setToolTip(Tr("Set all SOURCE outputs incrementally"));
  checkBox_ConTest_Tests_IoPorts_2->setText(Tr("GetInfo"));
  groupBox_122->setTitle(Tr("Loop time (ms)"));
  groupBox_123->setTitle(Tr("Loop count"));
  groupBox_124->setTitle(Tr("Results"));
  label_56->setText(Tr("Loops"));
  label_57->setText(Tr("OK count"));
  label_58->setText(Tr("Error count"));
  pushButton_Tests_Run_2->setText(Tr("Run"));
  groupBox_125->setTitle(Tr("API test"));
  groupBox_126->setTitle(Tr("Tests"));
  checkBox_Test_ApiTests_Main->setText(Tr("Main"));
  checkBox_Test_ApiTests_Dbg->setText(Tr("Dbg"));
  checkBox_Test_ApiTests_System->setText(Tr("System"));
  checkBox_Test_ApiTests_Admin->setText(Tr("Admin"));
  pushButton_Test_ApiTest_Run->setText(Tr("Run"));
  groupBox_127->setTitle(Tr("Debug Info"));
  pushButton_Test_DbgInfo_Update->setText(Tr("Update"));
  label_6->setText(Tr("Type:"));
  // Sets the Test tab's text through indexOf, like every other tab.
  tabWidget->setTabText(tabWidget->indexOf(tab_7), Tr("Test"));
}

}  // namespace Ui
