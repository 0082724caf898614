// Threads: see CallbackHandOver.h.
#include "CallbackHandOver.h"

#include <QCoreApplication>

#include "PellowTexts.h"

// Leaked on purpose so the static destructors never free it.
CallbackHandOver& CallbackHandOver::Instance() {
  // Never destroyed: library threads may still call in while the process ends.
  static auto* handOver = new CallbackHandOver;
  return *handOver;
}

// Until Detach, the Queue methods post an event to this object for every item they queue.
void CallbackHandOver::Attach(QObject* window) {
  std::lock_guard<std::mutex> g(attachLock_);
  window_ = window;
}

// attachLock_ is taken before the queue locks. A Queue call holds it from its window check through
// postEvent, so no Queue call is half done while the queues are cleared. noServerReason_ is kept.
void CallbackHandOver::Detach() {
  std::lock_guard<std::mutex> g(attachLock_);
  window_ = nullptr;
  {
    std::lock_guard<std::mutex> m(mailLock_);
    mails_.clear();
  }
  {
    std::lock_guard<std::mutex> l(logLock_);
    logs_.clear();
    logsDropped_ = 0;
  }
  std::lock_guard<std::mutex> e(errorLock_);
  errors_.clear();
}

void CallbackHandOver::QueueMail(const CPtr<CFreqCntMail>& mail) {
  std::lock_guard<std::mutex> g(attachLock_);
  // With no window attached the item is dropped, not kept for a later Attach.
  if (!window_) return;
  {
    std::lock_guard<std::mutex> m(mailLock_);
    mails_.push_back(mail);
  }
  // Qt takes ownership of the posted event. One event is posted per mail.
  QCoreApplication::postEvent(window_, new QEvent(EventMailReceived));
}

void CallbackHandOver::QueueLog(const QString& text) {
  std::lock_guard<std::mutex> g(attachLock_);
  if (!window_) return;
  {
    std::lock_guard<std::mutex> l(logLock_);
    logs_.push_back(text);
    // Past kLogQueueLimit, each new line pushes out the oldest and bumps logsDropped_. An event is
    // still posted for every line, so events can outnumber the queued lines.
    if (logs_.size() > kLogQueueLimit) {
      logs_.pop_front();
      ++logsDropped_;
    }
  }
  QCoreApplication::postEvent(window_, new QEvent(EventLogReceived));
}

void CallbackHandOver::QueueError(std::uint8_t errNo, const char* file, std::uint32_t line, const char* text) {
  QueueErrorReport(pellow::ErrorReportText(errNo, file, line, text));
}

void CallbackHandOver::QueueErrorReport(const QString& report) {
  std::lock_guard<std::mutex> g(attachLock_);
  if (!window_) return;
  {
    std::lock_guard<std::mutex> e(errorLock_);
    errors_.push_back(report);
  }
  QCoreApplication::postEvent(window_, new QEvent(EventErrorReceived));
}

// The Take methods lock only their own queue, not attachLock_, so the GUI thread can drain while
// library threads keep queueing.
std::optional<CPtr<CFreqCntMail>> CallbackHandOver::TakeMail() {
  std::lock_guard<std::mutex> m(mailLock_);
  if (mails_.empty()) return std::nullopt;
  CPtr<CFreqCntMail> mail = std::move(mails_.front());
  mails_.pop_front();
  return mail;
}

// Drains every queued line at once and hands back the drop count, then resets it to zero.
QStringList CallbackHandOver::TakeLogs(std::size_t& dropped) {
  std::lock_guard<std::mutex> l(logLock_);
  QStringList texts(logs_.begin(), logs_.end());
  logs_.clear();
  dropped = std::exchange(logsDropped_, 0);
  return texts;
}

std::optional<QString> CallbackHandOver::TakeError() {
  std::lock_guard<std::mutex> e(errorLock_);
  if (errors_.empty()) return std::nullopt;
  QString report = std::move(errors_.front());
  errors_.pop_front();
  return report;
}

// One-shot: after one call returns the reason, later calls return nullopt until
// DefaultErrorHandler records another.
std::optional<QString> CallbackHandOver::TakeNoPortServerReason() {
  std::lock_guard<std::mutex> g(noServerLock_);
  return std::exchange(noServerReason_, std::nullopt);
}

// Each count is read under its own lock, so the three are not one consistent snapshot.
void CallbackHandOver::PendingCounts(std::size_t& mails, std::size_t& logs, std::size_t& errors) {
  {
    std::lock_guard<std::mutex> m(mailLock_);
    mails = mails_.size();
  }
  {
    std::lock_guard<std::mutex> l(logLock_);
    logs = logs_.size();
  }
  std::lock_guard<std::mutex> e(errorLock_);
  errors = errors_.size();
}

void CallbackHandOver::MailHandler(std::uint8_t instNo, const FreqCntMailType* mail, std::uint16_t length) {
  // A copy of exactly the mail's length: readers check the length before
  // reading a field, so a short mail is never read past its end.
  CPtr<CFreqCntMail> copy(new CFreqCntMail(reinterpret_cast<const std::uint8_t*>(mail), length, length, 1));
  // The copy carries the instance number that the library passed with the mail.
  copy->SetInstNo(instNo);
  Instance().QueueMail(copy);
}

// A null text is queued as an empty line; the other arguments are ignored.
void CallbackHandOver::LogHandler(std::uint8_t, std::uint8_t, const char* text, std::uint32_t) {
  Instance().QueueLog(QString::fromLatin1(text ? text : ""));
}

void CallbackHandOver::ErrorHandler(std::uint8_t, std::uint8_t errNo, const char*, const char*, const char* file,
                                    std::uint32_t line, const char* text) {
  Instance().QueueError(errNo, file, line, text);
}

void CallbackHandOver::DefaultErrorHandler(std::uint8_t errNo, const char* function, const char* file,
                                           std::uint32_t line, const char* text) {
  // The reason is recorded even when no window is attached, and only the first one is kept until
  // taken. Every report still goes to the error queue.
  if (pellow::ReportMeansNoPortServer(errNo, function, text)) {
    std::lock_guard<std::mutex> g(Instance().noServerLock_);
    if (!Instance().noServerReason_) Instance().noServerReason_ = QString::fromLatin1(text ? text : "");
  }
  Instance().QueueErrorReport(pellow::DefaultErrorReportText(errNo, function, file, line, text));
}
