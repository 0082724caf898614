// Integro: checks the files of a release directory against Integro.sfv, or
// generates such lists.
// Threads: main thread; checksums are computed on a small pool.
#include <exception>
#include <iostream>

#include "Check.h"
#include "Console.h"
#include "Crc32.h"
#include "FsLayer.h"
#include "Generate.h"
#include "Options.h"
#include "Version.h"
#include "ZkvException.h"

namespace {

// The option letters listed here are the ones ReadOptions and GenerateRequested search for.
void PrintHelp() {
    using integro::kAuthor;
    using integro::kVersion;
    const std::string lines[] = {
        "",
        std::string("Integro r") + kVersion + ", a utility by " + kAuthor + ".",
        "",
        "Integro tests the integrity of the files in the release.",
        "It uses the supplied file Integro.sfv which must be located",
        "in the release directory. ",
        "",
        "Usage:",
        "",
        "\tIntegro [options] ",
        "",
        "where:",
        "\toptions are one or more available options prepended by '/' or '-',",
        "",
        "Available options: ",
        "",
        "\tg\tGenerate Sfv Files",
        "\tr\tRecurse subdirectories",
        "\tx\tDo not generate common SFV files in subdiretories.",
        "\ts\tScript mode (no message boxes).",
        "\te\tCreate an SFV file for every file found.",
    };
    for (const std::string& line : lines) std::cout << line << std::endl;
}

// A help request runs nothing else, not even the banner. The table is built before either mode
// because every checksum reads it. Generate returns 0 only when it completes; its failures arrive
// as exceptions.
int Run(int argc, const char* const* argv) {
    if (integro::HelpRequested(argc, argv)) {
        PrintHelp();
        return integro::kExitOk;
    }
    const integro::Options options = integro::ReadOptions(argc, argv);
    std::cout << "Integro r" << integro::kVersion << " by " << integro::kAuthor
              << ". Use /? for help." << std::endl;
    integro::BuildCrcTable();
    if (integro::GenerateRequested(argc, argv)) {
        integro::Generator(options).GenerateSfvFiles();
        return integro::kExitOk;
    }
    return integro::CheckSfvFile(options);
}

}  // namespace

int main(int argc, char** argv) {
    // Called before the try block, so it covers every write of the run.
    zkv::fs::ReportOversizedWritesAsErrors();
    try {
        const int status = Run(argc, argv);
        std::cout.flush();
        return status;
    } catch (zkv::ZkvException e) {
        integro::Beep();
        // Flushed first so the error text follows any results already shown.
        std::cout.flush();
        std::cerr << std::endl << e.FormatMessageText() << std::endl;
        return integro::ExitStatusForCode(e.code);
    } catch (const std::exception& e) {
        integro::Beep();
        std::cout.flush();
        std::cerr << std::endl << e.what() << std::endl;
        return integro::kExitInternal;
    } catch (...) {
        integro::Beep();
        integro::MessageLine("Fatal error", "Unknown exception !  Please contact Varnholt");
        return integro::kExitInternal;
    }
}
