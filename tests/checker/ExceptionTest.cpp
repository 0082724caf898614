/*
 * Checks how ZkvException turns its code, source name, line and texts into a report, how long
 * texts are cut, and which codes the error catalogue describes. Each row's exception is copied
 * before FormatMessageText is called, and afterwards the copy's info holds the report itself. The
 * catalogue test pins the number of entries, sample texts, slots that return null, and the number
 * of described codes in one range.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ZkvException.h"

using zkv::ZkvException;

TEST(ZkvExceptionTest, ReportForms) {
    struct Row {
        const char* legend;
        ZkvException exception;
        std::string report;
    };
    // This form takes an extended code in place of texts; with 5 the report adds the system text
    // for error 5, read here with strerror so the expected text matches the running C library.
    ZkvException win32("ZkvStdl37", 187, 0xF044, 5u);
    // An extended code of 0 is still printed, as "Extended error code: 0".
    ZkvException extended("ZipStr52", 118, 0xF021, 0u);
    const std::string eioText = std::strerror(5);
    const Row rows[] = {
        {"file and info", ZkvException("ZkvStdl12", 23, 0xF021, "a.bin", ""),
         "\n\nAn error 61473(0xf021) occurred in ZkvStdl12, line 23:\n\n\tCan't open file: a.bin\n"},
        {"no info", ZkvException("ZkvStdl37", 148, 0xF044, "", ""),
         "\n\nAn error 61508(0xf044) occurred in ZkvStdl37, line 148:\n\n\tWin32 error!\n"},
        {"system error", win32,
         "\n\nAn error 61508(0xf044) occurred in ZkvStdl37, line 187:\n\n\tWin32 error!\n"
         "\n\tDescription for Win32 error(0x5): " +
             eioText + "\n\n"},
        {"extended code 0", extended,
         "\n\nAn error 61473(0xf021) occurred in ZipStr52, line 118:\n\n\tCan't open file!\n"
         "\n\tExtended error code: 0\n\n"},
        {"no location", ZkvException("Integro", 0, 0xF029, "x", ""),
         "\n\nAn error 61481(0xf029) occurred:\n\n\tSyntax error: x\n"},
        {"additional info", ZkvException("Integro", 347, 0xF029, "x", "more"),
         "\n\nAn error 61481(0xf029) occurred in Integro, line 347:\n\n\tSyntax error: x\n"
         "\n\nAdditional info: more\n\n"},
        {"code below the catalogue", ZkvException("S", 1, 5, "", ""),
         "\n\nAn error 5(0x5) occurred in S, line 1:\n\n\tDescription!\n"},
        {"negative code", ZkvException("S", 1, -2, "", ""),
         "\n\nAn error -2(0xfffffffe) occurred in S, line 1:\n\n\tDescription!\n"},
        {"empty catalogue slot", ZkvException("S", 1, 0xF0FF, "i", ""),
         "\n\nAn error 61695(0xf0ff) occurred in S, line 1:\n\n\tError description not available. "
         "\n\nSupplementary info: i\n"},
        {"index error", ZkvException("ZkvStdLib", 789, 0xF100, "long line", ""),
         "\n\nAn error 61696(0xf100) occurred in ZkvStdLib, line 789:\n\n\tIndex error in ZipString: long line\n"},
    };
    for (const Row& r : rows) {
        ZkvException copy = r.exception;  // handlers receive copies
        // Formatting must return the report and also overwrite the copy's info, so both are
        // compared with the same text.
        EXPECT_EQ(std::string(copy.FormatMessageText()), r.report) << r.legend;
        EXPECT_EQ(std::string(copy.info), r.report) << r.legend;  // the report replaces info
    }
}

TEST(ZkvExceptionTest, LongTextsAreCut) {
    // 6000 characters exceed the limit; info and additionalInfo each keep 4999.
    const std::string big(6000, 'i');
    ZkvException e("S", 1, 0xF021, big, big);
    EXPECT_EQ(std::strlen(e.info), 4999u);
    EXPECT_EQ(std::strlen(e.additionalInfo), 4999u);
    // Without an extended code the field holds 0xFFFFFFFF.
    EXPECT_EQ(e.extendedCode, 0xFFFFFFFFu);
    // The report is cut to the same 4999 characters, so the additional info that would follow
    // never appears.
    const std::string report = e.FormatMessageText();
    EXPECT_EQ(report.size(), 4999u);
    EXPECT_EQ(report.find("Additional info"), std::string::npos);  // nothing after the cut piece
}

TEST(ZkvExceptionTest, Catalogue) {
    EXPECT_EQ(zkv::ErrorCatalogueCount(), 242u);
    struct Row {
        std::int32_t code;
        const char* text;
    };
    const Row rows[] = {
        {0xF001, "Can't open comport"},  {0xF00D, "Internal comport error"},
        {0xF021, "Can't open file"},     {0xF022, "Dir not found"},
        {0xF024, "Access denied"},       {0xF029, "Syntax error"},
        {0xF036, "Can't create filemap"}, {0xF037, "Can't create mapview"},
        {0xF044, "Win32 error"},         {0xF055, "Version info not found in executable"},
        {0xF100, "Index error in ZipString"}, {0xF132, "Signature database not found"},
        {0xF191, "Node configuration file not speficied"},
        {0xF2FF, "A wrapper function failed to load the toolkit"},
    };
    for (const Row& r : rows) EXPECT_STREQ(zkv::ErrorDescription(r.code), r.text) << std::hex << r.code;
    // Codes without a text give a null pointer, not an empty string.
    for (std::int32_t empty : {0xF000, 0xF00E, 0xF01F, 0xF056, 0xF0FF, 0xF101, 0xF236, 0xF25D, 0xF272, 0xF2FD, 0xF300}) {
        EXPECT_EQ(zkv::ErrorDescription(empty), nullptr) << std::hex << empty;
    }
    // These two neighbouring codes share one text.
    EXPECT_STREQ(zkv::ErrorDescription(0xF270), zkv::ErrorDescription(0xF271));
    int described = 0;
    // Of the 113 codes from 0xF201 to 0xF271, 111 have a text.
    for (std::int32_t c = 0xF201; c <= 0xF271; ++c) described += zkv::ErrorDescription(c) != nullptr;
    EXPECT_EQ(described, 111);
}
