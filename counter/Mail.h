// One counter mail as the library keeps it: owned bytes (primitive first),
// length, direction and the bookkeeping of the connection that carried it.
// Shared only through CPtr<CMail<FreqCntMailType>>.
// Threads: a mail is built by one thread and then only read, or guarded by
// the structure that holds it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Base.h"
#include "FreqCntMails.h"

template <class T>
class CMail : public CBase {
 public:
  // A copy of `length` bytes into a buffer of `capacity` zeroed bytes. A
  // length above the capacity keeps the first `capacity` bytes: a received
  // mail longer than any record is cut, never written past the buffer.
  CMail(const std::uint8_t* src, std::uint16_t length, std::uint16_t capacity, std::uint32_t incoming)
      : CBase("CMail"),
        Data(new std::uint8_t[capacity]()),
        Length(std::min(length, capacity)),
        Incoming(incoming) {
    if (src && Length) std::memcpy(Data.get(), src, Length);
  }
  // `size` zero bytes.
  CMail(std::uint16_t size, std::uint32_t incoming)
      : CBase("CMail"), Data(new std::uint8_t[size]()), Length(size), Incoming(incoming) {}

  std::uint8_t* GetData() { return Data.get(); }
  const std::uint8_t* GetData() const { return Data.get(); }
  std::uint16_t GetLength() const { return Length; }
  // Callers read it only when the mail has at least 2 bytes.
  std::uint16_t GetPrimitive() const { return static_cast<std::uint16_t>(Data[0] | (Data[1] << 8)); }
  std::uint32_t IsIncoming() const { return Incoming; }
  std::uint8_t GetTaskId() const { return TaskId; }
  std::uint8_t GetInstNo() const { return InstNo; }
  std::uint8_t GetPid() const { return Pid; }
  void SetInstNo(std::uint8_t v) { InstNo = v; }
  void SetPid(std::uint8_t v) { Pid = v; }
  void SetTaskId(std::uint8_t v) { TaskId = v; }

 private:
  std::uint8_t InstNo = 0;
  std::uint8_t Pid = 0;
  std::uint8_t TaskId = 0;
  std::unique_ptr<std::uint8_t[]> Data;
  std::uint16_t Length;
  std::uint32_t Incoming;
};

using CFreqCntMail = CMail<FreqCntMailType>;
using MailPtr = CPtr<CFreqCntMail>;
