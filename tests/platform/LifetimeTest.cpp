// Object lifetime: exclusive creation, one namespace for all kinds, removal
// with the last handle, and what a killed holder leaves behind.
// Threads: test thread only.
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>

#include "ObjectFile.h"
#include "TestSupport.h"

using namespace plat;
using qhtest::Child;

namespace {

class Lifetime : public qhtest::NsDirTest {};

TEST_F(Lifetime, CreateIsExclusiveAcrossAllKinds) {
  SharedMemory mem, mem2;
  Event ev, ev2;
  NamedMutex mut, mut2;
  ASSERT_EQ(SharedMemory::create("M", 4096, mem), Err::Ok);
  ASSERT_EQ(Event::create("E", true, false, ev), Err::Ok);
  ASSERT_EQ(NamedMutex::create("X", false, mut), Err::Ok);

  EXPECT_EQ(SharedMemory::create("M", 4096, mem2), Err::Exists);
  EXPECT_EQ(Event::create("E", false, false, ev2), Err::Exists);
  EXPECT_EQ(NamedMutex::create("X", false, mut2), Err::Exists);
  // Names clash whatever the kind.
  EXPECT_EQ(Event::create("M", true, false, ev2), Err::Exists);
  EXPECT_EQ(NamedMutex::create("E", false, mut2), Err::Exists);
  EXPECT_EQ(SharedMemory::create("X", 16, mem2), Err::Exists);
  // Opening as the wrong kind is told apart from a missing object.
  EXPECT_EQ(Event::open("M", ev2), Err::WrongKind);
  EXPECT_EQ(NamedMutex::open("M", mut2), Err::WrongKind);
  EXPECT_EQ(SharedMemory::open("E", mem2), Err::WrongKind);
  EXPECT_EQ(Event::open("nothing", ev2), Err::NotFound);
  EXPECT_FALSE(ev2.valid());
  EXPECT_FALSE(mem2.valid());

  // The failed attempts did not disturb the originals.
  ASSERT_EQ(SharedMemory::open("M", mem2), Err::Ok);
  static_cast<char*>(mem.data())[4095] = 7;
  EXPECT_EQ(static_cast<char*>(mem2.data())[4095], 7);
  EXPECT_EQ(mem2.size(), 4096u);
}

TEST_F(Lifetime, ZeroSizedMemoryIsRefused) {
  SharedMemory m;
  EXPECT_EQ(SharedMemory::create("zero", 0, m), Err::NoMemory);
  EXPECT_TRUE(objectFiles().empty());
}

TEST_F(Lifetime, FilesGoWithTheLastHandle) {
  SharedMemory mem, memB;
  Event ev, evB;
  NamedMutex mut, mutB;
  ASSERT_EQ(SharedMemory::create("M", 100, mem), Err::Ok);
  ASSERT_EQ(Event::create("E", false, false, ev), Err::Ok);
  ASSERT_EQ(NamedMutex::create("X", true, mut), Err::Ok);
  ASSERT_EQ(SharedMemory::open("M", memB), Err::Ok);
  ASSERT_EQ(Event::open("E", evB), Err::Ok);
  ASSERT_EQ(NamedMutex::open("X", mutB), Err::Ok);
  EXPECT_EQ(objectFiles().size(), 6u)
      << "three objects, the mutex's lock file, the memory's creator lock and liveness mark";

  // Closing the creators leaves the objects to the other handles.
  mem.close();
  ev.close();
  mut.close();  // also releases the mutex
  EXPECT_TRUE(objectExists("M"));
  EXPECT_TRUE(objectExists("E"));
  EXPECT_TRUE(objectExists("X"));
  EXPECT_EQ(mutB.lock(0), WaitResult::Signalled) << "closing while owning releases";

  // A moved handle keeps holding.
  SharedMemory moved(std::move(memB));
  EXPECT_FALSE(memB.valid());
  EXPECT_TRUE(objectExists("M"));
  moved.close();
  evB = Event();
  mutB.close();
  EXPECT_FALSE(objectExists("M"));
  EXPECT_FALSE(objectExists("E"));
  EXPECT_FALSE(objectExists("X"));
  EXPECT_TRUE(objectFiles().empty());
}

TEST_F(Lifetime, HeaderLayoutIsFixed) {
  Event ev;
  SharedMemory mem;
  ASSERT_EQ(Event::create("E", true, true, ev), Err::Ok);
  ASSERT_EQ(SharedMemory::create("M", 1000, mem), Err::Ok);

  auto readAt = [](const std::string& path, off_t off, void* to, size_t n) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pread(fd, to, n, off), ssize_t(n));
    close(fd);
  };
  std::uint32_t w[6] = {};
  readAt(pathOf("E"), 0, w, sizeof w);
  EXPECT_EQ(w[0], 0x4A424F51u);  // magic
  EXPECT_EQ(w[1], 2u);           // kind: event
  EXPECT_EQ(w[2], 1u);           // manual reset
  EXPECT_EQ(w[3], 1u);           // signalled
  EXPECT_EQ(w[4], 0u);           // no waiters
  std::uint64_t size = 0;
  readAt(pathOf("M"), 24, &size, sizeof size);
  EXPECT_EQ(size, 1000u);
  struct stat st {};
  ASSERT_EQ(stat(pathOf("M").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4096 + 1000);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The data begins at the second page.
  static_cast<std::uint8_t*>(mem.data())[0] = 0x5A;
  std::uint8_t b = 0;
  readAt(pathOf("M"), 4096, &b, 1);
  EXPECT_EQ(b, 0x5A);
}

