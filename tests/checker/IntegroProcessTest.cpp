// Integro run as a separate process on fixture trees in private directories.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Crc32.h"
#include "FileCrc.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using checker_test::ListBody;
using checker_test::OpenToAll;
using checker_test::ReadFile;
using checker_test::RightsCanBite;
using checker_test::RunIntegro;
using checker_test::TempDir;
using checker_test::WriteFile;

namespace {

// The first line of standard output in check and generate modes; the help text appears without it.
const std::string kBanner = "Integro r1.3 by Varnholt. Use /? for help.\n";

// Builds the table first because the sum reads it; CrcText gives lowercase hex, "abc" giving
// 352441c2, and the text can be shorter than eight digits.
std::string CrcOf(const std::string& bytes) {
    integro::BuildCrcTable();
    return integro::CrcText(
        integro::Crc32(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// What main writes for a catalogue error: a line end, the report, a line end.
std::string ErrorReport(int code, const char* source, int line, const std::string& body,
                        const std::string& additional = "") {
    char head[160];
    std::snprintf(head, sizeof head, "\n\n\nAn error %d(0x%x) occurred in %s, line %d:\n\n\t", code, code,
                  source, line);
    std::string report = head + body + "\n";
    if (!additional.empty()) report += "\n\nAdditional info: " + additional + "\n\n";
    return report + "\n";
}

// Integro run with a limit on the size of the files it writes (its standard
// output and error files included).
checker_test::RunResult RunWithFileSizeLimit(const fs::path& dir, const std::vector<std::string>& args,
                                             rlim_t limit) {
    // Optional, so the process can be constructed between the two setrlimit calls and still be
    // used after them.
    std::optional<checker_test::IntegroProcess> run;
    // Limits are inherited: set only while the program is started.
    rlimit old{};
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Only the soft limit changes; the hard limit stays, so the old soft limit can be set back.
    const rlimit tight{limit, old.rlim_max};
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    run.emplace(dir, args);
    // Restored before waiting, so files the test itself writes later are not cut short.
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    return run->Wait();
}

}  // namespace

TEST(IntegroHelpTest, HelpTextWithoutBanner) {
    TempDir dir;
    const std::string help =
        "\nIntegro r1.3, a utility by Varnholt.\n\n"
        "Integro tests the integrity of the files in the release.\n"
        "It uses the supplied file Integro.sfv which must be located\n"
        "in the release directory. \n\nUsage:\n\n\tIntegro [options] \n\nwhere:\n"
        "\toptions are one or more available options prepended by '/' or '-',\n\n"
        "Available options: \n\n"
        "\tg\tGenerate Sfv Files\n\tr\tRecurse subdirectories\n"
        "\tx\tDo not generate common SFV files in subdiretories.\n"
        "\ts\tScript mode (no message boxes).\n"
        "\te\tCreate an SFV file for every file found.\n";
    // Both option signs and both letter cases ask for help, even inside a longer argument such as
    // "x/hy" and next to "/g". Help is printed without the banner and ends with status 0.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-?"}, {"/?"}, {"-h"}, {"/H"}, {"x/hy"}, {"-?", "/g"}}) {
        const auto r = RunIntegro(dir.Path(), args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out, help) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
    }
    EXPECT_TRUE(fs::is_empty(dir.Path()));  // "-?" with "/g" generated nothing
}

TEST(IntegroGenerateTest, FlatDirectory) {
    TempDir dir;
    WriteFile(dir / "a.txt", "abc");
    WriteFile(dir / "empty.dat", "");
    const auto r = RunIntegro(dir.Path(), {"/G"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err, "");
    // Each file gets a line of its name and checksum ending in CRLF; an empty file's checksum is
    // 0.
    EXPECT_EQ(ListBody(ReadFile(dir / "Integro.sfv")), "a.txt 352441c2\r\nempty.dat 0\r\n");
}

TEST(IntegroGenerateTest, RecursiveTreeWithAndWithoutDirectoryLists) {
    TempDir dir;
    WriteFile(dir / "a.txt", "abc");
    WriteFile(dir / "sub/x.bin", "x-content");
    WriteFile(dir / "sub/deep/y.txt", "yy");
    WriteFile(dir / "sub/deep/z.txt", "");
    // A directory holding only an old list: that list is not summed as a file, and it is rewritten
    // with no entries.
    WriteFile(dir / "zz/Integro.sfv", "stale list, never summed");
    fs::create_directories(dir / "emptydir");
    const std::string x = CrcOf("x-content");
    const std::string y = CrcOf("yy");

    // The root list names every file below it by backslash path, and each directory holding files
    // gets its own list of its own names; emptydir gets none.
    auto r = RunIntegro(dir.Path(), {"-g", "-r"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ListBody(ReadFile(dir / "Integro.sfv")),
              "a.txt 352441c2\r\nsub\\x.bin " + x + "\r\nsub\\deep\\y.txt " + y +
                  "\r\nsub\\deep\\z.txt 0\r\n");
    EXPECT_EQ(ListBody(ReadFile(dir / "sub/Integro.sfv")), "x.bin " + x + "\r\n");
    EXPECT_EQ(ListBody(ReadFile(dir / "sub/deep/Integro.sfv")), "y.txt " + y + "\r\nz.txt 0\r\n");
    EXPECT_EQ(ListBody(ReadFile(dir / "zz/Integro.sfv")), "");  // header alone
    EXPECT_FALSE(fs::exists(dir / "emptydir/Integro.sfv"));

    // Every generated list checks clean in its own directory.
    for (const char* d : {"", "sub", "sub/deep"}) {
        const auto check = RunIntegro(dir / d, {"/s"});
        EXPECT_EQ(check.status, 0) << d << check.out << check.err;
    }

    fs::remove(dir / "sub/Integro.sfv");
    fs::remove(dir / "sub/deep/Integro.sfv");
    // With -x the subdirectory lists are not written while the root list stays the same; the order
    // of the options does not matter.
    r = RunIntegro(dir.Path(), {"-r", "-x", "-g"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ListBody(ReadFile(dir / "Integro.sfv")),
              "a.txt 352441c2\r\nsub\\x.bin " + x + "\r\nsub\\deep\\y.txt " + y +
                  "\r\nsub\\deep\\z.txt 0\r\n");
    EXPECT_FALSE(fs::exists(dir / "sub/Integro.sfv"));
    EXPECT_FALSE(fs::exists(dir / "sub/deep/Integro.sfv"));
}

TEST(IntegroGenerateTest, PerFileListsAndSecondRun) {
    TempDir dir;
    WriteFile(dir / "a.txt", "abc");
    WriteFile(dir / "e.dat", "");
    // A file named "Integro" would get the per-file list "Integro.sfv", which is the directory
    // list. That list is refused with a warning, and the file is still summed into the directory
    // list.
    WriteFile(dir / "Integro", "would clobber the list");
    WriteFile(dir / "sub/b.txt", "bb");
    const std::string b = CrcOf("bb");
    const std::string own = CrcOf("would clobber the list");

    auto r = RunIntegro(dir.Path(), {"-g", "-e", "-r"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Warning: Integro: its own list would replace the directory list Integro.sfv"),
              std::string::npos)
        << r.err;
    // Per-file lists are compared raw: each holds exactly one line.
    EXPECT_EQ(ReadFile(dir / "a.txt.sfv"), "a.txt 352441c2\r\n");
    EXPECT_EQ(ReadFile(dir / "e.dat.sfv"), "e.dat 0\r\n");
    EXPECT_EQ(ReadFile(dir / "sub/b.txt.sfv"), "b.txt " + b + "\r\n");
    EXPECT_EQ(ListBody(ReadFile(dir / "Integro.sfv")),
              "Integro " + own + "\r\na.txt 352441c2\r\ne.dat 0\r\nsub\\b.txt " + b + "\r\n");
    EXPECT_EQ(ListBody(ReadFile(dir / "sub/Integro.sfv")), "b.txt " + b + "\r\n");

    // The second run sums the first run's per-file lists as they are after
    // this run rewrote them, and gives each a list of its own.
    r = RunIntegro(dir.Path(), {"-g", "-e"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The per-file list a.txt.sfv is itself summed now; it holds "a.txt 352441c2" with CRLF, so
    // its own list carries the CRC of that text.
    const std::string aList = CrcOf("a.txt 352441c2\r\n");
    EXPECT_EQ(ReadFile(dir / "a.txt.sfv.sfv"), "a.txt.sfv " + aList + "\r\n");
    const auto check = RunIntegro(dir.Path(), {"-s"});
    EXPECT_EQ(check.status, 0) << check.out;
}

TEST(IntegroGenerateTest, PerFileListsNeverOverwriteAnOpenList) {
    TempDir dir;
    WriteFile(dir / "a.txt", "abc");
    WriteFile(dir / "Integro.sfv", "stale root list");
    WriteFile(dir / "sub/Integro.sfv", "stale directory list");
    for (const char* n : {"b", "c", "d", "e"}) WriteFile(dir / "sub" / n, "abc");
    struct Link {
        const char* name;
        const char* target;
        bool symbolic;
        const char* list;
    };
    // Each link makes a file's per-file list name lead to a directory list written in this run: b
    // and c lead to the root list, d and e to sub's list. In each pair one link is symbolic and
    // the other hard.
    const Link links[] = {
        {"b.sfv", "../Integro.sfv", true, "root"},
        {"c.sfv", "Integro.sfv", false, "root"},  // hard link to the root list
        {"d.sfv", "sub/Integro.sfv", false, "directory"},
        {"e.sfv", "Integro.sfv", true, "directory"},
    };
    for (const Link& l : links) {
        if (l.symbolic) {
            fs::create_symlink(l.target, dir / "sub" / l.name);
        } else {
            fs::create_hard_link(dir / l.target, dir / "sub" / l.name);
        }
    }
    const auto r = RunIntegro(dir.Path(), {"/g", "/r", "/e"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const Link& l : links) {
        // The first character of the link name is the file's name, "b" for "b.sfv".
        const std::string file(l.name, 1);
        EXPECT_NE(r.err.find("Warning: sub\\" + file + ": its own list would replace the " + l.list +
                             " list Integro.sfv, not written"),
                  std::string::npos)
            << l.name << "\n"
            << r.err;
        // Each link keeps its kind after the run.
        EXPECT_EQ(fs::is_symlink(dir / "sub" / l.name), l.symbolic) << l.name;
    }
    const std::string root = ListBody(ReadFile(dir / "Integro.sfv"));
    const std::string sub = ListBody(ReadFile(dir / "sub/Integro.sfv"));
    EXPECT_EQ(root.find('\0'), std::string::npos);
    EXPECT_EQ(sub.find('\0'), std::string::npos);
    // The root list starts with the top-level file and then sub's files, with the linked names
    // among them, each carrying the CRC of "abc".
    EXPECT_EQ(root.rfind("a.txt 352441c2\r\nsub\\b 352441c2\r\n", 0), 0u) << root;
    for (const char* n : {"b", "c", "d", "e"}) {
        EXPECT_NE(root.find(std::string("sub\\") + n + " 352441c2\r\n"), std::string::npos) << n << root;
        EXPECT_NE(sub.find(std::string(n) + " 352441c2\r\n"), std::string::npos) << n << sub;
    }
}

TEST(IntegroGenerateTest, ChecksumWithoutLeadingZeros) {
    TempDir dir;
    std::string content;
    // Tries k0, k1 and so on until a content's CRC text is shorter than eight digits, so the list
    // must show the same short form.
    for (int i = 0;; ++i) {
        content = "k" + std::to_string(i);
        if (CrcOf(content).size() < 8) break;
    }
    WriteFile(dir / "f", content);
    ASSERT_EQ(RunIntegro(dir.Path(), {"-g"}).status, 0);
    EXPECT_EQ(ListBody(ReadFile(dir / "Integro.sfv")), "f " + CrcOf(content) + "\r\n");
}

TEST(IntegroGenerateTest, NamesThatNoListLineCanHoldAreReported) {
    TempDir dir;
    WriteFile(dir / "ok.txt", "abc");
    // Each name starts with a blank, tab or semicolon, or holds a backslash, line break or 0x1A
    // byte. None of them may appear in the root list; the directory " blankdir" puts its file's
    // path in the same position.
    for (const char* bad : {" lead", "\ttab", ";semi", "back\\slash", "new\nline", "car\rret", "ctrl\x1Az"}) {
        WriteFile(dir / bad, "x");
    }
    WriteFile(dir / " blankdir/inner.txt", "abc");
    // Four levels of 245 characters: with a name of 6 characters the root
    // list's line has 999 characters and fits the check mode's buffer, with 7
    // it has 1,000 and does not.
    const std::string level(245, 'd');
    // The path part is four levels of 245 characters plus four backslashes, 984 characters; "
    // 352441c2" adds 9, so "f12345" makes a line of 999 and "f123456" one of 1,000.
    const fs::path deep = dir / level / level / level / level;
    const std::string deepShown = level + "\\" + level + "\\" + level + "\\" + level + "\\";
    WriteFile(deep / "f12345", "abc");
    WriteFile(deep / "f123456", "abc");
    auto r = RunIntegro(dir.Path(), {"-g", "-r"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ListBody(ReadFile(dir / "Integro.sfv")),
              "ok.txt 352441c2\r\n" + deepShown + "f12345 352441c2\r\n");
    for (const std::string& shown : std::vector<std::string>{
             " lead: file name cannot", "\ttab: file name cannot", ";semi: file name cannot",
          "back\\slash: name holds a backslash", "new\nline: file name cannot", "ctrl\x1Az: file name cannot",
          " blankdir\\inner.txt: path cannot be written to a line of the root list",
          deepShown + "f123456: path cannot be written to a line of the root list"}) {
        EXPECT_NE(r.err.find("Warning: " + shown), std::string::npos) << shown << "\n" << r.err;
    }
    // The files still go into their own directories' lists.
    EXPECT_EQ(ListBody(ReadFile(dir / " blankdir/Integro.sfv")), "inner.txt 352441c2\r\n");
    EXPECT_EQ(ListBody(ReadFile(deep / "Integro.sfv")), "f12345 352441c2\r\nf123456 352441c2\r\n");
    // Whatever was written, the check mode reads back.
    r = RunIntegro(dir.Path(), {"-s"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(IntegroGenerateTest, DirectoryLinksAreWalkedAndLoopsCut) {
    TempDir dir;
    TempDir outside;
    WriteFile(dir / "sub/a.txt", "abc");
    fs::create_directory_symlink("..", dir / "sub/up");
    WriteFile(outside / "o.txt", "abc");
    fs::create_directory_symlink(outside.Path(), dir / "linked");
    WriteFile(dir / "target.txt", "abc");
    fs::create_symlink("target.txt", dir / "link.txt");
    const auto r = RunIntegro(dir.Path(), {"-g", "-r"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Both the file link and its target are summed. The linked outside tree appears under its link
    // name and also gets a list of its own in the outside directory.
    EXPECT_EQ(ListBody(ReadFile(dir / "Integro.sfv")),
              "link.txt 352441c2\r\ntarget.txt 352441c2\r\nlinked\\o.txt 352441c2\r\nsub\\a.txt 352441c2\r\n");
    EXPECT_EQ(ListBody(ReadFile(outside / "Integro.sfv")), "o.txt 352441c2\r\n");
    // The loop back to the start is the only warning.
    EXPECT_EQ(r.err, "Warning: sub\\up\\: the same directory as ., not walked again\n");
    const auto check = RunIntegro(dir.Path(), {"-s"});
    EXPECT_EQ(check.status, 0) << check.out;
}

TEST(IntegroGenerateTest, StartDirectoryWhosePathHoldsABackslash) {
    TempDir dir;
    // The start's own name holds a backslash, which must not split it when paths are built from
    // the start.
    const fs::path start = dir / "release\\v1";
    WriteFile(start / "a.txt", "abc");
    WriteFile(start / "sub/b.txt", "abc");
    const auto r = RunIntegro(start, {"-g", "-r"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ListBody(ReadFile(start / "Integro.sfv")), "a.txt 352441c2\r\nsub\\b.txt 352441c2\r\n");
    EXPECT_EQ(ListBody(ReadFile(start / "sub/Integro.sfv")), "b.txt 352441c2\r\n");
    const auto check = RunIntegro(start, {"-s"});
    EXPECT_EQ(check.status, 0) << check.out;
}

TEST(IntegroGenerateTest, ListThatCannotBeCreatedLosesNoOtherList) {
    TempDir dir;
    WriteFile(dir / "a.txt", "abc");
    WriteFile(dir / "sub/b.txt", "abc");
    WriteFile(dir / "sub2/c.txt", "abc");
    WriteFile(dir / "sub3/d.txt", "abc");
    // Neither sub's nor sub3's directory list can be created.
    fs::create_directory(dir / "sub/Integro.sfv");
    fs::create_directory(dir / "sub3/Integro.sfv");
    // Directories named Integro.sfv block two lists. Each gets a warning, the other lists are
    // written, and the run ends with 0xF02E, whose report names the first failure and counts both.
    auto r = RunIntegro(dir.Path(), {"-g", "-r"});
    EXPECT_EQ(r.status, 0x2E) << r.err;
    EXPECT_EQ(r.err, "Warning: sub\\Integro.sfv: list cannot be created (Is a directory), its lines are left out\n"
                     "Warning: sub3\\Integro.sfv: list cannot be created (Is a directory), its lines are left out\n" +
                         ErrorReport(0xF02E, "Integro", 410, "Can't create file: sub\\Integro.sfv",
                                     "2 lists could not be created"));
    // Every other list is whole, and the root list names every file.
    EXPECT_EQ(ListBody(ReadFile(dir / "Integro.sfv")),
              "a.txt 352441c2\r\nsub\\b.txt 352441c2\r\nsub2\\c.txt 352441c2\r\nsub3\\d.txt 352441c2\r\n");
    EXPECT_EQ(ListBody(ReadFile(dir / "sub2/Integro.sfv")), "c.txt 352441c2\r\n");

    // One failure alone is reported just as it was met.
    fs::remove(dir / "sub3/Integro.sfv");
    r = RunIntegro(dir.Path(), {"-g", "-r"});
    EXPECT_EQ(r.status, 0x2E) << r.err;
    EXPECT_EQ(r.err, "Warning: sub\\Integro.sfv: list cannot be created (Is a directory), its lines are left out\n" +
                         ErrorReport(0xF02E, "Integro", 410, "Can't create file: sub\\Integro.sfv"));
    EXPECT_EQ(ListBody(ReadFile(dir / "sub3/Integro.sfv")), "d.txt 352441c2\r\n");
}

TEST(IntegroGenerateTest, ListThatCannotBeWrittenSaysWhy) {
    TempDir dir;
    // Two hundred names of about 203 characters each make a list far over the 8192-byte limit.
    for (int i = 0; i < 200; ++i) WriteFile(dir / (std::string(200, 'n') + std::to_string(i)), "abc");
    const auto r = RunWithFileSizeLimit(dir.Path(), {"-g"}, 8192);
    // The limit must surface as a write error with status 0x42, not as the signal the kernel can
    // send when a file grows past its limit.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0x42) << r.err;
    EXPECT_EQ(r.err, ErrorReport(0xF042, "Integro", 420, "Can't write stream: Integro.sfv", "File too large"));
}

TEST(IntegroGenerateTest, OldListAloneWithPerFileLists) {
    TempDir dir;
    WriteFile(dir / "a.txt", "abc");
    WriteFile(dir / "only/Integro.sfv", "old list\r\n");
    WriteFile(dir / "also/Integro.sfv", "old list\r\n");
    WriteFile(dir / "also/b.txt", "abc");
    // "only" holds nothing but an old list: with per-file lists it is left byte for byte and gets
    // no list of its own, while "also", which holds a file, gets a fresh list.
    auto r = RunIntegro(dir.Path(), {"-g", "-r", "-e"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "only/Integro.sfv"), "old list\r\n");
    EXPECT_FALSE(fs::exists(dir / "only/Integro.sfv.sfv"));
    EXPECT_EQ(ListBody(ReadFile(dir / "also/Integro.sfv")), "b.txt 352441c2\r\n");
    // Without per-file lists the old list gives way to one of header lines.
    r = RunIntegro(dir.Path(), {"-g", "-r"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ListBody(ReadFile(dir / "only/Integro.sfv")), "");
}

// The rights are taken from everybody, owner included: run as root the
// program is another user, run unprivileged it is the owner itself.
TEST(IntegroGenerateTest, FailuresWithoutRights) {
    // Without a user whom the rights bind, these failures cannot be produced.
    if (!RightsCanBite()) GTEST_SKIP() << "running as root without a way to drop rights";
    const auto readAndEnter = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    {
        TempDir dir;
        WriteFile(dir / "a.txt", "abc");
        OpenToAll(dir.Path());
        // The directory can be read and entered but not written, so the list cannot be created and
        // the run ends with 0xF02E.
        fs::permissions(dir.Path(), readAndEnter);
        const auto r = RunIntegro(dir.Path(), {"-g"}, true);
        EXPECT_EQ(r.status, 0x2E) << r.err;
        EXPECT_EQ(r.err, ErrorReport(0xF02E, "Integro", 410, "Can't create file: Integro.sfv"));
    }
    {
        TempDir dir;
        WriteFile(dir / "a.txt", "abc");
        WriteFile(dir / "locked.bin", "secret");
        OpenToAll(dir.Path());
        // The unreadable file stops the run with 0xF021, and a.txt, summed before it, stays in the
        // list.
        fs::permissions(dir / "locked.bin", fs::perms::none);
        const auto r = RunIntegro(dir.Path(), {"-g"}, true);
        EXPECT_EQ(r.status, 0x21);
        EXPECT_EQ(r.out, kBanner);
        EXPECT_EQ(r.err, ErrorReport(0xF021, "ZkvStdl12", 23, "Can't open file: locked.bin"));
        // Lines written before the failure stay.
        EXPECT_EQ(ListBody(ReadFile(dir / "Integro.sfv")), "a.txt 352441c2\r\n");
    }
    {
        // A directory that cannot be listed: the others are complete, the
        // failure is reported and the status says so.
        TempDir dir;
        WriteFile(dir / "a/one.txt", "abc");
        WriteFile(dir / "b/two.txt", "abc");
        WriteFile(dir / "c/three.txt", "abc");
        OpenToAll(dir.Path());
        // b can be entered but not listed: the walk warns, goes on with c, and ends with the Win32
        // error as status 0x44.
        fs::permissions(dir / "b", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
        const auto r = RunIntegro(dir.Path(), {"-g", "-r"}, true);
        EXPECT_EQ(r.status, 0x44) << r.err;
        EXPECT_NE(r.err.find("Warning: directory b\\ skipped: Permission denied"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Win32 error: b\\"), std::string::npos) << r.err;
        EXPECT_EQ(ListBody(ReadFile(dir / "Integro.sfv")), "a\\one.txt 352441c2\r\nc\\three.txt 352441c2\r\n");
        EXPECT_EQ(ListBody(ReadFile(dir / "c/Integro.sfv")), "three.txt 352441c2\r\n");
    }
}

TEST(IntegroGenerateTest, ItsOwnUserChecksWhatItGenerated) {
    if (!RightsCanBite()) GTEST_SKIP() << "running as root without a way to drop rights";
    TempDir dir;
    WriteFile(dir / "a.txt", "abc");
    WriteFile(dir / "sub/b.txt", "x");
    OpenToAll(dir.Path());
    // The strictest usual umask: lists readable by their owner alone, who
    // must still be able to check them; no set-id bit on any of them.
    const mode_t old = ::umask(077);
    // Both runs happen under umask 077, and the old mask is restored before any expectation can
    // end the test.
    const auto generated = RunIntegro(dir.Path(), {"-g", "-r"}, true);
    const auto checked = RunIntegro(dir.Path(), {}, true);
    ::umask(old);
    EXPECT_EQ(generated.status, 0) << generated.err;
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    for (const char* list : {"Integro.sfv", "sub/Integro.sfv"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / list).c_str(), &st), 0) << list;
        // Exactly 0600: read and write for the owner, nothing for anybody else, no set-id or
        // sticky bit.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << list;
    }
}

TEST(IntegroCheckTest, OkCorruptAndMissingWithLog) {
    TempDir dir;
    WriteFile(dir / "good.txt", "abc");
    WriteFile(dir / "bad.txt", "abd");
    WriteFile(dir / "sub/inner.txt", "abc");
    WriteFile(dir / "empty", "");
    WriteFile(dir / "empty2", "");
    WriteFile(dir / "my file.txt", "abc");
    // Lines starting with a blank are headers and a line of blanks is skipped. Hex may be upper
    // case or start with 0x, and a name may hold a blank because the checksum follows the last
    // one.
    WriteFile(dir / "Integro.sfv",
              " header one\r\n header two\r\n"
              "good.txt 352441c2\r\n"
              "bad.txt 352441c2\r\n"
              "gone.txt 352441c2\r\n"
              "   \r\n"
              "sub\\inner.txt 352441C2\r\n"
              "empty 0\r\n"
              "empty2 1\r\n"
              "my file.txt 0x352441c2\r\n"
              "sub\\gone 1\r\n");
    auto r = RunIntegro(dir.Path(), {});
    // Any corrupt or missing entry gives status 1, and every entry is still reported in list
    // order.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner +
                         "OK: good.txt\nCorrupt: bad.txt\nMissing: gone.txt\nOK: sub\\inner.txt\n"
                         "OK: empty\nCorrupt: empty2\nOK: my file.txt\nMissing: sub\\gone\n");
    EXPECT_EQ(r.err, "Integro report: File(s) missing and/or damaged, see logfile Integro.log\n");
    const std::string log =
        "Corrupt: bad.txt\r\nMissing: gone.txt\r\nCorrupt: empty2\r\nMissing: sub\\gone\r\n";
    // The log holds only the failures, with CRLF line ends.
    EXPECT_EQ(ReadFile(dir / "Integro.log"), log);

    // Script mode: same status, no message line.
    r = RunIntegro(dir.Path(), {"/s"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");

    // A clean run keeps the old log.
    WriteFile(dir / "Integro.sfv", "good.txt 352441c2\nsub\\inner.txt 352441c2\n");
    r = RunIntegro(dir.Path(), {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + "OK: good.txt\nOK: sub\\inner.txt\n");
    EXPECT_EQ(r.err, "Integro report: All files are present and undamaged\n");
    // A clean run leaves the earlier log in place.
    EXPECT_EQ(ReadFile(dir / "Integro.log"), log);
}

TEST(IntegroCheckTest, BracketNamesAndDanglingLinksThatNameNothingAreMissing) {
    TempDir dir;
    WriteFile(dir / "b1", "abc");  // what "b[1]" would match as a pattern
    WriteFile(dir / "c[2]", "abc");
    fs::create_symlink("nowhere", dir / "dangling");
    // Names are matched literally: "b[1]" finds nothing even though b1 exists, and a dangling link
    // counts as missing.
    WriteFile(dir / "Integro.sfv", "b[1] 352441c2\r\nc[2] 352441c2\r\ndangling 1\r\n");
    const auto r = RunIntegro(dir.Path(), {"-s"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, kBanner + "Missing: b[1]\nOK: c[2]\nMissing: dangling\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(dir / "Integro.log"), "Missing: b[1]\r\nMissing: dangling\r\n");
}

TEST(IntegroCheckTest, ListsOfOtherTools) {
    TempDir dir;
    WriteFile(dir / "a.txt", "abc");
    WriteFile(dir / "b.bin", "x-content");
    std::string crcB = CrcOf("x-content");
    for (char& c : crcB) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    crcB = std::string(8 - crcB.size(), '0') + crcB;
    // Lines starting with ';' are comments, and the zero-padded upper-case checksum is read the
    // same as the short lower-case form.
    WriteFile(dir / "Integro.sfv",
              "; Generated by some other tool\r\n;\r\n; a.txt\r\na.txt 352441C2\r\nb.bin " + crcB + "\r\n");
    auto r = RunIntegro(dir.Path(), {"-s"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, kBanner + "OK: a.txt\nOK: b.bin\n");

    // Stored lists padded with end-of-file bytes end at the first of them.
    for (const char* padding : {"\x1A\x1A\x1A\x1A", "\x1A\r\n", "\x1A\x1A\r\n\x1A"}) {
        WriteFile(dir / "Integro.sfv", "a.txt 352441c2\r\nb.bin " + crcB + "\r\n" + padding);
        r = RunIntegro(dir.Path(), {"-s"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, kBanner + "OK: a.txt\nOK: b.bin\n");
    }
}

TEST(IntegroCheckTest, EmptyAndHeaderOnlyLists) {
    TempDir dir;
    // A list of header lines alone checks as complete, with status 0.
    WriteFile(dir / "Integro.sfv", " one\r\n two\r\n");
    auto r = RunIntegro(dir.Path(), {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err, "Integro report: All files are present and undamaged\n");

    fs::remove(dir / "Integro.sfv");
    r = RunIntegro(dir.Path(), {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner);
    // With no list there is nothing to check, and the status is 1.
    EXPECT_EQ(r.err, "\nError: file Integro.sfv not found!\n");
}

TEST(IntegroCheckTest, BadListsEndWithTheirCodes) {
    struct Row {
        const char* legend;
        std::string list;
        int status;
        std::string out;
        std::string err;
    };
    // 996 characters plus " abc" make a line of exactly 1,000.
    const std::string long1000(996, 'n');
    const std::string long2000(2000, 'n');
    const std::string kNotHex = "The checksum after the last blank is not a hexadecimal number.";
    const Row rows[] = {
        {"empty list", "", 0x29, "", ErrorReport(0xF029, "Integro", 347, "Syntax error!")},
        {"empty line between entries", "a.txt 352441c2\r\n\r\nb.txt 1\r\n", 0x29, "OK: a.txt\n",
         ErrorReport(0xF029, "Integro", 347, "Syntax error!")},
        {"line of 1,000 characters", "a.txt 352441c2\r\n" + long1000 + " abc\r\n", 255, "OK: a.txt\n",
         ErrorReport(0xF100, "ZkvStdLib", 789, "Index error in ZipString: " + long1000 + " abc")},
        {"line of 2,000 characters is an error, not the end of the list",
         "a.txt 352441c2\r\n" + long2000 + "\r\nmissing 1\r\n", 255, "OK: a.txt\n",
         ErrorReport(0xF100, "ZkvStdLib", 789, "Index error in ZipString: " + long2000)},
        {"unreadable checksum", "a.txt 352441c2\r\na.txt xyz\r\n", 0x29, "OK: a.txt\n",
         ErrorReport(0xF029, "Integro", 352, "Syntax error: a.txt xyz", kNotHex)},
        {"blank at the end", "a.txt \r\n", 0x29, "",
         ErrorReport(0xF029, "Integro", 352, "Syntax error: a.txt ", kNotHex)},
        {"stray end-of-file byte", "a.txt 352441c2\r\n\x1A\r\nmissing 1\r\n", 0x2F, "",
         ErrorReport(0xF02F, "ZipStr52", 124, "Unexpected end of file: Integro.sfv",
                     "End-of-file byte 0x1A in line 2")},
        {"directory named as a file", "sub 1\r\n", 0x21, "",
         ErrorReport(0xF021, "ZkvStdl12", 23, "Can't open file: sub")},
    };
    for (const Row& row : rows) {
        TempDir dir;
        WriteFile(dir / "a.txt", "abc");
        fs::create_directory(dir / "sub");
        WriteFile(dir / "Integro.sfv", row.list);
        const auto r = RunIntegro(dir.Path(), {"-s"});
        EXPECT_EQ(r.status, row.status) << row.legend;
        EXPECT_EQ(r.out, kBanner + row.out) << row.legend;
        EXPECT_EQ(r.err, row.err) << row.legend;
        // No log is written when the list itself is faulty.
        EXPECT_FALSE(fs::exists(dir / "Integro.log")) << row.legend;
    }
}

TEST(IntegroCheckTest, ListOrLogThatCannotBeAccessed) {
    TempDir dir;
    WriteFile(dir / "Integro.sfv", "gone 1\r\n");
    fs::create_directory(dir / "Integro.log");  // the log cannot be created
    auto r = RunIntegro(dir.Path(), {});
    EXPECT_EQ(r.status, 0x24);
    EXPECT_EQ(r.out, kBanner + "Missing: gone\n");
    EXPECT_EQ(r.err, ErrorReport(0xF024, "ZipStr52", 164, "Access denied: Integro.log"));

    if (!RightsCanBite()) return;
    fs::remove(dir / "Integro.log");
    OpenToAll(dir.Path());
    // Unreadable to everybody, its owner too (who runs it when not root).
    fs::permissions(dir / "Integro.sfv", fs::perms::none);
    r = RunIntegro(dir.Path(), {}, true);
    EXPECT_EQ(r.status, 0x21);
    EXPECT_EQ(r.err, ErrorReport(0xF021, "ZipStr52", 141, "Can't open file: Integro.sfv"));
}

TEST(IntegroCheckTest, LogThatCannotBeWrittenWholeKeepsTheOldOne) {
    TempDir dir;
    WriteFile(dir / "Integro.log", "Missing: earlier\r\n");
    std::string list;
    char line[32];
    for (int i = 0; i < 2000; ++i) {
        std::snprintf(line, sizeof line, "m%04d 1\r\n", i);
        list += line;
    }
    WriteFile(dir / "Integro.sfv", list);
    // Standard output ("Missing: m0000\n" per entry after the banner) stays
    // below the limit; the log, one byte longer per line, does not.
    const std::size_t outSize = kBanner.size() + 2000 * 15;
    const std::size_t logSize = 2000 * 16;
    const rlim_t limit = (outSize + logSize) / 2;
    const auto r = RunWithFileSizeLimit(dir.Path(), {"-s"}, limit);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0x42) << r.err;
    EXPECT_EQ(r.out.size(), outSize);
    EXPECT_EQ(r.err, ErrorReport(0xF042, "ZipStr52", 168, "Can't write stream: Integro.log",
                                 "File too large; the file was left as it was"));
    // The old log is untouched, and no partial file is left beside it.
    EXPECT_EQ(ReadFile(dir / "Integro.log"), "Missing: earlier\r\n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.Path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Integro.log", "Integro.sfv"}));

    // Without the limit the new log replaces the old one whole.
    const auto again = RunIntegro(dir.Path(), {"-s"});
    EXPECT_EQ(again.status, 1);
    // Without the limit the log holds all 2000 lines of 16 bytes.
    EXPECT_EQ(ReadFile(dir / "Integro.log").size(), logSize);
}

TEST(IntegroCheckTest, ManyFilesReportInListOrder) {
    TempDir dir;
    std::string list;
    std::string want = kBanner;
    for (int i = 0; i < 300; ++i) {
        const std::string name = "f" + std::to_string(i);
        // Content sizes grow by 517 bytes per index. With i=38, both i%7==3 and i%11==5 hold: the
        // file is not written, so the entry is reported missing rather than corrupt.
        const std::string content(static_cast<std::size_t>(i) * 517, static_cast<char>('a' + i % 26));
        if (i % 7 != 3) WriteFile(dir / name, content);
        const bool corrupt = i % 11 == 5;
        list += name + " " + (corrupt ? std::string("1") : CrcOf(content)) + "\r\n";
        want += (i % 7 == 3 ? "Missing: " : corrupt && i != 0 ? "Corrupt: " : "OK: ") + name + "\n";
    }
    WriteFile(dir / "Integro.sfv", list);
    const auto r = RunIntegro(dir.Path(), {"-s"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, want);
}

TEST(IntegroCheckTest, FileOverFourGiBIsSummedWhole) {
    TempDir dir;
    // Four GiB plus three bytes, so offsets beyond 32 bits are read.
    const std::uint64_t size = (4ull << 30) + 3;
    {
        std::ofstream out(dir / "big.bin", std::ios::binary);
        // Seeking before the write leaves a sparse file of zeros ending in "abc".
        out.seekp(static_cast<std::streamoff>(size - 3));
        out.write("abc", 3);
        ASSERT_TRUE(out.good());
    }
    ASSERT_EQ(fs::file_size(dir / "big.bin"), size);
    integro::BuildCrcTable();
    std::vector<std::uint8_t> zeros(1 << 24, 0);
    std::uint32_t crc = 0;
    // The expected CRC is built from 16 MiB of zeros at a time and then "abc", with Crc32Update
    // carrying the value across the pieces.
    for (std::uint64_t left = size - 3; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        crc = integro::Crc32Update(crc, zeros.data(), n);
        left -= n;
    }
    crc = integro::Crc32Update(crc, reinterpret_cast<const std::uint8_t*>("abc"), 3);

    auto r = RunIntegro(dir.Path(), {"-g"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ListBody(ReadFile(dir / "Integro.sfv")), "big.bin " + integro::CrcText(crc) + "\r\n");
    r = RunIntegro(dir.Path(), {"-s"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + "OK: big.bin\n");
}

TEST(IntegroCheckTest, FileCutShortWhileSummedEndsWithAnError) {
    TempDir dir;
    const fs::path big = dir / "big.bin";
    {
        // Sparse and far larger than can be summed before the cut below.
        std::ofstream out(big, std::ios::binary);
        ASSERT_TRUE(out.good());
    }
    // 256 GiB of sparse zeros takes long enough to sum that the cut lands in the middle of the
    // read.
    fs::resize_file(big, 256ull << 30);
    checker_test::IntegroProcess run(dir.Path(), {"-g", "-s"});
    // The cut comes once the file is open, which is when summing begins.
    const fs::path fds = "/proc/" + std::to_string(run.Pid()) + "/fd";
    // Polls the child's open descriptors until one of them resolves to big.bin.
    const bool opened = checker_test::WaitFor([&] {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator(fds, ec)) {
            if (fs::read_symlink(fd.path(), ec) == big) return true;
        }
        return false;
    });
    ASSERT_TRUE(opened) << "the file was never opened";
    // After the cut to 1 MiB the later parts of the mapping are gone, and the read must end as
    // 0xF037 rather than by a signal.
    fs::resize_file(big, 1 << 20);
    const auto r = run.Wait();
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0x37) << r.err;
    EXPECT_EQ(r.err, ErrorReport(0xF037, "ZkvStdl12", 52, "Can't create mapview: big.bin",
                                 "file changed while being read"));
    // A list of header lines alone would check as complete: none is left.
    EXPECT_FALSE(fs::exists(dir / "Integro.sfv"));
}

TEST(IntegroFifoTest, FifoInPlaceOfAListOrTheLogIsRefusedWithoutWaiting) {
    struct Row {
        const char* legend;
        const char* fifo;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Row rows[] = {
        {"list to check", "Integro.sfv", {"/s"}, 0x21,
         ErrorReport(0xF021, "ZipStr52", 141, "Can't open file: Integro.sfv")},
        {"log", "Integro.log", {"/s"}, 0x24, ErrorReport(0xF024, "ZipStr52", 164, "Access denied: Integro.log")},
        {"root list", "Integro.sfv", {"/g"}, 0x2E, ErrorReport(0xF02E, "Integro", 410, "Can't create file: Integro.sfv")},
        {"directory list", "sub/Integro.sfv", {"/g", "/r"}, 0x2E,
         "Warning: sub\\Integro.sfv: not a regular file, not listed\n"
         "Warning: sub\\Integro.sfv: list cannot be created (No such device or address), its lines are left out\n" +
             ErrorReport(0xF02E, "Integro", 410, "Can't create file: sub\\Integro.sfv")},
        {"per-file list", "a.txt.sfv", {"/g", "/e", "/s"}, 0x2E,
         "Warning: a.txt.sfv: not a regular file, not listed\n"
         "Warning: a.txt.sfv: list cannot be created (No such device or address), its lines are left out\n" +
             ErrorReport(0xF02E, "Integro", 410, "Can't create file: a.txt.sfv")},
    };
    for (const Row& row : rows) {
        TempDir dir;
        WriteFile(dir / "a.txt", "abc");
        WriteFile(dir / "sub/b.txt", "abc");
        // For the log row the list needs a missing entry, so the check fails and then tries to
        // write the log.
        if (std::string(row.fifo) == "Integro.log") WriteFile(dir / "Integro.sfv", "gone 1\r\n");
        ASSERT_EQ(::mkfifo((dir / row.fifo).c_str(), 0600), 0) << row.legend;
        // The 20-second limit catches a program that would block on opening the FIFO while waiting
        // for a peer.
        const auto r = checker_test::IntegroProcess(dir.Path(), row.args).Wait(std::chrono::seconds(20));
        EXPECT_FALSE(r.timedOut) << row.legend;
        EXPECT_EQ(r.status, row.status) << row.legend;
        EXPECT_EQ(r.err, row.err) << row.legend;
        // The FIFO must still be there, neither removed nor replaced.
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / row.fifo))) << row.legend;
    }
}

TEST(IntegroFifoTest, ListsAndLogAreNotWrittenThroughSymbolicLinks) {
    TempDir dir;
    WriteFile(dir / "outside.txt", "keep");
    WriteFile(dir / "rel/Integro.sfv", "gone 1\r\n");
    // The log name is a link to a file outside; the run must end with 0xF024 instead of writing
    // through it.
    fs::create_symlink("../outside.txt", dir / "rel/Integro.log");
    auto r = RunIntegro(dir / "rel", {"/s"});
    EXPECT_EQ(r.status, 0x24) << r.err;
    EXPECT_EQ(ReadFile(dir / "outside.txt"), "keep");

    WriteFile(dir / "gen/a.txt", "abc");
    // The same holds for a list name that is a link: status 0xF02E's low byte, with the target
    // untouched.
    fs::create_symlink("../outside.txt", dir / "gen/Integro.sfv");
    r = RunIntegro(dir / "gen", {"/g"});
    EXPECT_EQ(r.status, 0x2E) << r.err;
    EXPECT_EQ(ReadFile(dir / "outside.txt"), "keep");
}
