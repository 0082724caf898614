// A test program as the guard sees one: it makes a namespace with its
// device places, starts a detached program (as a client library starts a
// server) and a child, prints what it made and waits to be killed.
//   guard_victim PIDFILE
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "ChildProcess.h"
#include "Spawn.h"
#include "TestNamespace.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  qhtest::TestNamespace ns{"victim"};
  // The detached one writes its own pid: it is nobody's child.
  if (!plat::spawnDetached("/bin/sh", {"sh", "-c", std::string("echo $$ > ") + argv[1] + "; exec sleep 600"}))
    return 3;
  qhtest::ChildProcess child({"/bin/sleep", "600"});
  std::printf("ns %s\ncom %s\nchild %d\n", ns.path().c_str(), std::getenv("QUAYHOLD_COM_DIR"), child.pid());
  std::fflush(stdout);
  pause();
  return 0;
}
