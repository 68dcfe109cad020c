#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

namespace OstrelIot {

// What a holder costs on the heap, for the bounds that are set in bytes: a
// count of the characters alone leaves out what every block, text and node
// adds, which is most of what a small item holds (an alert with short texts
// costs about twice its characters and fields).

// A block asked of glibc's malloc: its size and an 8-byte header, rounded up
// to 16 bytes, and never less than 32.
inline constexpr std::size_t heapBlockBytes(std::size_t requested) {
    return std::max<std::size_t>(32, (requested + 8 + 15) & ~std::size_t{15});
}

// A text's characters on the heap, as much as it has reserved; a short text
// lies inside the string object and takes nothing there.
inline std::size_t heapBytes(std::string const& text) {
    static std::size_t const inside = std::string().capacity();
    return text.capacity() > inside ? heapBlockBytes(text.capacity() + 1) : 0;
}

// A node of a std::map or std::set holding one value: its value beside the
// tree's three links and colour.
template <class Value>
inline constexpr std::size_t treeNodeBytes() {
    return heapBlockBytes(4 * sizeof(void*) + sizeof(Value));
}

// An object made by std::make_shared: the object beside its counts.
template <class T>
inline constexpr std::size_t sharedObjectBytes() {
    return heapBlockBytes(2 * sizeof(int) + sizeof(void*) + sizeof(T));
}

}  // namespace OstrelIot
