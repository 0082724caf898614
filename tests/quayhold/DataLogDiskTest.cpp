// The data logs on a full file system and under a file size limit:
// Quayhold routes on, says once that a log stopped and once that it works
// again, and the binary log never ends in part of a record. The full file
// system is a small tmpfs mounted for the test, which needs root (the
// unprivileged pass skips it); the limit (`ulimit -f`) needs no privilege,
// and one below the shared memory's size fails the start with its reason.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "ChildProcess.h"
#include "ClientWait.h"
#include "Corvane.h"
#include "NamedObjects.h"
#include "ServerProcess.h"
#include "ServerReady.h"
#include "TestName.h"
#include "TestNamespace.h"

namespace {

using namespace std::chrono_literals;
using qhtest::ChildProcess;
using qhtest::waitUntil;

// A tmpfs of `kib` KiB at `path`, unmounted when the owner goes.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& path, unsigned kib) : path_(path) {
    std::filesystem::create_directory(path_);
    const std::string options = "size=" + std::to_string(kib) + "k,mode=0700";
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  std::uint64_t FreeBytes() const {
    struct statvfs st {};
    return ::statvfs(path_.c_str(), &st) == 0 ? std::uint64_t(st.f_bavail) * st.f_frsize : 0;
  }

 private:
  std::string path_, error_;
  bool mounted_ = false;
};

// The binary log as records: false when it ends inside one.
bool WholeRecords(const std::string& bin, std::size_t* records) {
  std::size_t at = 0;
  *records = 0;
  while (at + 24 <= bin.size()) {
    std::uint32_t length = 0;
    std::memcpy(&length, bin.data() + at + 20, 4);
    if (at + 24 + length > bin.size()) return false;
    at += 24 + length;
    ++*records;
  }
  return at == bin.size();
}

