// The hexadecimal-text message parser and the reply writer: any text, any
// length limit and any output room. A reply read back by the parser gives
// the message it was written from.
#include <cstring>
#include <memory>
#include <string>

#include "FuzzInput.h"
#include "HexTextCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::size_t limit = 1 + in.u16();
  const std::size_t outRoom = in.u16();
  const auto rest = in.bytes(size);
  std::string text(rest.begin(), rest.end());  // may hold zeros: the parser stops at the first

  auto msg = std::make_unique<VornLumoMessageType>();
  std::memset(msg.get(), 0xEE, sizeof *msg);
  std::uint32_t msgSize = 0;
  const int r = hextext::StrToTxPacket(text.c_str(), limit, *msg, msgSize);
  if (r != VORN_ERROR_SUCCESS) {
    FUZZ_CHECK(msgSize == 0);
    return 0;
  }
  FUZZ_CHECK(msgSize >= 2 && msgSize <= sizeof *msg);
  const auto* m = reinterpret_cast<const std::uint8_t*>(msg.get());

  // Into a room exactly as large as the caller says.
  auto room = std::make_unique<char[]>(outRoom ? outRoom : 1);
  const bool whole = hextext::WriteReplyText(m, msgSize, room.get(), outRoom);
  if (outRoom) FUZZ_CHECK(std::memchr(room.get(), 0, outRoom) != nullptr);

  // With room enough, the reply reads back as the same message (a 3-byte
  // message has no whole primitive, so its third byte is not written).
  if (msgSize == 3) return 0;
  std::string reply(3 * msgSize + 8, '\0');
  FUZZ_CHECK(hextext::WriteReplyText(m, msgSize, reply.data(), reply.size()));
  if (whole) FUZZ_CHECK(std::strcmp(room.get(), reply.c_str()) == 0);
  auto back = std::make_unique<VornLumoMessageType>();
  std::uint32_t backSize = 0;
  FUZZ_CHECK(hextext::StrToTxPacket(reply.c_str(), reply.size(), *back, backSize) == VORN_ERROR_SUCCESS);
  FUZZ_CHECK(backSize == msgSize);
  FUZZ_CHECK(std::memcmp(reinterpret_cast<const std::uint8_t*>(back.get()) + 1, m + 1, msgSize - 1) == 0);
  return 0;
}
