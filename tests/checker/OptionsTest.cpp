/*
 * Checks command-line recognition by running a table of argument lists through ReadOptions,
 * HelpRequested and GenerateRequested and comparing each flag. It also checks that GetOption's
 * last argument switches case sensitivity, and how ExitStatusForCode turns error codes into
 * process exit statuses.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Console.h"
#include "Options.h"

using namespace integro;

namespace {

struct Parsed {
    bool help, generate, x, r, s, e;
};

Parsed Parse(std::vector<const char*> args) {
    // The inserted argument 0 contains "-x", "-g" and "-r", so the empty row, which expects every
    // flag false, proves that index 0 is skipped.
    args.insert(args.begin(), "/usr/bin/-x-g-r");  // argument 0 is never examined
    const int argc = static_cast<int>(args.size());
    const Options o = ReadOptions(argc, args.data());
    return {HelpRequested(argc, args.data()), GenerateRequested(argc, args.data()), o.noDirLists,
            o.recurse, o.script, o.perFile};
}

}  // namespace

TEST(OptionsTest, RecognitionTable) {
    struct Row {
        std::vector<const char*> args;
        Parsed want;
    };
    // The rows show that '-' and '/' both work in either case, and that an option may sit inside a
    // larger argument: "x/hy" gives help and "/r/s" gives r and s. "-Rs" sets only r, "C:\\tmp-x"
    // sets x, and bare letters without a prefix set nothing.
    const Row rows[] = {
        {{}, {false, false, false, false, false, false}},
        {{"-?"}, {true, false, false, false, false, false}},
        {{"/?"}, {true, false, false, false, false, false}},
        {{"-h"}, {true, false, false, false, false, false}},
        {{"/H"}, {true, false, false, false, false, false}},
        {{"x/hy"}, {true, false, false, false, false, false}},
        {{"-?", "/g"}, {true, true, false, false, false, false}},
        {{"/G"}, {false, true, false, false, false, false}},
        {{"-g"}, {false, true, false, false, false, false}},
        {{"-Rs"}, {false, false, false, true, false, false}},
        {{"/rs"}, {false, false, false, true, false, false}},
        {{"/r/s"}, {false, false, false, true, true, false}},
        {{"C:\\data"}, {false, false, false, false, false, false}},
        {{"D:\\build-x"}, {false, false, true, false, false, false}},
        {{"C:\\tmp-x"}, {false, false, true, false, false, false}},
        {{"-g", "-r", "-x", "-e", "-s"}, {false, true, true, true, true, true}},
        {{"g", "r", "x"}, {false, false, false, false, false, false}},
        {{"/E/G"}, {false, true, false, false, false, true}},
    };
    for (const Row& row : rows) {
        const Parsed p = Parse(row.args);
        std::string legend;
        // The row's arguments are joined with spaces so a failing expectation names the row it
        // came from.
        for (const char* a : row.args) legend += std::string(a) + " ";
        EXPECT_EQ(p.help, row.want.help) << legend;
        EXPECT_EQ(p.generate, row.want.generate) << legend;
        EXPECT_EQ(p.x, row.want.x) << legend;
        EXPECT_EQ(p.r, row.want.r) << legend;
        EXPECT_EQ(p.s, row.want.s) << legend;
        EXPECT_EQ(p.e, row.want.e) << legend;
    }
}

// With true, "-G" matches "G" but not "g"; with false, "g" matches too.
TEST(OptionsTest, CaseSensitiveLookup) {
    const char* argv[] = {"prog", "-G"};
    EXPECT_TRUE(GetOption(2, argv, "G", true));
    EXPECT_FALSE(GetOption(2, argv, "g", true));
    EXPECT_TRUE(GetOption(2, argv, "g", false));
}

TEST(ExitStatusTest, LowByteWithoutSuccessOrFilesBad) {
    struct Row {
        std::int32_t code;
        int status;
    };
    // Most codes give their low byte, for example 0xF021 gives 0x21, while 0xF100 and 0xF101 give
    // 255.
    const Row rows[] = {
        {0xF021, 0x21}, {0xF022, 0x22}, {0xF024, 0x24}, {0xF029, 0x29}, {0xF036, 0x36},
        {0xF037, 0x37}, {0xF044, 0x44}, {0xF100, 255},  {0xF101, 255},  {0xF02E, 0x2E},
    };
    // The code is printed in hex so a failure lines up with the table.
    for (const Row& r : rows) EXPECT_EQ(ExitStatusForCode(r.code), r.status) << std::hex << r.code;
}
