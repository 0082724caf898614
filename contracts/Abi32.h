// What a 32-bit caller pushes for a function's parameters: the byte count
// in the decorated export names ("_Name@bytes") of the libraries' export
// tables, checked at compile time against the functions themselves.
// Threads: compile time only.
#pragma once

#include <type_traits>

namespace abi32 {

// Pointers 4 bytes, integers and enums whole 4-byte slots, a record passed
// by value its size in whole slots.
template <class T>
constexpr unsigned Slot() {
  if constexpr (std::is_pointer_v<T>) {
    return 4;
  } else {
    static_assert(std::is_integral_v<T> || std::is_enum_v<T> || std::is_trivially_copyable_v<T>,
                  "only integers, enums, pointers and plain records cross the ABI");
    return (sizeof(T) + 3) / 4 * 4;
  }
}

template <class R, class... A>
constexpr unsigned ParamBytes(R (*)(A...)) {
  return (0u + ... + Slot<A>());
}

}  // namespace abi32
