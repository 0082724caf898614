// The counter library's mail printer: any bytes as a mail from the
// instrument (padded to the mail record's size), printed into buffers of
// every size from none to the documented room, both directions. The text
// must fit its buffer, end with its zero and be as long as reported.
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzInput.h"
#include "MailDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::size_t room = in.upTo(decode::kDecodeRoom);
  const bool incoming = in.byte() & 1;
  std::vector<std::uint8_t> bytes = in.bytes(sizeof(FreqCntMailType));
  auto mail = std::make_unique<FreqCntMailType>();
  std::memset(mail.get(), 0, sizeof(FreqCntMailType));
  if (!bytes.empty()) std::memcpy(mail.get(), bytes.data(), bytes.size());

  // Exactly `room` bytes, so writing one too many is caught.
  std::unique_ptr<char[]> text(new char[room ? room : 1]);
  std::uint32_t color = 0;
  const std::size_t n = decode::MailToText(mail.get(), room ? text.get() : nullptr, room, &color);
  // One primitive is left out: nothing at all is written for it.
  const bool leftOut = mail->Header.Primitive == 0x0007;
  if (leftOut) {
    FUZZ_CHECK(n == 0);
  } else if (room) {
    FUZZ_CHECK(n < room);
    FUZZ_CHECK(text[n] == '\0' && std::strlen(text.get()) == n);
  } else {
    FUZZ_CHECK(n == 0);
  }
  FUZZ_CHECK(color == decode::kColorNormal || color == decode::kColorError);

  const char* whole = decode::MailText(incoming, mail.get(), &color);
  FUZZ_CHECK(whole != nullptr && std::strlen(whole) < decode::kMailTextRoom);
  return 0;
}
