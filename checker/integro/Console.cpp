#include "Console.h"

#include <iostream>

#include "FsLayer.h"

namespace integro {

void MessageLine(const std::string& caption, const std::string& text) {
    std::cout.flush();  // keep results and messages in order on a shared terminal
    std::cerr << caption << ": " << text << '\n' << std::flush;
}

void Warning(const std::string& text) { MessageLine("Warning", text); }

void Beep() {
    if (zkv::fs::StderrIsTerminal()) std::cerr << '\a' << std::flush;
}

int ExitStatusForCode(std::int32_t code) {
    const int low = static_cast<int>(static_cast<std::uint32_t>(code) & 0xFFu);
    return low <= 1 ? kExitLowByteTaken : low;
}

}  // namespace integro
