// The counter library's receive path: one instance with no connection, the
// unhandled-mail queue on, a mail handler for a primitive from the input
// (and maybe one for every primitive), maybe a blocking call's wait slot
// armed, the logs maybe on with the decoder's texts; then a sequence of
// mails from the input, each with a length from 0 to past the mail record,
// fed to OnMailReceived, mixed with the calls that read the queue and the
// slot. A model of what must have happened is checked after each step:
// the queue holds exactly the unhandled mails, each with the bytes given
// (cut at the record's size); a handler sees the bytes given and never a
// longer length; the slot holds the last matching mail.
// Threads: one (the fuzzer's); the instance starts no thread without a
// connection.
#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "DllInst.h"
#include "FuzzInput.h"
#include "MailDecoder.h"

namespace {

constexpr std::size_t kMaxSteps = 64;
constexpr std::uint8_t kInstNo = 3;

using Bytes = std::vector<std::uint8_t>;

// The mail being delivered, for the handlers (plain function pointers).
struct Delivery {
  const Bytes* given = nullptr;  // the whole buffer passed in
  std::size_t oneCalls = 0;
  std::size_t anyCalls = 0;
};
Delivery g_delivery;

void CheckHandlerView(std::uint8_t instNo, const FreqCntMailType* mail, std::uint16_t length) {
  FUZZ_CHECK(g_delivery.given != nullptr);
  const Bytes& given = *g_delivery.given;
  FUZZ_CHECK(instNo == kInstNo);
  FUZZ_CHECK(mail != nullptr);
  FUZZ_CHECK(length <= given.size() && length <= FREQCNT_MAIL_SIZE);
  FUZZ_CHECK(length == std::min<std::size_t>(given.size(), FREQCNT_MAIL_SIZE));
  FUZZ_CHECK(length == 0 || std::memcmp(mail->Raw, given.data(), length) == 0);
}

void OneHandler(std::uint8_t instNo, const FreqCntMailType* mail, std::uint16_t length) {
  CheckHandlerView(instNo, mail, length);
  ++g_delivery.oneCalls;
}
void AnyHandler(std::uint8_t instNo, const FreqCntMailType* mail, std::uint16_t length) {
  CheckHandlerView(instNo, mail, length);
  ++g_delivery.anyCalls;
}

void LogHandler(std::uint8_t instNo, std::uint8_t, const char* text, std::uint32_t) {
  FUZZ_CHECK(instNo == kInstNo);
  FUZZ_CHECK(text != nullptr && std::strlen(text) < 2000);
}

// As the library installs them: the printer reads a whole record.
std::string MailTextFunc(std::uint8_t, const CPtr<CFreqCntMail>& mail, std::uint32_t* color) {
  FreqCntMailType m{};
  std::memcpy(m.Raw, mail->GetData(), std::min<std::size_t>(mail->GetLength(), sizeof m.Raw));
  return decode::MailText(mail->IsIncoming() != 0, &m, color);
}
std::string PrimitiveNameFunc(std::uint8_t, std::uint16_t primitive) {
  return decode::FreqCntPrimitiveName(primitive);
}

std::uint16_t PrimitiveOf(const Bytes& b) { return b.size() >= 2 ? std::uint16_t(b[0] | (b[1] << 8)) : 0; }

Bytes Cut(const Bytes& b) { return Bytes(b.begin(), b.begin() + std::min<std::size_t>(b.size(), FREQCNT_MAIL_SIZE)); }

bool SameMail(const CPtr<CFreqCntMail>& mail, const Bytes& want) {
  return !mail.IsNull() && mail->GetLength() == want.size() &&
         (want.empty() || std::memcmp(mail->GetData(), want.data(), want.size()) == 0);
}

// Primitives from a short list most of the time, so handler keys, expected
// primitives and mails meet; otherwise any value.
std::uint16_t PickPrimitive(FuzzInput& in) {
  static constexpr std::uint16_t kPicks[] = {0x0000, 0x0001, 0x0007, 0x7200, 0x7201, FREQCNT_ANY_PRIMITIVE};
  const std::uint8_t k = in.byte();
  if (k < 0xC0) return kPicks[k % std::size(kPicks)];
  return std::uint16_t(in.u16());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  CPtr<CDllInst> inst(new CDllInst(kInstNo, CPtr<CPortSrvInst>()));
  FUZZ_CHECK(inst->GetQueuedMailCount() == 0);

  // Never the traffic log file (a file in the working folder) nor the
  // time-out switches (the wait is called only when it cannot time out).
  const std::uint8_t setup = in.byte();
  FreqCntConfigType cfg = FREQCNT_CFG_QUEUE_UNHANDLED_MAILS;
  if (setup & 1) cfg |= FREQCNT_CFG_LOG_MAILS;
  inst->SetConfiguration(cfg);
  inst->SetMaxWaitingTime(1);
  if (setup & 2) inst->InstallLogHandler(LogHandler);
  if (setup & 4) inst->InstallMailTextFunc(MailTextFunc);
  if (setup & 8) inst->InstallPrimitiveNameFunc(PrimitiveNameFunc);
  const std::uint16_t handlerKey = PickPrimitive(in);
  inst->InstallMailHandler(OneHandler, handlerKey);
  bool anyHandler = (setup & 16) != 0;
  if (anyHandler) inst->InstallMailHandler(AnyHandler, FREQCNT_ANY_PRIMITIVE);

  // The model.
  std::deque<Bytes> queue;
  bool waiting = false;
  std::uint16_t expected = 0;
  bool matched = false;
  Bytes slot;
  std::uint8_t slotTaskId = 0;

  auto takeSlot = [&] {
    if (matched) {
      // The event is set: the wait returns at once.
      FUZZ_CHECK(inst->WaitForIncomingMail());
      CPtr<CFreqCntMail> got = inst->TakeRxMail();
      FUZZ_CHECK(SameMail(got, slot));
      FUZZ_CHECK(got->GetTaskId() == slotTaskId);
      FUZZ_CHECK(got->GetInstNo() == kInstNo);
    } else {
      // Nothing came: the slot is empty.
      CPtr<CFreqCntMail> got = inst->TakeRxMail();
      FUZZ_CHECK(!got.IsNull() && got->GetLength() == 0);
    }
    waiting = false;
    matched = false;
  };

  for (std::size_t step = 0; step < kMaxSteps && !in.empty(); ++step) {
    const std::uint8_t op = in.byte() % 8;
    if (op <= 3) {
      // A mail: length 0 to well past the record, bytes from the input and
      // zero where the input ends. The buffer holds exactly `length` bytes.
      const std::uint16_t length = std::uint16_t(in.upTo(FREQCNT_MAIL_SIZE + 40));
      const std::uint8_t taskId = in.byte();
      Bytes mail(length, 0);
      const Bytes got = in.bytes(std::min<std::size_t>(length, 2 + in.byte() % 8));
      std::copy(got.begin(), got.end(), mail.begin());
      // Sometimes one of the interesting primitives in the first two bytes.
      if (length >= 2 && (op & 1)) {
        const std::uint16_t p = PickPrimitive(in);
        mail[0] = std::uint8_t(p);
        mail[1] = std::uint8_t(p >> 8);
      }

      const std::uint16_t primitive = PrimitiveOf(mail);
      const bool toOne = handlerKey == primitive || handlerKey == FREQCNT_ANY_PRIMITIVE;
      const bool toSlot = waiting && primitive == expected && length >= 2;
      const std::uint16_t before = inst->GetQueuedMailCount();

      g_delivery = {&mail, 0, 0};
      inst->OnMailReceived(mail.data(), length, taskId);
      FUZZ_CHECK(g_delivery.oneCalls == (toOne ? 1u : 0u));
      FUZZ_CHECK(g_delivery.anyCalls == (anyHandler ? 1u : 0u));
      g_delivery = {};

      if (toSlot) {
        matched = true;
        slot = Cut(mail);
        slotTaskId = taskId;
      }
      const bool queued = !toOne && !anyHandler && !toSlot;
      if (queued) queue.push_back(Cut(mail));
      FUZZ_CHECK(inst->GetQueuedMailCount() == before + (queued ? 1 : 0));
      if (queued) {
        CPtr<CFreqCntMail> last = inst->ReadQueuedMail(std::uint16_t(queue.size() - 1));
        FUZZ_CHECK(SameMail(last, queue.back()));
        FUZZ_CHECK(last->GetTaskId() == taskId && last->GetInstNo() == kInstNo && last->IsIncoming());
      }
    } else if (op == 4) {
      // A blocking call starts waiting.
      expected = PickPrimitive(in);
      inst->SetExpectedPrimitive(expected);
      waiting = true;
      matched = false;
      slot.clear();
    } else if (op == 5) {
      if (waiting) takeSlot();
    } else if (op == 6) {
      // One queued mail taken out, or an index past the end (no change).
      const std::uint16_t index = std::uint16_t(in.upTo(std::uint32_t(queue.size())));
      inst->RemoveQueuedMail(index);
      if (index < queue.size()) queue.erase(queue.begin() + index);
      FUZZ_CHECK(inst->GetQueuedMailCount() == queue.size());
      FUZZ_CHECK(inst->ReadQueuedMail(std::uint16_t(queue.size())).IsNull());
    } else {
      // The handler for every primitive comes or goes.
      if (anyHandler) {
        inst->UninstallMailHandler(AnyHandler);
      } else {
        inst->InstallMailHandler(AnyHandler, FREQCNT_ANY_PRIMITIVE);
      }
      anyHandler = !anyHandler;
    }
  }

  // Everything the model holds is what the instance holds.
  FUZZ_CHECK(inst->GetQueuedMailCount() == queue.size());
  for (std::size_t i = 0; i < queue.size(); ++i) FUZZ_CHECK(SameMail(inst->ReadQueuedMail(std::uint16_t(i)), queue[i]));
  FUZZ_CHECK(inst->ReadQueuedMail(std::uint16_t(queue.size())).IsNull());
  if (waiting) takeSlot();
  return 0;
}
