// The counter library's callbacks and their hand-over to the GUI thread.
// The library calls the handlers on its own threads; they never touch a
// widget: each copies what it got into one of three queues (each under its
// own mutex) and posts a custom event to the attached window, which drains
// the queues on the GUI thread. The hand-over is process-wide and outlives
// the window: Detach cuts it off before the window goes, so a callback that
// arrives during or after the window's destruction touches nothing of it.
// Threads: the Queue* calls and the handlers from any thread; Attach,
// Detach and the Take* calls on the GUI thread.
#pragma once

#include <QEvent>
#include <QObject>
#include <QString>
#include <QStringList>
#include <deque>
#include <mutex>
#include <optional>

#include "Mail.h"
#include "Tachyra.h"

class CallbackHandOver {
 public:
  static constexpr QEvent::Type EventMailReceived = QEvent::Type(1001);
  static constexpr QEvent::Type EventErrorReceived = QEvent::Type(1002);
  static constexpr QEvent::Type EventLogReceived = QEvent::Type(1003);
  // Log texts kept while logging is switched off; beyond it the oldest go.
  static constexpr std::size_t kLogQueueLimit = 5000;

  static CallbackHandOver& Instance();

  void Attach(QObject* window);
  // After it returns no handler reaches the window; queued entries go.
  void Detach();

  void QueueMail(const CPtr<CFreqCntMail>& mail);
  void QueueLog(const QString& text);
  void QueueError(std::uint8_t errNo, const char* file, std::uint32_t line, const char* text);
  // A report already in its words.
  void QueueErrorReport(const QString& report);

  // One mail per call, oldest first.
  std::optional<CPtr<CFreqCntMail>> TakeMail();
  // Every queued text; `dropped` gets how many older texts the limit removed.
  QStringList TakeLogs(std::size_t& dropped);
  std::optional<QString> TakeError();
  // The library's reason when a default-handler report said that no port
  // server could be reached (the first such report since the last take).
  std::optional<QString> TakeNoPortServerReason();
  // Entries per queue (mails, logs, errors), for re-posting after start-up.
  void PendingCounts(std::size_t& mails, std::size_t& logs, std::size_t& errors);

  // The library's callbacks.
  static void MailHandler(std::uint8_t instNo, const FreqCntMailType* mail, std::uint16_t length);
  static void LogHandler(std::uint8_t instNo, std::uint8_t level, const char* text, std::uint32_t color);
  static void ErrorHandler(std::uint8_t instNo, std::uint8_t errNo, const char* instName, const char* function,
                           const char* file, std::uint32_t line, const char* text);
  // Reports that belong to no instance (installed before the first Init, so
  // a report there never ends the program). They reach the error pane in
  // the words the library's box would have shown; one that comes before the
  // pane exists waits in the queue for it.
  static void DefaultErrorHandler(std::uint8_t errNo, const char* function, const char* file, std::uint32_t line,
                                  const char* text);

 private:
  // Holds the attachment while an entry is queued and its event posted:
  // Detach waits for a handler that is under way. Taken before a queue's
  // mutex, never after.
  std::mutex attachLock_;
  QObject* window_ = nullptr;

  std::mutex mailLock_, logLock_, errorLock_;
  std::deque<CPtr<CFreqCntMail>> mails_;
  std::deque<QString> logs_;
  std::size_t logsDropped_ = 0;
  std::deque<QString> errors_;
  std::mutex noServerLock_;
  std::optional<QString> noServerReason_;
};
