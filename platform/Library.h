// Run-time loading of shared libraries: a move-only owner of a dlopen
// handle, and the folder of the running program (against which fallback
// library folders are resolved, never against the current directory).
// Threads: any; a Library is used by one owner at a time.
#pragma once

#include <string>

namespace plat {

class Library {
 public:
  Library() = default;
  Library(Library&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  Library& operator=(Library&& o) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() { Close(); }

  // A plain name goes through the system's library search; a name with a
  // '/' is that file. 0, or ELIBACC (with the loader's text in *error).
  // With `loadedOnly`, only a library already in the process is opened (a
  // plain name matches its soname): ELIBACC when none is.
  int Open(const std::string& name, std::string* error = nullptr, bool loadedOnly = false);
  void Close();
  bool IsOpen() const { return handle_ != nullptr; }
  // The exported symbol, or nullptr.
  void* Symbol(const char* name) const;
  // Binds a function pointer by name; false when the name is missing.
  template <class F>
  bool Bind(const char* name, F& slot) const {
    slot = reinterpret_cast<F>(Symbol(name));
    return slot != nullptr;
  }

 private:
  void* handle_ = nullptr;
};

// The file whose mapping holds `address` in this process (for a library
// function, the library's file); empty when no file does. Read from the
// kernel's list of mappings, not from the loader's records, which another
// thread's dlopen may be writing.
std::string MappedFileAt(const void* address);

// The folder that holds the running program, without a trailing '/';
// empty when it cannot be found.
std::string ProgramDir();

}  // namespace plat
