// A test program as the guard sees one.
//   guard_victim PIDFILE
// makes a namespace with its device places, starts a detached program (as a
// client library starts a server) and a child, prints what it made and
// waits to be killed.
//   guard_victim --store config|home
// prints its HOME and XDG_CONFIG_HOME and stores a window place as
// Quayhold does, in the configuration home or, as a program started
// without it would, in HOME/.config; then ends with status 0.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ChildProcess.h"
#include "Spawn.h"
#include "TestNamespace.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--store") {
    const char* home = std::getenv("HOME");
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::printf("home %s\nconfig %s\n", home ? home : "", config ? config : "");
    std::fflush(stdout);
    const std::string base = std::string(argv[2]) == "config" ? std::string(config ? config : "")
                                                               : std::string(home ? home : "") + "/.config";
    const std::filesystem::path dir = base + "/Qvx/Qvx Quell Port Server";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "Victim.conf") << "[General]\nMainWindowLeft=0\n";
    return 0;
  }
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
