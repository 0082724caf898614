// Reading a secret (a password) from standard input: on a terminal with a
// prompt on standard error and the echo off; from a pipe or file as it comes.
// Threads: readSecretLine on one thread at a time; restoreTerminalEcho from
// any (a signal watcher that ends the program during the read).
#pragma once

#include <string>

namespace plat {

// One line without its line end; false at the end of input. On a terminal
// `prompt` goes to standard error first, the echo is off while the line is
// typed, and the line end the user typed (not echoed) follows on standard
// error.
bool readSecretLine(const char* prompt, std::string& line);

// Turns the echo back on if readSecretLine turned it off and has not yet
// put it back.
void restoreTerminalEcho();

}  // namespace plat
