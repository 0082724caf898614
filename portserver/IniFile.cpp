// Threads: one owner at a time.
#include "IniFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "Files.h"

namespace {

std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool sameNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// "[name]" -> name; empty when the line is no section header.
bool sectionName(const std::string& line, std::string* name) {
  const std::string t = trim(line);
  // The line must start with '[' after trimming; text behind the first ']' is ignored, so "[Main]
  // ; note" names Main, and "[]" gives an empty name.
  if (t.size() < 2 || t.front() != '[') return false;
  const std::size_t close = t.find(']');
  if (close == std::string::npos) return false;
  *name = trim(t.substr(1, close - 1));
  return true;
}

bool keyValue(const std::string& line, std::string* key, std::string* value) {
  const std::string t = trim(line);
  // Comment lines starting with ';' and section headers are never key lines, nor is a line without
  // '='; "=5" yields an empty key.
  if (t.empty() || t[0] == ';' || t[0] == '[') return false;
  const std::size_t eq = t.find('=');
  if (eq == std::string::npos) return false;
  *key = trim(t.substr(0, eq));
  *value = trim(t.substr(eq + 1));
  return true;
}

}  // namespace

bool IniFile::Load(const std::string& path) {
  path_ = path;
  lines_.clear();
  // Never a plain open: a FIFO in the file's place would hold the program
  // there for ever.
  std::string text;
  // A missing file still succeeds: lines_ stays empty and path_ is kept for Save. Any other
  // failure returns false, because only ENOENT counts as missing.
  if (!plat::readRegularFile(path, &text)) return errno == ENOENT;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // A trailing carriage return is dropped, so LF and CRLF files read alike. A final newline adds
    // no empty line, since the loop ends when `at` reaches the end: "a\nb\n" gives two lines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines_.push_back(std::move(line));
    at = end + 1;
  }
  return true;
}

std::string IniFile::Text() const {
  std::string out;
  for (const std::string& l : lines_) out += l + "\r\n";
  return out;
}

bool IniFile::Save() {
  // The profile writer clears a read-only attribute before it writes; a
  // link in the file's place is not written through.
  if (!plat::prepareForRewrite(path_)) return false;
  const int fd = plat::createFileNoFollow(path_, plat::kOutputFileMode);
  if (fd < 0) return false;
  const std::string text = Text();
  const bool written = plat::writeAll(fd, text.data(), text.size());
  // The file is closed even when the write failed, and success needs both.
  return plat::closeFile(fd) && written;
}

long IniFile::Find(const std::string& section, const std::string& key, long* sectionEnd) const {
  bool inSection = false;
  long found = -1;
  if (sectionEnd) *sectionEnd = -1;
  // The first matching key wins. *sectionEnd follows the last key line of every section with this
  // name (or its header when it has no keys), so with "[A]" twice the insert point lies in the
  // later one.
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    std::string name, k, v;
    if (sectionName(lines_[i], &name)) {
      inSection = sameNoCase(name, section);
      if (inSection && sectionEnd) *sectionEnd = static_cast<long>(i) + 1;
      continue;
    }
    if (!inSection) continue;
    if (keyValue(lines_[i], &k, &v)) {
      if (sectionEnd) *sectionEnd = static_cast<long>(i) + 1;
      if (found < 0 && sameNoCase(k, key)) found = static_cast<long>(i);
    }
  }
  return found;
}

std::string IniFile::ReadString(const std::string& section, const std::string& key, const std::string& def) const {
  const long i = Find(section, key, nullptr);
  if (i < 0) return def;
  std::string k, v;
  // The line is parsed again only to recover the value, which Find does not return.
  keyValue(lines_[i], &k, &v);
  // A value in matching quotes loses them, as profile readers do.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return v;
}

std::int64_t IniFile::ReadInteger(const std::string& section, const std::string& key, std::int64_t def) const {
  const std::string v = ReadString(section, key, "");
  if (v.empty()) return def;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  // Trailing text is accepted ("12abc" gives 12), while "abc" or a value out of range yields def.
  if (end == v.c_str() || errno == ERANGE) return def;
  return n;
}

bool IniFile::ReadBool(const std::string& section, const std::string& key, bool def) const {
  // Any nonzero integer is true; a word such as "yes" is no number, so def applies.
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void IniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
  long end = -1;
  const long i = Find(section, key, &end);
  const std::string line = key + "=" + value;
  if (i >= 0) {
    // The whole line is replaced, so text after the old value is lost, and the value is written as
    // given, without quotes.
    lines_[i] = line;
  } else if (end >= 0) {
    // Inserting behind the section's last key line leaves comments and blank lines after it where
    // they were.
    lines_.insert(lines_.begin() + end, line);
  } else {
    // A blank line separates the new section from the text before it, unless the file is empty or
    // already ends blank.
    if (!lines_.empty() && !trim(lines_.back()).empty()) lines_.push_back("");
    lines_.push_back("[" + section + "]");
    lines_.push_back(line);
  }
}

void IniFile::WriteInteger(const std::string& section, const std::string& key, std::int64_t value) {
  WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}
