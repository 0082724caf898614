// The counter_cli commands that share a port server started for them: every
// command that found no server of the name (and every one that comes while
// such a command still runs) is a member, and the last member to end stops
// the server unless another program uses it; a server that ran before them
// is never theirs. Members are told apart by record locks on the group's
// lock file, ".cligroup" in the namespace folder: one file for every server
// name (no encoded object name begins with a dot), made 0600 and never
// removed, so that no member can lose it under another; the locks go with
// the process however it ends. (Not the namespace's ".nslock", which is
// flocked: a file carries one kind of lock only.) The locks of a name:
// - membership: a shared lock on the name's first byte, for the command's life;
// - the turn: an exclusive lock on its second byte, held by one member at a
//   time: by a joining member from before it looks for the server until its
//   own connection is made (a start of the server included), and from the
//   decision at its end until the process has gone. A member whose end
//   the count of connections shows to be the server's last user stops it
//   and lives on until the server no longer serves (the others leave the
//   same count to the library's end of the process); holding the turn until
//   then makes the next member see this one's connection and its server
//   gone, and a member's end counts every member whose turn came before, so
//   the last one sees itself alone. A member holds the turn across an exec
//   into a fresh image, which, when it stops the server, outlives it too.
// Threads: any; TakeTurn blocks until the turn is free (and EndTurn on
// another thread meanwhile).
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>

#include "RangeLock.h"

// The group's lock file in the namespace folder.
inline constexpr char kGroupLockFile[] = ".cligroup";

class ServerGroup {
 public:
  explicit ServerGroup(const std::string& server);
  // An inherited descriptor that holds the turn already (a fresh image).
  ServerGroup(const std::string& server, int heldTurnFd);
  ~ServerGroup();
  ServerGroup(const ServerGroup&) = delete;
  ServerGroup& operator=(const ServerGroup&) = delete;

  // Whether another process is a member now.
  bool OthersIn() const;
  void Join();
  bool In() const { return in_; }
  // Blocks until the turn is ours (a signal does not end the wait).
  // `forGood`: for the end, after which EndTurn no longer gives it back.
  void TakeTurn(bool forGood = false);
  void EndTurn();
  // The descriptor that holds the turn, kept across an exec; -1 when none.
  int KeepTurnAcrossExec();

 private:
  bool Lock(plat::RangeLockKind kind, off_t at, bool wait) const;
  int fd_ = -1;
  off_t at_ = 0;  // the membership byte; the turn is the next
  bool in_ = false;
  std::mutex turnLock_;  // orders the turn's steps between our threads
  bool turn_ = false;
  bool forGood_ = false;
};
