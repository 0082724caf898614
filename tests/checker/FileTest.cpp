/*
 * Exercises the file helpers through their backslash path texts: MappedFile and its failures,
 * FileExists and PathExists with wildcards and relative parts, the current-directory guard, and
 * the breadth-first walk of FileSearch. Win converts a real path into the form the library takes.
 * InDir switches the working directory for one test and restores it when it goes out of scope. Two
 * tests shrink a mapped file under the reader: inside Visit the resulting bus fault becomes a
 * ZkvException, while outside it the process still dies by SIGBUS. The search tests check visit
 * order, full against relative names, link loops, and directories that cannot be entered or
 * listed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <filesystem>
#include <string>
#include <vector>

#include "FileSearch.h"
#include "FileUtil.h"
#include "TestSupport.h"
#include "ZkvException.h"

namespace fs = std::filesystem;
using checker_test::TempDir;
using checker_test::WriteFile;
using zkv::FileName;
using zkv::ZipString;
using zkv::ZkvException;

namespace {

// Path texts of the library use '\' separators.
std::string Win(const fs::path& p) {
    // Every '/' becomes '\', so /tmp/x/a.bin is handed over as \tmp\x\a.bin.
    std::string s = p.string();
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

// Runs the test body in dir and returns to where it was.
class InDir {
public:
    // The old directory is saved before the switch, so the destructor returns there even when an
    // assertion ends the test body early.
    explicit InDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~InDir() { fs::current_path(old_); }

private:
    fs::path old_;
};

}  // namespace

TEST(MappedFileTest, MapsWholeFileAndReportsFailures) {
    TempDir dir;
    WriteFile(dir / "a.bin", std::string(65535, 'x'));
    WriteFile(dir / "empty", "");
    fs::create_directory(dir / "subdir");

    // 65535 bytes is not a multiple of any page size, so the last byte lies in a partly filled
    // page.
    const zkv::MappedFile file(ZipString(Win(dir / "a.bin")));
    ASSERT_EQ(file.Size(), 65535u);
    EXPECT_EQ(file.Data()[0], 'x');
    EXPECT_EQ(file.Data()[65534], 'x');
    EXPECT_EQ(zkv::GetFileSizeByName(ZipString(Win(dir / "a.bin"))), 65535u);
    // A missing file reports 0xFFFF as its size, unlike the empty file's 0.
    EXPECT_EQ(zkv::GetFileSizeByName(ZipString(Win(dir / "missing"))), 0xFFFFu);
    EXPECT_EQ(zkv::GetFileSizeByName(ZipString(Win(dir / "empty"))), 0u);

    struct Row {
        std::string name;
        std::int32_t code;
        std::uint32_t line;
    };
    const Row rows[] = {
        {Win(dir / "missing"), 0xF021, 23},
        {Win(dir / "subdir"), 0xF021, 23},  // a directory is not a file to be summed
        {Win(dir / "empty"), 0xF036, 36},   // nothing to map
    };
    for (const Row& r : rows) {
        try {
            zkv::MappedFile m{ZipString(r.name)};
            ADD_FAILURE() << r.name << ": no exception";
        } catch (const ZkvException& e) {
            EXPECT_EQ(e.code, r.code) << r.name;
            EXPECT_EQ(e.line, r.line) << r.name;
            EXPECT_STREQ(e.sourceFile, "ZkvStdl12");
            EXPECT_EQ(std::string(e.info), r.name);
        }
    }
}

namespace {

// Shared between the test and the visit callbacks: the path to shrink, the number of calls, and
// the last byte read.
struct ShrinkContext {
    fs::path path;
    int calls = 0;
    std::uint8_t last = 0;
};

// Cuts the file to one page and then reads its old last byte, which the file
// no longer backs.
void ShrinkAndReadEnd(void* context, const std::uint8_t* data, std::uint64_t size) {
    auto* c = static_cast<ShrinkContext*>(context);
    ++c->calls;
    fs::resize_file(c->path, 4096);
    // The volatile read stops the compiler from dropping or moving the access, so the fault
    // happens inside the callback.
    c->last = *static_cast<const volatile std::uint8_t*>(data + size - 1);
}

void ReadEnd(void* context, const std::uint8_t* data, std::uint64_t size) {
    auto* c = static_cast<ShrinkContext*>(context);
    ++c->calls;
    c->last = data[size - 1];
}

}  // namespace

TEST(MappedFileTest, FileCutShortWhileReadRaisesInsteadOfEndingTheProcess) {
    TempDir dir;
    WriteFile(dir / "shrinks.bin", std::string(1 << 20, 'x'));
    ShrinkContext context{dir / "shrinks.bin"};
    {
        const zkv::MappedFile file(ZipString(Win(context.path)));
        try {
            file.Visit(ShrinkAndReadEnd, &context);
            ADD_FAILURE() << "no exception";
        } catch (const ZkvException& e) {
            EXPECT_EQ(e.code, 0xF037);
            EXPECT_EQ(e.line, 52u);
            EXPECT_EQ(std::string(e.info), Win(context.path));
            EXPECT_EQ(std::string(e.additionalInfo), "file changed while being read");
        }
        // The callback ran once; the exception ended it at the faulting read.
        EXPECT_EQ(context.calls, 1);
    }
    // The thread reads mappings as before once the fault was caught.
    context.calls = 0;
    const zkv::MappedFile again(ZipString(Win(context.path)));
    again.Visit(ReadEnd, &context);
    EXPECT_EQ(context.calls, 1);
    // The last byte of the shrunk file is still 'x', because the cut kept the first 4096 bytes.
    EXPECT_EQ(context.last, 'x');
}

// The death test below needs the kernel's SIGBUS to end its child. Under
// AddressSanitizer the sanitizer would take the signal first, report it and
// exit with status 1; leaving SIGBUS alone keeps the test meaning the same in
// every build (a fault nothing guards still kills the checker).
extern "C" const char* __asan_default_options() { return "handle_sigbus=0"; }

TEST(MappedFileDeathTest, FaultOutsideAGuardedReadStillEndsTheProcess) {
    TempDir dir;
    WriteFile(dir / "shrinks.bin", std::string(1 << 20, 'x'));
    // If the handler installed by Visit swallowed faults outside a visit, the child would exit
    // normally and the death test would fail.
    ShrinkContext context{dir / "shrinks.bin"};
    // Installs the handler, then faults on a mapping that no visit guards.
    EXPECT_EXIT(
        {
            const zkv::MappedFile file(ZipString(Win(context.path)));
            file.Visit(ReadEnd, &context);
            fs::resize_file(context.path, 4096);
            std::printf("%d", *static_cast<const volatile std::uint8_t*>(file.Data() + file.Size() - 1));
        },
        ::testing::KilledBySignal(SIGBUS), "");
}

TEST(FileUtilTest, ExistsCurrentDirAndBackslashes) {
    TempDir dir;
    WriteFile(dir / "one.txt", "1");
    WriteFile(dir / "a[1].txt", "literal brackets");
    WriteFile(dir / "b1.txt", "would match b[1].txt as a glob class");
    // A link to nothing must count as absent, not as an existing name.
    fs::create_symlink("nowhere", dir / "dangling");
    fs::create_directory(dir / "dir");
    InDir in(dir.Path());

    EXPECT_TRUE(zkv::FileExists(ZipString("one.txt")));
    // A trailing backslash on a directory name is accepted.
    EXPECT_TRUE(zkv::FileExists(ZipString("dir\\")));
    EXPECT_TRUE(zkv::FileExists(ZipString("dir")));
    EXPECT_TRUE(zkv::FileExists(ZipString("*.txt")));
    EXPECT_TRUE(zkv::FileExists(ZipString("a[1].txt")));
    // Brackets are ordinary characters, with or without wildcards beside them.
    EXPECT_FALSE(zkv::FileExists(ZipString("b[1].txt")));
    EXPECT_FALSE(zkv::FileExists(ZipString("b[1]*")));
    // Here '?' stands for the dot, so "a[1]?txt" finds "a[1].txt" while the brackets match
    // themselves.
    EXPECT_TRUE(zkv::FileExists(ZipString("a[1]?txt")));
    EXPECT_FALSE(zkv::FileExists(ZipString("dangling")));
    EXPECT_FALSE(zkv::FileExists(ZipString("")));
    EXPECT_FALSE(zkv::FileExists(ZipString("*.none")));
    EXPECT_FALSE(zkv::FileExists(ZipString("two.txt")));

    // The current directory comes back in backslash form with a trailing separator.
    const ZipString cwd = zkv::GetCurrentDir();
    EXPECT_EQ(std::string(cwd), Win(fs::current_path()) + "\\");

    // PathExists rewrites its argument into an absolute path: "." becomes the current directory,
    // and "dir\..\one.txt" becomes that directory followed by "one.txt".
    ZipString path(".");
    EXPECT_TRUE(zkv::PathExists(path));
    EXPECT_EQ(std::string(path), std::string(cwd));
    ZipString rel("dir\\..\\one.txt");
    EXPECT_TRUE(zkv::PathExists(rel));
    EXPECT_EQ(std::string(rel), std::string(cwd) + "one.txt");

    // A backslash is added only when one is missing, and an empty text stays empty.
    for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"", ""}, {"C:\\data\\", "C:\\data\\"}, {"C:\\data", "C:\\data\\"}}) {
        ZipString s(in);
        zkv::AppendBackslash(s);
        EXPECT_EQ(std::string(s), out);
    }
}

TEST(FileUtilTest, CurrentDirGuardRestoresOnException) {
    TempDir dir;
    fs::create_directory(dir / "inner");
    const fs::path before = fs::current_path();
    try {
        // The guard restores the directory in its destructor, which runs while the thrown 42
        // unwinds the scope.
        zkv::CurrentDirGuard guard;
        fs::current_path(dir / "inner");
        throw 42;
    } catch (int) {
    }
    EXPECT_EQ(fs::current_path(), before);
}

namespace {

// Collects the names handed to the directory callback, returning true each time so the walk goes
// on; fullPaths is passed as the fourth Search flag.
std::vector<std::string> WalkDirs(const fs::path& start, bool fullPaths) {
    std::vector<std::string> seen;
    zkv::FileSearch walk{FileName(Win(start))};
    walk.SetCallbacks(nullptr,
                      [&](FileName d) {
                          seen.emplace_back(d.c_str());
                          return true;
                      },
                      nullptr);
    walk.Search(true, false, false, fullPaths);
    return seen;
}

}  // namespace

TEST(FileSearchTest, BreadthFirstOrderAndPaths) {
    TempDir dir;
    for (const char* d : {"A/A1", "A/A2", "B/B1"}) fs::create_directories(dir / d);
    WriteFile(dir / "top.txt", "t");
    WriteFile(dir / "A/inner.txt", "i");
    const fs::path before = fs::current_path();

    // Breadth first: both top-level directories come before any of their children, each with a
    // trailing backslash.
    EXPECT_EQ(WalkDirs(dir.Path(), false),
              (std::vector<std::string>{"A\\", "B\\", "A\\A1\\", "A\\A2\\", "B\\B1\\"}));
    const std::string root = Win(dir.Path()) + "\\";
    EXPECT_EQ(WalkDirs(dir.Path(), true),
              (std::vector<std::string>{root + "A\\", root + "B\\", root + "A\\A1\\", root + "A\\A2\\",
                                        root + "B\\B1\\"}));
    // The walk leaves the working directory where it found it.
    EXPECT_EQ(fs::current_path(), before);

    zkv::FileSearch files{FileName(Win(dir.Path()))};
    // This call fills results with file paths relative to the start, the top-level file before the
    // nested one.
    files.Search(true, false, true, false);
    std::vector<std::string> names;
    for (const auto& f : files.results) names.emplace_back(f.c_str());
    EXPECT_EQ(names, (std::vector<std::string>{"top.txt", "A\\inner.txt"}));
    files.Search(true, false, true, false);  // the results list starts empty each time
    EXPECT_EQ(files.results.size(), 2u);
}

TEST(FileSearchTest, DirectoryLinksAreWalkedOnceEach) {
    TempDir dir;
    TempDir outside;
    fs::create_directories(dir / "A");
    fs::create_directories(dir / "data/inner");
    fs::create_directories(outside / "deep");
    fs::create_directory_symlink("..", dir / "A" / "loop");             // back to the start
    fs::create_directory_symlink("../data", dir / "A" / "data-link");   // a second way in
    fs::create_directory_symlink(outside.Path(), dir / "A" / "ext");    // a tree elsewhere
    fs::create_directory_symlink("../..", dir / "data/inner/up");       // a loop two levels down
    fs::create_symlink("nowhere", dir / "dangling");
    // Each physical directory is walked once: "loop" and "up" lead back to the start and
    // "data-link" leads to data, so none of them is listed. "ext" leads out of the tree and is
    // walked along with its child "deep".
    EXPECT_EQ(WalkDirs(dir.Path(), false),
              (std::vector<std::string>{"A\\", "data\\", "A\\ext\\", "data\\inner\\", "A\\ext\\deep\\"}));

    zkv::FileSearch walk{FileName(Win(dir.Path()))};
    // This call records each skipped entry with its reason: the dangling link first, then the
    // repeated directories in walk order.
    walk.Search(true, true, true, false);
    std::vector<std::string> skipped;
    for (const auto& s : walk.skipped) skipped.push_back(s.path + ": " + s.reason);
    EXPECT_EQ(skipped, (std::vector<std::string>{
                           "dangling: dangling symbolic link",
                           "A\\data-link\\: the same directory as data\\, not walked again",
                           "A\\loop\\: the same directory as ., not walked again",
                           "data\\inner\\up\\: the same directory as ., not walked again",
                       }));
}

TEST(FileSearchTest, StartPathHoldingABackslash) {
    // Linux names may hold a '\\', which the path texts also use as the
    // separator: the walk must not need to find the start again by its text.
    TempDir dir;
    const fs::path start = dir / "odd\\name";
    WriteFile(start / "sub/f.txt", "f");
    InDir in(start);
    zkv::FileSearch walk{FileName(".")};
    walk.Search(true, false, true, false);
    std::vector<std::string> names;
    for (const auto& f : walk.results) names.emplace_back(f.c_str());
    // The result is relative to the start, so the start's odd name never has to be parsed.
    EXPECT_EQ(names, (std::vector<std::string>{"sub\\f.txt"}));
}

TEST(FileSearchTest, StartDirectoryThatCannotBeEntered) {
    TempDir dir;
    const std::string missing = Win(dir / "missing");
    zkv::FileSearch walk{FileName(missing)};
    try {
        walk.Search(false, false, true, false);
        FAIL();
    } catch (const ZkvException& e) {
        EXPECT_EQ(e.code, 0xF022);
        EXPECT_EQ(e.line, 148u);
        EXPECT_EQ(std::string(e.info), missing + "\\");
    }
}

TEST(FileSearchTest, UnlistableDirectoryIsReportedAndTheWalkGoesOn) {
    // Root ignores the removed rights, so the listing failure this test needs would not happen.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
    TempDir dir;
    for (const char* d : {"A/A1", "B/B1", "C"}) fs::create_directories(dir / d);
    // The owner loses read and write on B, and the owner's bits are the ones that apply to this
    // process, so B can be entered but not listed.
    fs::permissions(dir / "B", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::remove);

    std::vector<std::string> failed;
    std::vector<std::string> seen;
    zkv::FileSearch walk{FileName(Win(dir.Path()))};
    walk.SetCallbacks(nullptr,
                      [&](FileName d) {
                          seen.emplace_back(d.c_str());
                          return true;
                      },
                      [&](FileName d) {
                          failed.emplace_back(d.c_str());
                          return true;
                      });
    walk.Search(true, false, false, false);
    // B is still reported as found, but its child B1 never appears; A's child comes after all
    // three top-level names.
    EXPECT_EQ(seen, (std::vector<std::string>{"A\\", "B\\", "C\\", "A\\A1\\"}));
    ASSERT_EQ(failed.size(), 1u);
    // The failure callback gets the full path even though the directory callback got relative
    // names, and returning true lets the walk continue.
    EXPECT_EQ(failed[0], Win(dir.Path()) + "\\B\\");

    // Without a callback the failure ends the walk with an error, never silently.
    zkv::FileSearch strict{FileName(Win(dir.Path()))};
    try {
        strict.Search(true, false, false, false);
        FAIL();
    } catch (const ZkvException& e) {
        EXPECT_TRUE(e.code == 0xF022 || e.code == 0xF044) << std::hex << e.code;
    }
}
