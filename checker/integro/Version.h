/*
 * Compile-time text constants: the program's name, its version, an author string and two file
 * names.
 */
#pragma once

namespace integro {

inline constexpr const char* kProgramName = "Integro";
inline constexpr const char* kVersion = "1.3";
inline constexpr const char* kAuthor = "Varnholt";
inline constexpr const char* kListName = "Integro.sfv";
inline constexpr const char* kLogName = "Integro.log";

}  // namespace integro