// Files that are no objects of ours, planted under an object's name. No
// call may block on one (it would block under the namespace lock, and with
// it every process of the namespace); opens refuse them, creates replace
// them. A blocked call is freed by opening the FIFO's other end, so the
// test fails instead of hanging.
TEST_F(Lifetime, PlantedFilesNeverBlockAndCreateReplacesThem) {
  const std::string fifo = dir_ + "/fifo-elsewhere";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    const char* legend;
    std::function<bool(const std::string& path)> plant;
  } rows[] = {
      {"FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }},
      {"symbolic link to a FIFO", [&](const std::string& p) { return symlink(fifo.c_str(), p.c_str()) == 0; }},
      {"socket",
       [](const std::string& p) {
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
         const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         const bool ok = s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
         if (s >= 0) close(s);
         return ok;
       }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.legend);
    const std::string name = "planted" + std::to_string(++n);
    ASSERT_TRUE(row.plant(pathOf(name)));
    struct Seen {
      bool exists = true;
      Err eventOpen = Err::Ok, memoryOpen = Err::Ok, create = Err::Io;
    };
    Event created;
    auto calls = std::async(std::launch::async, [&] {
      Seen s;
      s.exists = objectExists(name);
      Event e;
      SharedMemory m;
      s.eventOpen = Event::open(name, e);
      s.memoryOpen = SharedMemory::open(name, m);
      s.create = Event::create(name, true, false, created);
      return s;
    });
    bool blocked = false;
    while (calls.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      blocked = true;
      for (const std::string& end : {pathOf(name), fifo}) {
        const int fd = open(end.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) close(fd);
      }
    }
    const Seen seen = calls.get();
    EXPECT_FALSE(blocked) << "a call blocked on the planted file";
    EXPECT_FALSE(seen.exists);
    EXPECT_NE(seen.eventOpen, Err::Ok);
    EXPECT_NE(seen.memoryOpen, Err::Ok);
    ASSERT_EQ(seen.create, Err::Ok) << "the planted file is replaced";
    EXPECT_TRUE(objectExists(name));
    struct stat st {};
    ASSERT_EQ(lstat(pathOf(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    Event other;
    ASSERT_EQ(Event::open(name, other), Err::Ok);
    created.set();
    EXPECT_TRUE(other.isSet()) << "the new file is one event";
  }
}

// A process that created an object and was then killed, per kind.
struct CrashRow {
  const char* kind;
};

class CrashedHolder : public qhtest::NsDirTest, public ::testing::WithParamInterface<CrashRow> {};

TEST_P(CrashedHolder, LeavesNothingThatBlocksARestart) {
  const std::string kind = GetParam().kind;
  const std::string name = "held " + kind;
  Child holder(qhtest::peer64({"hold", kind, name}));
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(holder.readLine(), "ready");

  // While it lives: exists, cannot be created again, can be opened.
  EXPECT_TRUE(objectExists(name));
  SharedMemory mem;
  Event ev;
  NamedMutex mut;
  if (kind == "memory") {
    EXPECT_EQ(SharedMemory::create(name, 4096, mem), Err::Exists);
    ASSERT_EQ(SharedMemory::open(name, mem), Err::Ok);
    EXPECT_EQ(static_cast<std::uint8_t*>(mem.data())[4095], 0xAB);
  } else if (kind == "event") {
    EXPECT_EQ(Event::create(name, true, false, ev), Err::Exists);
    ASSERT_EQ(Event::open(name, ev), Err::Ok);
    EXPECT_TRUE(ev.isSet());
  } else {
    EXPECT_EQ(NamedMutex::create(name, false, mut), Err::Exists);
    ASSERT_EQ(NamedMutex::open(name, mut), Err::Ok);
    EXPECT_EQ(mut.lock(0), WaitResult::Timeout) << "created owned by the holder";
  }
  mem.close();
  ev.close();
  mut.close();

  holder.kill9();
  EXPECT_FALSE(objectExists(name));
  EXPECT_EQ(SharedMemory::open(name, mem), Err::NotFound);
  EXPECT_EQ(Event::open(name, ev), Err::NotFound);
  EXPECT_EQ(NamedMutex::open(name, mut), Err::NotFound);

  // A new object of the name starts from zero, not from the dead one's state.
  if (kind == "memory") {
    ASSERT_EQ(SharedMemory::create(name, 4096, mem), Err::Ok);
    auto* p = static_cast<std::uint8_t*>(mem.data());
    EXPECT_EQ(std::count(p, p + 4096, 0), 4096);
  } else if (kind == "event") {
    ASSERT_EQ(Event::create(name, true, false, ev), Err::Ok);
    EXPECT_FALSE(ev.isSet());
  } else {
    ASSERT_EQ(NamedMutex::create(name, false, mut), Err::Ok);
    EXPECT_EQ(mut.lock(0), WaitResult::Signalled) << "fresh, so not abandoned";
    mut.unlock();
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CrashedHolder,
                         ::testing::Values(CrashRow{"memory"}, CrashRow{"event"},
                                           CrashRow{"mutex"}),
                         [](const auto& info) { return std::string(info.param.kind); });

// Files of holders that were killed are gone for their names already; the
// sweep removes those of its prefix (a mutex's lock file too) and leaves a
// held object and other names alone.
TEST_F(Lifetime, SweepRemovesOnlyStaleObjectsOfItsPrefix) {
  struct Row {
    const char* kind;
    const char* name;
    bool killed;
    bool removed;
  };
  const Row rows[] = {
      {"event", "sweep_CH81", true, true},
      {"mutex", "sweep_CH82", true, true},
      {"event", "sweep_CH83", false, false},
      {"event", "other_CH84", true, false},
  };
  std::vector<std::unique_ptr<Child>> holders;
  for (const Row& r : rows) {
    holders.push_back(std::make_unique<Child>(qhtest::peer64({"hold", r.kind, r.name})));
    ASSERT_TRUE(holders.back()->started());
    ASSERT_EQ(holders.back()->readLine(), "ready") << r.name;
  }
  for (std::size_t i = 0; i < std::size(rows); ++i)
    if (rows[i].killed) holders[i]->kill9();

  EXPECT_EQ(removeStaleObjects("sweep_CH"), 2);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(access(pathOf(r.name).c_str(), F_OK) != 0, r.removed);
    if (std::string(r.kind) == "mutex") EXPECT_NE(access((pathOf(r.name) + ".lock").c_str(), F_OK), 0);
  }
  EXPECT_TRUE(objectExists("sweep_CH83"));
}

// A memory's creator killed while another process still maps it (a server
// killed under its clients): nobody serves it, so a new creator takes the
// name and starts afresh, while the old view keeps the old memory and
// learns that its creator is gone. A creator that closes in order (a server
// stopped) leaves the name to the views until they let go.
TEST_F(Lifetime, AKilledCreatorsMemoryIsReplacedUnderItsViews) {
  const std::string name = "server memory";
  Child server(qhtest::peer64({"hold", "memory", name}));
  ASSERT_EQ(server.readLine(), "ready");
  SharedMemory view;
  ASSERT_EQ(SharedMemory::open(name, view), Err::Ok);
  EXPECT_FALSE(view.creatorGone());
  server.kill9();

  EXPECT_TRUE(view.creatorGone());
  EXPECT_FALSE(objectExists(name)) << "a memory nobody serves does not block its name";
  SharedMemory restart, third;
  ASSERT_EQ(SharedMemory::create(name, 4096, restart), Err::Ok);
  EXPECT_EQ(static_cast<std::uint8_t*>(restart.data())[0], 0) << "the new memory starts zeroed";
  EXPECT_EQ(static_cast<std::uint8_t*>(view.data())[0], 0xAB) << "the old view keeps the old memory";
  EXPECT_TRUE(view.creatorGone()) << "the lock file at the name is the new creator's";
  EXPECT_TRUE(objectExists(name));
  EXPECT_EQ(SharedMemory::create(name, 4096, third), Err::Exists) << "the new creator lives";
  SharedMemory newView;
  ASSERT_EQ(SharedMemory::open(name, newView), Err::Ok);
  EXPECT_FALSE(newView.creatorGone());
  view.close();
  EXPECT_TRUE(objectExists(name)) << "the old view's end leaves the new memory alone";

  // Closed in order under a view: the name stays taken until the view goes.
  restart.close();
  EXPECT_TRUE(newView.creatorGone());
  EXPECT_TRUE(objectExists(name));
  EXPECT_EQ(SharedMemory::create(name, 4096, third), Err::Exists);
  newView.close();
  EXPECT_FALSE(objectExists(name));
  EXPECT_TRUE(objectFiles().empty());
}

// The creator's liveness is asked by its clients (now and then, outside the
// namespace lock) and by each new creator of the name. A client that sits
// in the check of the older build (it holds the creator's lock file while
// it asks, or for as long as it is descheduled there) must not make a new
// creator or another client read a killed creator as alive; a live creator
// reads live to both kinds of check. The creator, and a client that asks,
// run in either build.
class CreatorLiveness : public qhtest::NsDirTest, public ::testing::WithParamInterface<qhtest::Peer> {};

TEST_P(CreatorLiveness, AnOlderChecksProbeFoolsNoNewCheck) {
  ASSERT_NO_FATAL_FAILURE(qhtest::requireQemu(GetParam()));
  const std::string name = "probed server";
  Child creator(qhtest::peerArgs(GetParam(), {"hold", "memory", name}));
  ASSERT_EQ(creator.readLine(), "ready");
  SharedMemory view;
  ASSERT_EQ(SharedMemory::open(name, view), Err::Ok);
  const int olderProbe = open((pathOf(name) + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(olderProbe, 0);
  EXPECT_NE(flock(olderProbe, LOCK_EX | LOCK_NB), 0) << "the older check reads the live creator as live";
  EXPECT_FALSE(view.creatorGone());
  const auto peerSays = [&] {
    Child asker(qhtest::peerArgs(GetParam(), {"creator", name}));
    return asker.readLine();
  };
  EXPECT_EQ(peerSays(), "alive");
  EXPECT_TRUE(objectExists(name));
  SharedMemory next;
  EXPECT_EQ(SharedMemory::create(name, 4096, next), Err::Exists);

  creator.kill9();
  ASSERT_EQ(flock(olderProbe, LOCK_EX | LOCK_NB), 0) << "the older check finds the creator gone and sits there";
  EXPECT_TRUE(view.creatorGone()) << "another client is not fooled";
  EXPECT_EQ(peerSays(), "gone") << "nor one of the peer's build";
  EXPECT_FALSE(objectExists(name)) << "nor is a server about to start";
  EXPECT_EQ(SharedMemory::create(name, 4096, next), Err::Ok) << "nor the new creator, while the view still maps the old";
  close(olderProbe);

  SharedMemory newView;
  ASSERT_EQ(SharedMemory::open(name, newView), Err::Ok);
  EXPECT_FALSE(newView.creatorGone());
  const int probeOfNew = open((pathOf(name) + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probeOfNew, 0);
  EXPECT_NE(flock(probeOfNew, LOCK_EX | LOCK_NB), 0) << "the older check reads the new creator as live";
  close(probeOfNew);
  EXPECT_TRUE(view.creatorGone());
}

INSTANTIATE_TEST_SUITE_P(Creators, CreatorLiveness, ::testing::Values(qhtest::Peer::Native, qhtest::Peer::Qemu32),
                         [](const auto& info) { return info.param == qhtest::Peer::Native ? "native" : "qemu32"; });

// A memory without the liveness mark, as a creator of the older build makes
// it (possibly beside a mark an earlier creator of this build left), is
// checked by its lock file: live while its creator lives, gone once it died.
TEST_F(Lifetime, AnUnmarkedMemoryIsCheckedByItsLockFile) {
  struct Row {
    const char* legend;
    bool staleMark;  // an unlocked ".live" file stays at the name
  };
  for (const Row& row : {Row{"no mark file", false}, Row{"a stale mark file", true}}) {
    SCOPED_TRACE(row.legend);
    const std::string name = std::string("older ") + (row.staleMark ? "stale" : "none");
    Child creator(qhtest::peer64({"hold", "memory", name}));
    ASSERT_EQ(creator.readLine(), "ready");
    const int fd = open(pathOf(name).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::uint32_t unmarked = 0;
    ASSERT_EQ(pwrite(fd, &unmarked, sizeof unmarked, offsetof(ObjectHeader, liveMark)), ssize_t(sizeof unmarked));
    close(fd);
    const std::string mark = pathOf(name) + ".live";
    ASSERT_EQ(unlink(mark.c_str()), 0);
    if (row.staleMark) {
      const int stale = open(mark.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(stale, 0);
      close(stale);
    }
    SharedMemory view, next;
    ASSERT_EQ(SharedMemory::open(name, view), Err::Ok);
    EXPECT_FALSE(view.creatorGone());
    EXPECT_TRUE(objectExists(name));
    EXPECT_EQ(SharedMemory::create(name, 4096, next), Err::Exists);

    creator.kill9();
    EXPECT_TRUE(view.creatorGone());
    EXPECT_FALSE(objectExists(name));
    EXPECT_EQ(SharedMemory::create(name, 4096, next), Err::Ok);
  }
  EXPECT_TRUE(objectFiles().empty()) << "a stale mark file goes with the memory that replaced it";
}

}  // namespace
