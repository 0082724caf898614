/*
 * Verifies the files named in a checksum list, where each line gives a file name and then, after
 * its last blank, a hexadecimal CRC-32. CheckSfvFile reads the list and makes one job per line,
 * then hands RunOrdered two callbacks per job index. The first runs CheckSfvEntry and stores
 * either its result or the exception it threw. The second reports in list order, rethrowing any
 * stored exception, and counts and logs the failures. The exit code is kExitFilesBad if the list
 * is absent or any entry is missing or corrupt, and kExitOk otherwise.
 */
#include "Check.h"

#include <cctype>
#include <cstdint>
#include <exception>
#include <iostream>
#include <vector>

#include "Console.h"
#include "FileCrc.h"
#include "FileUtil.h"
#include "OrderedRunner.h"
#include "StringList.h"
#include "Version.h"
#include "ZkvException.h"

namespace integro {

// Skips leading whitespace, and skips 0x only when a hex digit follows, so "0x" alone reads as 0
// and stops at the x. Reading stops at the first non-hex character, and any text after it is
// ignored. For example, "0x1A" gives 26.
bool ParseChecksum(const char* text, std::uint64_t& value) {
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && std::isxdigit(static_cast<unsigned char>(p[2]))) {
        p += 2;
    }
    if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    value = 0;
    for (; std::isxdigit(static_cast<unsigned char>(*p)); ++p) {
        const int c = std::tolower(static_cast<unsigned char>(*p));
        const unsigned digit = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>(c - 'a' + 10);
        // Saturate: any value above 32 bits can never equal a CRC-32.
        value = value > 0xFFFFFFFFull ? value : (value << 4) | digit;
    }
    return true;
}

// Splits the line at its last blank: the name comes before it and the checksum after it. A line
// with no blank is a syntax error.
int CheckSfvEntry(zkv::ZipString& entry) {
    char buffer[kEntryBufferSize];
    entry.CopyTo(buffer, sizeof buffer);

    const std::string line(buffer);
    const std::size_t blank = line.rfind(' ');
    if (blank == std::string::npos) throw zkv::ZkvException("Integro", 347, zkv::kErrSyntax, line, "");
    std::uint64_t expected = 0;
    if (!ParseChecksum(line.c_str() + blank + 1, expected)) {
        // An unreadable checksum must never compare equal by accident.
        throw zkv::ZkvException("Integro", 352, zkv::kErrSyntax, line,
                                "The checksum after the last blank is not a hexadecimal number.");
    }
    // The entry is overwritten with just the file name, which the caller later prints and logs.
    entry = line.substr(0, blank).c_str();

    // The read's own open and status query tell whether the file is there;
    // only a name that cannot be opened is looked up again (as a pattern
    // too) to tell a missing file from one that cannot be read.
    std::uint32_t crc = 0;
    try {
        crc = FileCrc(entry);
    } catch (const zkv::ZkvException& e) {
        // Only a file that cannot be opened and does not exist counts as missing. Any other error
        // is rethrown.
        if (e.code == zkv::kErrCantOpenFile && !zkv::FileExists(entry)) return kEntryMissing;
        throw;
    }
    return crc == expected ? kEntryOk : kEntryCorrupt;
}

int CheckSfvFile(const Options& options) {
    if (!zkv::FileExists(kListName)) {
        // Flushing stdout first keeps the order of the two streams when they share a terminal.
        std::cout.flush();
        std::cerr << "\nError: file " << kListName << " not found!\n" << std::flush;
        return kExitFilesBad;
    }
    zkv::StringList lines;
    lines.ReadFile(kListName);

    struct Job {
        zkv::ZipString entry;
        int result = kEntryOk;
        std::exception_ptr error;
    };
    std::vector<Job> jobs;
    for (const zkv::ZipString& line : lines) {
        // Lines starting with a blank, a tab or ';' are skipped. Empty lines are not skipped and
        // become jobs.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t' || line[0] == ';')) continue;
        jobs.push_back(Job{line, kEntryOk, nullptr});
    }

    std::uint32_t missing = 0;
    std::uint32_t corrupt = 0;
    zkv::StringList log;
    RunOrdered(
        jobs.size(),
        [&](std::size_t i) {
            try {
                jobs[i].result = CheckSfvEntry(jobs[i].entry);
            } catch (...) {
                // The exception is stored, not thrown, so it surfaces in list order in the report
                // callback.
                jobs[i].error = std::current_exception();
            }
        },
        [&](std::size_t i) {
            Job& job = jobs[i];
            if (job.error) std::rethrow_exception(job.error);
            const char* label = job.result == kEntryOk        ? "OK: "
                                : job.result == kEntryCorrupt ? "Corrupt: "
                                                              : "Missing: ";
            std::cout << label << job.entry << '\n';
            if (job.result == kEntryOk) return;
            (job.result == kEntryCorrupt ? corrupt : missing) += 1;
            // The label is prepended so each log line reads like "Missing: name".
            job.entry.Prepend(label);
            log.push_back(job.entry);
        });
    std::cout.flush();

    // The log file is written only when something failed. options.script suppresses the message
    // line in both cases.
    if (missing + corrupt > 0) {
        log.WriteFile(kLogName);
        if (!options.script) {
            MessageLine("Integro report", "File(s) missing and/or damaged, see logfile Integro.log");
        }
        return kExitFilesBad;
    }
    if (!options.script) MessageLine("Integro report", "All files are present and undamaged");
    return kExitOk;
}

}  // namespace integro
