// Name encoding and the namespace directory checks.
// Threads: test thread only.
#include <sys/stat.h>

#include "TestSupport.h"

using namespace plat;

namespace {

// Checks how object names become file names and when the namespace directory is accepted.
// `encodeName` keeps letters, digits, '_' and '-', writes other listed bytes as upper-case %XX,
// and returns an empty string for an empty name or a result over 250 bytes. Every object kind then
// refuses such names with `BadName`. The fixture tests check that escaped names stay inside the
// test's own directory, that the directory must be private, real and absolute, and that the
// default directory depends on the user id.
struct EncodeRow {
  const char* legend;
  std::string name;
  std::string encoded;  // "" means: cannot be encoded
};

TEST(NameEncoding, Table) {
  const EncodeRow rows[] = {
      {"plain", "Quayhold", "Quayhold"},
      {"kept punctuation", "a_b-9", "a_b-9"},
      {"event suffix", "QuayholdUL_FSE3", "QuayholdUL_FSE3"},
      {"parent escape", "../x", "%2E%2E%2Fx"},
      {"slash", "a/b", "a%2Fb"},
      {"backslash", "a\\b", "a%5Cb"},
      {"percent itself", "%", "%25"},
      {"percent lookalike", "%2F", "%252F"},
      {"blanks", "my server 1", "my%20server%201"},
      {"dot alone", ".", "%2E"},
      {"lock file lookalike", "x.lock", "x%2Elock"},
      {"control byte", std::string("a\x01z"), "a%01z"},
      {"embedded nul", std::string("a\0b", 3), "a%00b"},
      {"non-ASCII UTF-8", "\xC3\xA9", "%C3%A9"},
      {"high byte", "\xFF", "%FF"},
      {"81 bytes", std::string(81, 'S'), std::string(81, 'S')},
      // The longest object name a server needs: 80 escaped bytes and the
      // longest suffix.
      {"80 escaped bytes and a suffix", std::string(80, '/') + "UL_FSE9", [] {
         std::string s;
         for (int i = 0; i < 80; ++i) s += "%2F";
         return s + "UL_FSE9";
       }()},
      {"250 encoded bytes", std::string(80, '/') + "abcdefghij", [] {
         // 80 slashes escape to 240 bytes, so ten letters reach 250, the longest accepted; the
         // next row's eleventh letter gives 251 and is refused, as are 84 blanks, which give 252.
         std::string s;
         for (int i = 0; i < 80; ++i) s += "%2F";
         return s + "abcdefghij";
       }()},
      {"251 encoded bytes", std::string(80, '/') + "abcdefghijk", ""},
      {"84 escaped bytes", std::string(84, ' '), ""},
      {"251 plain bytes", std::string(251, 'x'), ""},
      {"empty", "", ""},
  };
  // The legend names the failing row, since every row runs in one test.
  for (const auto& r : rows) {
    EXPECT_EQ(encodeName(r.name), r.encoded) << r.legend;
  }
}

class Names : public qhtest::NsDirTest {};

TEST_F(Names, BadNamesAreRefusedByEveryKind) {
  // Both the empty name and one of 251 plain bytes fail encoding, so creating or opening any kind
  // returns `BadName` and leaves no object behind.
  for (const std::string& bad : {std::string(), std::string(251, 'x')}) {
    SharedMemory m;
    Event e;
    NamedMutex x;
    EXPECT_EQ(SharedMemory::create(bad, 64, m), Err::BadName);
    EXPECT_EQ(SharedMemory::open(bad, m), Err::BadName);
    EXPECT_EQ(Event::create(bad, true, false, e), Err::BadName);
    EXPECT_EQ(Event::open(bad, e), Err::BadName);
    EXPECT_EQ(NamedMutex::create(bad, false, x), Err::BadName);
    EXPECT_EQ(NamedMutex::open(bad, x), Err::BadName);
    EXPECT_FALSE(objectExists(bad));
  }
}

TEST_F(Names, EscapingNamesStayInsideTheDirectoryAndAreCaseSensitive) {
  SharedMemory up, low, dots, slash;
  ASSERT_EQ(SharedMemory::create("Name", 16, up), Err::Ok);
  ASSERT_EQ(SharedMemory::create("name", 16, low), Err::Ok);
  ASSERT_EQ(SharedMemory::create("../x", 16, dots), Err::Ok);
  ASSERT_EQ(SharedMemory::create("a/b", 16, slash), Err::Ok);
  // A byte written through "Name" must not appear in "name": names differing only in case are
  // distinct files.
  static_cast<char*>(up.data())[0] = 'U';
  EXPECT_EQ(static_cast<char*>(low.data())[0], 0);

  auto files = objectFiles();
  // Sorted because directory iteration order is unspecified.
  std::sort(files.begin(), files.end());
  // Each memory beside its creator's lock file and liveness mark, under the
  // same encoding.
  EXPECT_EQ(files, (std::vector<std::string>{"%2E%2E%2Fx", "%2E%2E%2Fx.live", "%2E%2E%2Fx.lock", "Name", "Name.live",
                                             "Name.lock", "a%2Fb", "a%2Fb.live", "a%2Fb.lock", "name", "name.live",
                                             "name.lock"}));
  // The escaped "../x" must not have produced a file named x beside the namespace directory.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir_).parent_path() / "x"));
}

TEST_F(Names, NamespaceDirectoryMustBePrivate) {
  SharedMemory m;
  ASSERT_EQ(SharedMemory::create("first", 16, m), Err::Ok) << "mkdtemp gives 0700";
  m.close();

  // Once group and others have access, creating fails with `Io`, and looking up the earlier name
  // also reports nothing.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  EXPECT_EQ(SharedMemory::create("open-to-others", 16, m), Err::Io);
  EXPECT_FALSE(objectExists("first"));
  ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);

  // A symlink in place of the directory is refused too, even to our own dir.
  std::string link = dir_ + "/link";
  // The link points at the real private directory, yet naming the namespace through it still
  // fails.
  ASSERT_EQ(symlink(dir_.c_str(), link.c_str()), 0);
  setenv("QUAYHOLD_NS_DIR", link.c_str(), 1);
  EXPECT_EQ(SharedMemory::create("via-link", 16, m), Err::Io);

  // A relative path would be each program's own folder: refused, not made.
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  setenv("QUAYHOLD_NS_DIR", "relative-ns", 1);
  std::string why;
  EXPECT_FALSE(namespaceUsable(&why));
  EXPECT_NE(why.find("it is a relative path"), std::string::npos) << why;
  EXPECT_EQ(SharedMemory::create("relative", 16, m), Err::Io);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/relative-ns"));
  std::filesystem::current_path(cwd);

  // A directory that does not exist yet is made, private.
  std::string fresh = dir_ + "/sub";
  setenv("QUAYHOLD_NS_DIR", fresh.c_str(), 1);
  // A missing directory is created with mode 0700, and `namespaceDir` then reports that path
  // unchanged.
  ASSERT_EQ(SharedMemory::create("fresh", 16, m), Err::Ok);
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(namespaceDir(), fresh);
}

TEST(NameEncoding, DefaultNamespaceIsPerUser) {
  // With the variable unset, the default path contains the caller's uid, so each user gets a
  // separate namespace.
  unsetenv("QUAYHOLD_NS_DIR");
  EXPECT_EQ(namespaceDir(), "/dev/shm/quayhold-" + std::to_string(getuid()));
}

}  // namespace
