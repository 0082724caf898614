// The SFV list reader: any bytes as a list, read line by line as the check
// mode reads Integro.sfv, each entry split into name and checksum. The
// entries are looked up in an empty directory of the fuzzer's own.
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "Check.h"
#include "FuzzInput.h"
#include "StringList.h"
#include "ZkvException.h"

namespace {
std::string emptyDir;
void removeEmptyDir() { rmdir(emptyDir.c_str()); }

// A path as the user typed it, relative to the folder the fuzzer started in.
std::string Absolute(const std::string& cwd, const std::string& path) {
  return path.empty() || path[0] == '/' ? path : cwd + "/" + path;
}

// libFuzzer reads its arguments after this initialisation, which changes
// the working folder: corpus folders and the flags that name files are
// made absolute first, and crash inputs (by default written to the working
// folder) go to the folder the fuzzer started in.
void ResolvePaths(int* argc, char*** argv) {
  static const char* const kPathFlags[] = {"-artifact_prefix=", "-exact_artifact_path=", "-dict=",
                                           "-merge_control_file=", "-features_dir=", "-data_flow_trace="};
  static std::vector<std::string> args;
  static std::vector<char*> pointers;
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) std::abort();
  const std::string cwd = buf;
  bool artifactPrefix = false;
  for (int i = 0; i < *argc; ++i) {
    std::string a = (*argv)[i];
    if (i > 0 && a[0] != '-') a = Absolute(cwd, a);
    for (const std::string flag : kPathFlags)
      if (a.rfind(flag, 0) == 0) a = flag + Absolute(cwd, a.substr(flag.size()));
    artifactPrefix |= a.rfind(kPathFlags[0], 0) == 0;
    args.push_back(a);
  }
  if (!artifactPrefix) args.insert(args.begin() + 1, "-artifact_prefix=" + cwd + "/");
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  *argc = static_cast<int>(args.size());
  *argv = pointers.data();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  ResolvePaths(argc, argv);
  const char* tmp = std::getenv("TMPDIR");
  emptyDir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qh-fuzz-sfv-XXXXXX";
  if (!mkdtemp(emptyDir.data()) || chdir(emptyDir.c_str()) != 0) std::abort();
  std::atexit(removeEmptyDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream list(std::string(reinterpret_cast<const char*>(data), size));
  zkv::StringList lines;
  try {
    lines.Read(list, "Integro.sfv");
  } catch (const zkv::ZkvException&) {
    return 0;
  }
  for (zkv::ZipString& line : lines) {
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t' || line[0] == ';')) continue;
    // Absolute names could reach real files and devices; those entries
    // test the file layer, not the reader.
    if (!line.empty() && (line[0] == '/' || line[0] == '\\')) continue;
    try {
      const int r = integro::CheckSfvEntry(line);
      FUZZ_CHECK(r == integro::kEntryOk || r == integro::kEntryCorrupt || r == integro::kEntryMissing);
    } catch (const zkv::ZkvException&) {
    }
  }
  return 0;
}