class DataLogDisk : public ::testing::Test {
 protected:
  ServerEnvironment env;
  qhtest::TestNamespace ns{"disk"};
  ScratchDir dir;
  std::unique_ptr<SmallFileSystem> fs;
  ChildProcess server;
  std::string name = qhtest::UniqueTestName("QhDisk");
  VornClientType* client = nullptr;
  std::string root;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root (the unprivileged pass skips this)";
    root = dir.path() + "/fs";
    fs = std::make_unique<SmallFileSystem>(root, 256);
    if (!fs->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs->error();
  }
  void TearDown() override {
    if (client) VornDisconnect(client);
    server.stop();
  }
  std::string Read(const std::string& file) const {
    std::ifstream in(root + "/" + file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t Count(const std::string& text) const {
    const std::string m = Read(name + "_msg.txt");
    std::size_t n = 0;
    for (std::size_t at = m.find(text); at != std::string::npos; at = m.find(text, at + 1)) ++n;
    return n;
  }
  // A 1,000-byte packet round the loopback to this client and back.
  void RoundTrip(std::uint32_t i) {
    auto m = std::make_unique<VornLumoMessageType>();
    std::memset(m.get(), 0x5A, sizeof *m);
    m->ProgramId = 0x81;
    std::memcpy(m->Message.Data, &i, 4);
    ASSERT_EQ(qhtest::sendPacket(client, *m, 1000, qhtest::after(qhtest::kWaitLimit)), VORN_ERROR_SUCCESS);
    std::uint32_t size = 0;
    ASSERT_TRUE(qhtest::receivePacket(client, *m, size)) << "routing stopped";
    EXPECT_EQ(size, 1000u);
  }
};

TEST_F(DataLogDisk, AFullDiskIsReportedOnceAndLeavesWholeRecords) {
  ChildProcess::Options o{.cwd = root, .captureOutput = false, .stopSignal = SIGTERM};
  // The binary log alone: with a second data log on the disk, the two would
  // take turns in what room a cut-back record frees.
  ASSERT_TRUE(server.start({QUAYHOLD_BIN, "-n" + name, "-i", "-lbin"}, o));
  ASSERT_TRUE(waitUntil([&] { return qhtest::serverReady(name); })) << "server did not come up";
  VornErrorType err;
  client = VornConnectLocal(&err, name.c_str(), 0x81);
  ASSERT_NE(client, nullptr);
  VornTlParametersType p{};
  ASSERT_EQ(VornSetTransportLayer(client, VORN_TL_LOOPBACK, &p), VORN_ERROR_SUCCESS);
  std::uint32_t sent = 0;
  RoundTrip(sent++);
  ASSERT_FALSE(Read(name + "_log.bin").empty());

  // All but a few pages taken: the data log fills it within some packets,
  // while the message log still has room in the page it holds.
  const std::uint64_t keep = 6 * 4096;
  {
    std::ofstream filler(root + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    for (std::uint64_t left = fs->FreeBytes(); left > keep; left -= block.size()) filler.write(block.data(), block.size());
  }
  const std::string binFailed = "Failed to write file:" + name + "_log.bin: " + std::strerror(ENOSPC);
  for (int i = 0; i < 200 && Count(binFailed) == 0; ++i) RoundTrip(sent++);
  ASSERT_TRUE(waitUntil([&] { return Count(binFailed) == 1; })) << Read(name + "_msg.txt");
  for (int i = 0; i < 20; ++i) RoundTrip(sent++);
  std::size_t records = 0;
  EXPECT_TRUE(WholeRecords(Read(name + "_log.bin"), &records)) << "the binary log ends inside a record";
  EXPECT_LT(records, 2 * std::size_t(sent)) << "some records were left out";

  // Room again: the next records are written, and a line says so.
  std::filesystem::remove(root + "/filler");
  for (int i = 0; i < 5; ++i) RoundTrip(sent++);
  const std::string binBack = "Writing file:" + name + "_log.bin works again; ";
  ASSERT_TRUE(waitUntil([&] { return Count(binBack) == 1; })) << Read(name + "_msg.txt");
  std::size_t after = 0;
  ASSERT_TRUE(waitUntil([&] { return WholeRecords(Read(name + "_log.bin"), &after) && after == records + 10; }))
      << after << " records after " << records;
  EXPECT_EQ(Count(binFailed), 1u) << "one line for the whole fault";
}

class DataLogLimit : public ::testing::Test {
 protected:
  // Room for the shared memory (about 2.7 MiB) and 53 records of
  // 60,000-byte packets before the binary log reaches the limit: the 27th
  // packet's record from its sender fits, the one towards its receiver
  // does not.
  static constexpr std::uint64_t kRecord = 24 + 60000;
  static constexpr std::uint64_t kLimit = 53 * kRecord + 100;
  ServerEnvironment env;
  qhtest::TestNamespace ns{"limit"};
  ScratchDir dir;
  ChildProcess server;
  std::string name = qhtest::UniqueTestName("QhLimit");
  VornClientType* client = nullptr;

  void TearDown() override {
    if (client) VornDisconnect(client);
    server.stop();
  }
  std::size_t Count(const std::string& text) const {
    const std::string m = dir.Read(name + "_msg.txt");
    std::size_t n = 0;
    for (std::size_t at = m.find(text); at != std::string::npos; at = m.find(text, at + 1)) ++n;
    return n;
  }
  bool RoundTrip(std::uint32_t i) {
    auto m = std::make_unique<VornLumoMessageType>();
    std::memset(m.get(), 0x3C, sizeof *m);
    m->ProgramId = 0x81;
    std::memcpy(m->Message.Data, &i, 4);
    if (qhtest::sendPacket(client, *m, 60000, qhtest::after(qhtest::kWaitLimit)) != VORN_ERROR_SUCCESS) return false;
    std::uint32_t size = 0;
    return qhtest::receivePacket(client, *m, size) && size == 60000;
  }
};

// A data log that reaches the limit stops; the server does not: it says so
// in its message log and routes on, and a pending count is said at the end,
// one record for each packet each way.
TEST_F(DataLogLimit, ALogAtTheLimitStopsAloneAndTheServerServesOn) {
  ChildProcess::Options o{.cwd = dir.path(), .captureOutput = false, .stopSignal = SIGTERM, .fileSizeLimit = kLimit};
  ASSERT_TRUE(server.start({QUAYHOLD_BIN, "-n" + name, "-i", "-lbin"}, o));
  ASSERT_TRUE(waitUntil([&] { return qhtest::serverReady(name) || !server.running(); }));
  ASSERT_TRUE(server.running()) << "the limit is above the shared memory's size";
  VornErrorType err;
  client = VornConnectLocal(&err, name.c_str(), 0x81);
  ASSERT_NE(client, nullptr);
  VornTlParametersType p{};
  ASSERT_EQ(VornSetTransportLayer(client, VORN_TL_LOOPBACK, &p), VORN_ERROR_SUCCESS);
  const std::string failed = "Failed to write file:" + name + "_log.bin: " + std::strerror(EFBIG);
  std::uint32_t sent = 0;
  for (int i = 0; i < 200 && Count(failed) == 0; ++i) ASSERT_TRUE(RoundTrip(sent++)) << "routing stopped";
  ASSERT_TRUE(waitUntil([&] { return Count(failed) == 1; })) << dir.Read(name + "_msg.txt");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(RoundTrip(sent++)) << "routing stopped at the limit";
  // Packets the client does not read: two fill its channel, the third waits
  // in the router's hold, offered again and again until it is dropped. Each
  // is left out once each way, however often it was offered.
  auto m = std::make_unique<VornLumoMessageType>();
  m->ProgramId = 0x81;
  for (int i = 0; i < 3; ++i, ++sent)
    ASSERT_EQ(qhtest::sendPacket(client, *m, 60000, qhtest::after(qhtest::kWaitLimit)), VORN_ERROR_SUCCESS);
  ASSERT_TRUE(waitUntil([&] {
    VornSendPendingPacketsToServer(client);
    return Count("dropped; the program took nothing for a second") == 1;
  })) << dir.Read(name + "_msg.txt");
  std::size_t records = 0;
  const std::string bin = dir.Read(name + "_log.bin");
  EXPECT_TRUE(WholeRecords(bin, &records)) << "the binary log ends inside a record";
  EXPECT_EQ(records, kLimit / kRecord) << "every record that fits, the last packet's first alone";

  VornDisconnect(client);
  client = nullptr;
  server.signal(SIGTERM);
  EXPECT_EQ(server.waitExit(), 0) << "ended by its limit (153 is SIGXFSZ)";
  EXPECT_EQ(Count(failed), 1u);
  EXPECT_EQ(Count("File:" + name + "_log.bin closes while writing it fails; " +
                  std::to_string(2 * std::size_t(sent) - records) + " records were left out"),
            1u)
      << dir.Read(name + "_msg.txt");
  EXPECT_TRUE(ns.empty());
}

// A limit below the shared memory's size fails the start as a refused
// memory does, with a line that names the limit.
TEST_F(DataLogLimit, ALimitBelowTheSharedMemoryFailsTheStartWithItsReason) {
  ChildProcess::Options o{.cwd = dir.path(), .captureErrors = true, .fileSizeLimit = 1u << 20};
  ASSERT_TRUE(server.start({QUAYHOLD_BIN, "-n" + name, "-i"}, o));
  EXPECT_EQ(server.waitExit(), 1) << "a headless server that cannot start ends with status 1";
  const std::string said = server.readAll(std::chrono::milliseconds(0));
  const std::string log = dir.Read(name + "_msg.txt");
  for (const std::string& where : {said, log}) {
    EXPECT_NE(where.find("Failed to start the server with error: VORN_ERROR_RESOURCE_CONFLICT"), std::string::npos)
        << where;
    EXPECT_NE(where.find("The file size limit of the server (ulimit -f) is 1048576 bytes"), std::string::npos)
        << where;
  }
  EXPECT_TRUE(ns.empty());
}

}  // namespace
