// The Test tab's API self-test. The blocking calls run on a worker thread,
// so the window stays responsive; every line is appended on the GUI thread,
// and the Run button stays disabled until the run's last line is in. The
// worker holds the library's lock through each call's wait, so for the
// run's length nothing on the GUI thread may ask the library: the tabs
// whose entry or controls ask it and the Debug Info button are disabled
// until the run's end. Logs and Settings ask the library nothing and stay
// usable.
// Threads: GUI thread; the worker only posts to it.
#include <QMetaObject>

#include "ApiSelfTest.h"
#include "Pellow.h"

void Pellow::on_pushButton_Test_ApiTest_Run_pressed() {
  if (apiTestThread.joinable()) return;  // a run is under way
  ui.pushButton_Test_ApiTest_Run->setEnabled(false);
  LockOtherTabs(true);
  ui.textEdit_Test_Api_Results->clear();
  ui.textEdit_Test_Api_Results->append(QStringLiteral("Starting API test.....\n"));
  const pellow::ApiTestGroups groups{ui.checkBox_Test_ApiTests_Main->isChecked(),
                                     ui.checkBox_Test_ApiTests_Dbg->isChecked(),
                                     ui.checkBox_Test_ApiTests_System->isChecked(),
                                     ui.checkBox_Test_ApiTests_Admin->isChecked()};
  apiTestStop = false;
  apiTestThread = std::thread([this, groups] {
    const auto append = [this](const QString& line) {
      QMetaObject::invokeMethod(
          this, [this, line] { ui.textEdit_Test_Api_Results->append(line); }, Qt::QueuedConnection);
    };
    const pellow::ApiTestCounts counts = pellow::RunApiTests(api, instance, groups, append, apiTestStop);
    QMetaObject::invokeMethod(
        this, [this, counts] { FinishApiTest(counts.Failed, counts.Ok); }, Qt::QueuedConnection);
  });
}

void Pellow::FinishApiTest(int failed, int ok) {
  if (apiTestThread.joinable()) apiTestThread.join();
  ui.textEdit_Test_Api_Results->append(QStringLiteral("\nAPI tests done.\n"));
  ui.textEdit_Test_Api_Results->append(QString::asprintf("Tests failed: %d", failed));
  ui.textEdit_Test_Api_Results->append(QString::asprintf("Tests ok: %d", ok));
  ui.pushButton_Test_ApiTest_Run->setEnabled(true);
  LockOtherTabs(false);
}

// Per tab: the tab widget as a whole stays as the connection state sets it,
// so a run that ends while the connection is down leaves the tabs disabled
// all the same.
void Pellow::LockOtherTabs(bool locked) {
  for (int tab : {0, 1, 2, 3, 4, 7}) ui.tabWidget->setTabEnabled(tab, !locked);  // not Logs, Settings, Test
  ui.pushButton_Test_DbgInfo_Update->setEnabled(!locked);
}

// At the window's end: the calls not yet made are skipped, the one under
// way ends within the instance's waiting time.
void Pellow::StopApiTest() {
  apiTestStop = true;
  if (apiTestThread.joinable()) apiTestThread.join();
}
