// Messages written as hexadecimal text: send one, or send one and return
// the answer as text.
// Threads: any; shares the process's message record with the target
// requests (RecordLease), one exchange at a time.
#include "HexTextCodec.h"
#include "RequestCore.h"

using namespace corvane;

namespace {

// Texts of this many characters or more are refused.
constexpr std::size_t kTextLimit = 1024;

}  // namespace

extern "C" {

CORVANE_API VornErrorType VornStrSendPacket(VornClientType* Client, char* Text) {
  return Guarded(Client, [&]() -> VornErrorType {
    if (!Text) return VORN_ERROR_UNSPECIFIED;
    RecordLease lease;
    const int parsed = hextext::StrToTxPacket(Text, kTextLimit, lease.Msg(), lease.Size());
    if (parsed != VORN_ERROR_SUCCESS) return static_cast<VornErrorType>(parsed);
    lease.Msg().ProgramId = ProgramIdOf(Client);
    return SendAndHandOver(Client, &lease.Msg(), lease.Size());
  });
}

CORVANE_API VornErrorType VornStrSendPacketQuery(VornClientType* Client, uint32_t Timeout, char* Text,
                                                 uint16_t Primitive, char* Out, uint32_t OutSize) {
  return Guarded(Client, [&]() -> VornErrorType {
    if (!Text || (!Out && OutSize > 0)) return VORN_ERROR_UNSPECIFIED;
    RecordLease lease;
    const int parsed = hextext::StrToTxPacket(Text, kTextLimit, lease.Msg(), lease.Size());
    if (parsed != VORN_ERROR_SUCCESS) return static_cast<VornErrorType>(parsed);
    lease.Msg().ProgramId = ProgramIdOf(Client);
    const VornErrorType sent = SendAndHandOver(Client, &lease.Msg(), lease.Size());
    if (sent != VORN_ERROR_SUCCESS) return sent;
    // Always waits, also with Timeout 0 (then for one empty look).
    const VornErrorType waited = WaitForPrimitive(Client, Primitive, Timeout, lease.Msg(), lease.Size());
    if (waited != VORN_ERROR_SUCCESS) return waited;
    if (!hextext::WriteReplyText(lease.Bytes(), lease.Size(), Out, OutSize)) return VORN_ERROR_OUT_OF_MEMORY;
    return VORN_ERROR_SUCCESS;
  });
}

}  // extern "C"
