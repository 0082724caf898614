// The system calls of the channel benchmark, kept in one place: the two
// baselines it compares the channel with (a bare futex ping-pong on a shared
// page and a Unix-domain socket echo) and starting its helper processes.
// Threads: any; no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rawipc {

// A page of shared memory from an anonymous file: the descriptor goes to a
// child as its descriptor 3, which maps the same page.
struct SharedPage {
  int fd = -1;
  std::uint32_t* words = nullptr;
};
SharedPage makeSharedPage();
std::uint32_t* mapPage(int fd);

// Raw shared (not private) futex calls: the words live in a MAP_SHARED page.
void futexWait(std::uint32_t* word, std::uint32_t expected);
void futexWake(std::uint32_t* word);

// The answering side of the futex ping-pong, on the page handed over as
// descriptor 3: word 0 goes 1 (ping) -> 2 (pong); 3 ends it. Its status.
int futexPongRole();

// A connected pair of Unix stream sockets.
bool socketPair(int fds[2]);
void closeFd(int fd);

// A started helper: argv, optional descriptor handed over as 3, standard
// output on a pipe. Killed and reaped by stop().
struct Helper {
  int pid = -1;
  int out = -1;
  std::string readLine();  // blocking; "" at end of output
  void stop();             // SIGKILL and reap
  int wait();              // reap; exit status
};
Helper spawn(const std::vector<std::string>& argv, int fdAs3 = -1);

std::string selfExe();

// A copy of this program started with `args`, once it said READY; a Helper
// with pid -1 when it did not. The copy says so with sayReady.
Helper spawnSelf(std::vector<std::string> args, int fdAs3 = -1);
void sayReady();

}  // namespace rawipc
