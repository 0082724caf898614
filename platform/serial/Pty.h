// Pseudo-terminal pairs that stand in for serial ports: the slave is linked
// as COM<n> in a COM directory, and a peer (a test or the target simulator)
// plays the device on the master.
//
// Threads: one owner. Read and Write may run on two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// Line settings as a tty holds them (for checking what an opener set).
struct TtyLine {
  std::uint32_t Baud = 0;
  unsigned Parity = 0;  // 0 none, 1 odd, 2 even, 3 mark, 4 space
  unsigned StopBits = 1;
  bool ParityCheck = false;
  bool HardwareFlow = false;  // CTS/RTS handshake
  bool SoftwareFlow = false;  // XON/XOFF in either direction
  bool Raw = false;           // 8 data bits, no translation, no echo, no signals
};

class PtyPair {
 public:
  PtyPair() = default;
  PtyPair(PtyPair&&) noexcept;
  PtyPair& operator=(PtyPair&&) noexcept;
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  ~PtyPair();  // removes the link and closes both sides

  // Both sides raw. The slave stays open here as well, so that the master
  // keeps working while the port's user closes and reopens it.
  static bool Create(PtyPair& out);

  // Links the slave as `dir`/COM<n> (replacing a stale link).
  bool LinkAs(const std::string& dir, unsigned n);
  void Unlink();
  const std::string& LinkPath() const { return link_; }
  const std::string& SlavePath() const { return slavePath_; }

  // Master side. Read: up to `max` bytes within `timeoutMs`; 0 on time-out,
  // -1 when the slave side hung up or failed. Write: all bytes or -1.
  int Read(std::uint8_t* buffer, std::size_t max, std::uint32_t timeoutMs);
  int Write(const std::uint8_t* data, std::size_t size);
  int MasterFd() const { return master_; }
  // The slave's current line settings (shared by every opener of it).
  bool SlaveLine(TtyLine& out) const;
  void Close();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
  std::string link_;
};

}  // namespace plat
