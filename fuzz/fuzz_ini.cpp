// The ini reader: any bytes as a settings file, read, queried, changed and
// written back. A key just written reads back as written, and the text
// written reads back the same once more (for names and values an ini line
// can hold).
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>

#include "FuzzInput.h"
#include "IniFile.h"

namespace {
std::string dir;
void removeDir() {
  unlink((dir + "/a.ini").c_str());
  unlink((dir + "/b.ini").c_str());
  rmdir(dir.c_str());
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qh-fuzz-ini-XXXXXX";
  if (!mkdtemp(dir.data())) std::abort();
  std::atexit(removeDir);
  return 0;
}

static std::string token(FuzzInput& in) {
  const auto b = in.bytes(in.upTo(6));
  return std::string(b.begin(), b.end());
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  // A few bytes up front pick the names to query and change; the rest is the file.
  const std::string section = token(in), key = token(in), value = token(in);
  const auto body = in.bytes(size);
  {
    std::ofstream f(dir + "/a.ini", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(body.data()), std::streamsize(body.size()));
  }
  IniFile ini;
  if (!ini.Load(dir + "/a.ini")) return 0;
  (void)ini.ReadString(section, key, "def");
  (void)ini.ReadInteger(section, key, -1);
  (void)ini.ReadBool(section, key, true);
  (void)ini.Text();

  // What an ini line can hold as it is: no line break, bracket, '=' or ';',
  // no zero byte, no white space at either end (names and values are
  // trimmed), and no value in matching quotes (readers drop them).
  auto bare = [](const std::string& s, bool mayBeEmpty) {
    if (s.empty()) return mayBeEmpty;
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    return s.find_first_of(std::string("\r\n[]=;\0", 8)) == std::string::npos && !blank(s.front()) &&
           !blank(s.back()) && !(s.size() >= 2 && (s[0] == '"' || s[0] == '\'') && s.back() == s[0]);
  };
  const bool storable = bare(section, false) && bare(key, false) && bare(value, true);
  ini.WriteString(section, key, value);
  if (storable) FUZZ_CHECK(ini.ReadString(section, key, "<none>") == value);
  {
    std::ofstream f(dir + "/b.ini", std::ios::binary | std::ios::trunc);
    f << ini.Text();
  }
  IniFile again;
  FUZZ_CHECK(again.Load(dir + "/b.ini"));
  if (storable) FUZZ_CHECK(again.Text() == ini.Text());
  return 0;
}
