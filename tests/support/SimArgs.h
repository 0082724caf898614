// The command line of a peer simulator: options in turn, their values, and
// numbers checked against their range, with the error text for the user.
// Threads: the owning thread only.
#pragma once

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace qhtest {

class SimArgs {
 public:
  explicit SimArgs(const std::vector<std::string>& args) : args_(args) {}

  // The next option; false at the end.
  bool Next(std::string& option) {
    if (next_ >= args_.size()) return false;
    option = option_ = args_[next_++];
    return true;
  }
  // The current option's value.
  bool Value(std::string& value) {
    if (next_ >= args_.size()) {
      error = option_ + " needs a value";
      return false;
    }
    value = args_[next_++];
    return true;
  }
  // The current option's value as a number of 0 to `max`; base 0 also takes
  // 0x... for hexadecimal.
  template <class T>
  bool Number(T& n, unsigned long max = std::numeric_limits<T>::max(), int base = 10) {
    std::string v;
    if (!Value(v)) return false;
    char* end = nullptr;
    const unsigned long x = v.empty() || v[0] == '-' ? 0 : std::strtoul(v.c_str(), &end, base);
    if (v.empty() || v[0] == '-' || *end || x > max) {
      error = option_ + ": not a number of 0 to " + std::to_string(max) + ": " + v;
      return false;
    }
    n = static_cast<T>(x);
    return true;
  }
  bool Unknown() {
    error = "unknown option " + option_;
    return false;
  }

  std::string error;

 private:
  const std::vector<std::string>& args_;
  std::size_t next_ = 0;
  std::string option_;
};

}  // namespace qhtest
