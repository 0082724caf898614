// The SFV list reader: any bytes as a list, read line by line as the check
// mode reads Integro.sfv, each entry split into name and checksum. The
// entries are looked up in an empty directory of the fuzzer's own.
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "Check.h"
#include "FuzzInput.h"
#include "StringList.h"
#include "ZkvException.h"

namespace {
std::string emptyDir;
void removeEmptyDir() { rmdir(emptyDir.c_str()); }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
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
