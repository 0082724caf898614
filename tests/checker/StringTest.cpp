/*
 * Tests ZipString, whose caseSensitive flag governs Find and Contains, and FileName, which splits
 * a path into drive, dir, fname, ext, path and name after turning '/' into '\\'. It also tests
 * StringList, which reads lines from a stream and writes CRLF files. Each failure case checks the
 * ZkvException fields: code, line, info and, in some cases, sourceFile or extendedCode.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "FileName.h"
#include "StringList.h"
#include "TestSupport.h"
#include "ZipString.h"
#include "ZkvException.h"

using zkv::FileName;
using zkv::StringList;
using zkv::ZipString;
using zkv::ZkvException;

// A null pointer gives an empty, case-sensitive string. Copy construction and assignment carry the
// flag over, but results of operator+ always get the default true, even from two insensitive
// operands.
TEST(ZipStringTest, ConstructionAndFlag) {
    const char* null = nullptr;
    ZipString fromNull(null);
    EXPECT_TRUE(fromNull.empty());
    EXPECT_TRUE(fromNull.caseSensitive);

    ZipString s("abc");
    s.caseSensitive = false;
    s = null;  // empties the text, keeps the flag
    EXPECT_TRUE(s.empty());
    EXPECT_FALSE(s.caseSensitive);

    ZipString insensitive("x");
    insensitive.caseSensitive = false;
    ZipString copy(insensitive);
    EXPECT_FALSE(copy.caseSensitive);
    ZipString assigned;
    assigned = insensitive;
    EXPECT_FALSE(assigned.caseSensitive);
    EXPECT_TRUE((insensitive + insensitive).caseSensitive);
    EXPECT_TRUE(("a" + insensitive).caseSensitive);
    EXPECT_EQ(std::string("a" + insensitive), "ax");

    // Assignment and += stop at an embedded zero character.
    ZipString withZero(std::string("ab\0cd", 5));
    ZipString target;
    target = withZero;
    EXPECT_EQ(std::string(target), "ab");
    target += withZero;
    EXPECT_EQ(std::string(target), "abab");
}

// Only the searched object's flag matters. "xxABcab" without case finds "abc" at 2, while "xxABab"
// with case skips "AB" and finds "ab" at 4. An empty needle is found at 0 even in empty text, and
// a needle longer than the text gives npos.
TEST(ZipStringTest, SearchFollowsTheSearchedObjectsFlag) {
    struct Row {
        const char* text;
        bool caseSensitive;
        const char* needle;
        std::size_t position;
    };
    const std::size_t npos = ZipString::npos;
    const Row rows[] = {
        {"-G", false, "-g", 0},   {"-G", false, "-G", 0},     {"-G", true, "-g", npos},
        {"-G", true, "-G", 0},    {"", true, "", 0},          {"", false, "", 0},
        {"abc", false, "", 0},    {"xxABcab", false, "abc", 2}, {"xxABab", true, "ab", 4}, {"ab", false, "abc", npos},
        {"C:\\tmp-x", false, "-X", 6},
    };
    for (const Row& r : rows) {
        ZipString s(r.text);
        s.caseSensitive = r.caseSensitive;
        EXPECT_EQ(s.Find(r.needle), r.position) << r.text << " / " << r.needle;
        // Contains must agree with Find for every row, so the two cannot drift apart.
        EXPECT_EQ(s.Contains(r.needle), r.position != npos) << r.text << " / " << r.needle;
    }
    EXPECT_EQ(ZipString("a/b/c").Find('/'), 1u);
    EXPECT_EQ(ZipString("abc").Find('/'), npos);
    EXPECT_EQ(ZipString("").Find('a'), npos);
    ZipString upper("ABC");
    upper.caseSensitive = false;
    // The char overload also honours the flag: 'b' is found at 1 in "ABC".
    EXPECT_EQ(upper.Find('b'), 1u);
}

// Prepend accepts both a C string and a ZipString.
TEST(ZipStringTest, PrependAndCopyTo) {
    ZipString name("x.txt");
    name.Prepend("Missing: ");
    EXPECT_EQ(std::string(name), "Missing: x.txt");
    ZipString tail("sub\\");
    tail.Prepend(ZipString("root\\"));
    EXPECT_EQ(std::string(tail), "root\\sub\\");

    char buffer[1000];
    const ZipString fits(std::string(999, 'a'));
    // 999 characters plus the terminator exactly fill the 1000-byte buffer, so this must not
    // throw.
    fits.CopyTo(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), std::string(fits));

    // The buffer is filled with 'z' so any partial write of the too-long text would show at
    // buffer[0].
    std::fill(std::begin(buffer), std::end(buffer), 'z');
    const ZipString tooLong(std::string(1000, 'b'));
    try {
        // 1000 characters need 1001 bytes, so CopyTo throws, and the exception's info carries the
        // whole text.
        tooLong.CopyTo(buffer, sizeof buffer);
        FAIL() << "no exception";
    } catch (const ZkvException& e) {
        EXPECT_EQ(e.code, 0xF100);
        EXPECT_STREQ(e.sourceFile, "ZkvStdLib");
        EXPECT_EQ(e.line, 789u);
        EXPECT_EQ(std::string(e.info), std::string(tooLong));
    }
    EXPECT_EQ(buffer[0], 'z');  // untouched
}

// The extension runs from the last dot, so "archive.tar.gz" gives fname "archive.tar" and ext
// ".gz", and "." is all extension. Text ending in a backslash is all dir with an empty name. In
// every row path is drive plus dir and name is fname plus ext.
TEST(FileNameTest, SplitTable) {
    struct Row {
        const char* input;
        const char* text;
        const char* drive;
        const char* dir;
        const char* fname;
        const char* ext;
        const char* path;
        const char* name;
    };
    const Row rows[] = {
        {"sub/dir/a.txt", "sub\\dir\\a.txt", "", "sub\\dir\\", "a", ".txt", "sub\\dir\\", "a.txt"},
        {"C:\\data\\archive.tar.gz", "C:\\data\\archive.tar.gz", "C:", "\\data\\", "archive.tar", ".gz",
         "C:\\data\\", "archive.tar.gz"},
        {".", ".", "", "", "", ".", "", "."},
        {"readme", "readme", "", "", "readme", "", "", "readme"},
        {"", "", "", "", "", "", "", ""},
        {"\\tmp\\x\\", "\\tmp\\x\\", "", "\\tmp\\x\\", "", "", "\\tmp\\x\\", ""},
    };
    for (const Row& r : rows) {
        const FileName f(r.input);
        EXPECT_EQ(std::string(f), r.text) << r.input;
        EXPECT_STREQ(f.drive, r.drive) << r.input;
        EXPECT_STREQ(f.dir, r.dir) << r.input;
        EXPECT_STREQ(f.fname, r.fname) << r.input;
        EXPECT_STREQ(f.ext, r.ext) << r.input;
        EXPECT_STREQ(f.path, r.path) << r.input;
        EXPECT_STREQ(f.name, r.name) << r.input;
        EXPECT_FALSE(f.caseSensitive);
    }
    const char* null = nullptr;
    EXPECT_TRUE(FileName(null).empty());

    const FileName a("Sub\\File.TXT");
    const FileName b("sub\\file.txt");
    // Both names are case-insensitive, so Contains matches in both directions despite the
    // differing case.
    EXPECT_TRUE(a.Contains(b));
    EXPECT_TRUE(b.Contains(a));

    // Fields are set once; a later text change leaves them, a copy splits afresh.
    FileName changed("a\\b.c");
    changed += ZipString("\\d.e");
    EXPECT_STREQ(changed.name, "b.c");
    EXPECT_STREQ(FileName(changed).name, "d.e");

    // Over-long parts are cut, and the directory keeps its closing backslash.
    const FileName longOne(std::string(300, 'd') + "\\" + std::string(300, 'f') + ".x");
    // The 301-character directory "ddd…d\\" is cut to 255 characters: 254 'd' followed by the
    // backslash.
    EXPECT_EQ(std::strlen(longOne.dir), 255u);
    EXPECT_EQ(longOne.dir[254], '\\');
    EXPECT_EQ(std::strlen(longOne.fname), 255u);
}

namespace {

// Feeds the bytes to StringList::Read and converts each ZipString to std::string for easy
// comparison.
std::vector<std::string> ReadLines(const std::string& bytes) {
    std::istringstream in(bytes);
    StringList list;
    list.Read(in);
    return {list.begin(), list.end()};
}

}  // namespace

TEST(StringListTest, ReadTable) {
    using Lines = std::vector<std::string>;
    struct Row {
        const char* legend;
        std::string bytes;
        Lines lines;
    };
    const std::string long2000(2000, 'q');
    // An empty stream and a lone "\n" both give one empty line, while a final line end adds no
    // extra line. CR is dropped only before LF. Ctrl-Z bytes are accepted only at the end, alone
    // or mixed with line ends, and 2000-character lines are never split.
    const Row rows[] = {
        {"empty stream", "", {""}},
        {"LF ends", "a\nb\n", {"a", "b"}},
        {"CR LF ends", "a\r\nb\r\n", {"a", "b"}},
        {"no final line end", "a\nb", {"a", "b"}},
        {"only a line end", "\n", {""}},
        {"empty line inside", "a\n\nb\n", {"a", "", "b"}},
        {"mixed ends", "a\r\nb\nc\r\n", {"a", "b", "c"}},
        {"CR inside a line kept", "a\rb\n", {"a\rb"}},
        {"trailing Ctrl-Z accepted", "a\r\nb\r\n\x1A", {"a", "b"}},
        {"padding of several Ctrl-Z", "a\r\nb\r\n\x1A\x1A\x1A\x1A", {"a", "b"}},
        {"Ctrl-Z then a line end", "a\r\nb\r\n\x1A\r\n", {"a", "b"}},
        {"Ctrl-Z mixed with line ends", "a\n\x1A\n\x1A\r\n\x1A", {"a"}},
        {"Ctrl-Z right after the last line", "a\r\nb\x1A\x1A", {"a", "b"}},
        {"over-long first line kept whole", long2000 + "\nb\n", {long2000, "b"}},
        {"over-long second line kept whole", "a\n" + long2000 + "\nc\n", {"a", long2000, "c"}},
    };
    for (const Row& r : rows) EXPECT_EQ(ReadLines(r.bytes), r.lines) << r.legend;
}

// Any byte after a Ctrl-Z other than line ends or more Ctrl-Z, even a single space, raises code
// 0xF02F with the name passed to Read as info.
TEST(StringListTest, StrayEndOfFileByteIsAnError) {
    for (const std::string& bytes :
         {std::string("a\n\x1A\nb\n"), std::string("a\x1A" "b"), std::string("a\n\x1A\x1A \r\n")}) {
        std::istringstream in(bytes);
        StringList list;
        try {
            list.Read(in, "list.sfv");
            ADD_FAILURE() << "no exception";
        } catch (const ZkvException& e) {
            EXPECT_EQ(e.code, 0xF02F);
            EXPECT_STREQ(e.info, "list.sfv");
        }
    }
}

TEST(StringListTest, FailedStreamRaisesBeforeEmptying) {
    std::istringstream in("x");
    in.setstate(std::ios::failbit);
    StringList list;
    list.push_back(ZipString("kept"));
    try {
        list.Read(in);
        FAIL();
    } catch (const ZkvException& e) {
        EXPECT_EQ(e.code, 0xF021);
        EXPECT_EQ(e.line, 118u);
        EXPECT_EQ(e.extendedCode, 0u);
    }
    ASSERT_EQ(list.size(), 1u);
}

TEST(StringListTest, FilesWriteCrLfAndReportFailures) {
    checker_test::TempDir dir;
    const std::string path = (dir / "out.txt").string();
    StringList list;
    list.push_back(ZipString("a"));
    list.push_back(ZipString("b"));
    // Starting from longer old content shows that WriteFile replaces the file rather than
    // overwriting in place.
    checker_test::WriteFile(path, "old content that is longer");
    list.WriteFile(path.c_str());
    EXPECT_EQ(checker_test::ReadFile(path), "a\r\nb\r\n");

    StringList empty;
    // An empty list writes an empty file, not a lone line end.
    empty.WriteFile(path.c_str());
    EXPECT_EQ(checker_test::ReadFile(path), "");

    StringList back;
    back.push_back(ZipString("old"));
    const std::string missing = (dir / "missing.txt").string();
    try {
        // Reading a missing file throws 0xF021 with the path as info, and the list keeps its
        // contents.
        back.ReadFile(missing.c_str());
        FAIL();
    } catch (const ZkvException& e) {
        EXPECT_EQ(e.code, 0xF021);
        EXPECT_EQ(e.line, 141u);
        EXPECT_EQ(std::string(e.info), missing);
    }
    EXPECT_EQ(back.size(), 1u);  // untouched

    const std::string noDir = (dir / "nodir" / "x.log").string();
    try {
        // Writing into a directory that does not exist throws 0xF024 with the path as info.
        list.WriteFile(noDir.c_str());
        FAIL();
    } catch (const ZkvException& e) {
        EXPECT_EQ(e.code, 0xF024);
        EXPECT_EQ(e.line, 164u);
        EXPECT_EQ(std::string(e.info), noDir);
    }
}
