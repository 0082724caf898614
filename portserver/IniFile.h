// Ini files with the profile semantics the port server's settings expect:
// section and key names compared without case, values trimmed, integers
// with defaults, and a changed key rewritten in place so the rest of the
// file (comments, order, unknown keys) survives.
// Threads: one owner at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class IniFile {
 public:
  // Reads `path` (a link followed); a missing file is an empty ini. False
  // when the file exists but cannot be read, or is no regular file.
  bool Load(const std::string& path);
  // Writes the whole file back (made writable first). False on failure.
  bool Save();

  std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
  // Leading decimal integer (optionally signed); def when missing or not a number.
  std::int64_t ReadInteger(const std::string& section, const std::string& key, std::int64_t def) const;
  bool ReadBool(const std::string& section, const std::string& key, bool def) const;

  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& key, std::int64_t value);
  void WriteBool(const std::string& section, const std::string& key, bool value);

  const std::string& Path() const { return path_; }
  std::string Text() const;

 private:
  // Index of the line holding `key` in `section`, or -1; *sectionEnd (if
  // given) gets the index behind the section's last key line, -1 when the
  // section is missing.
  long Find(const std::string& section, const std::string& key, long* sectionEnd) const;

  std::string path_;
  std::vector<std::string> lines_;
};
