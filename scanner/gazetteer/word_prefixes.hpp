// The word prefixes of a key, which the prefix filter holds: the key cut
// before each single space, and the whole key.
#pragma once
#include <cstddef>
#include <string_view>

namespace skorvel {
namespace scanner {

// Calls f(length) for every word prefix of the key, shortest first.
template <typename F>
void for_each_prefix(std::string_view key, F&& f) {
    for (std::size_t i = 1; i < key.size(); ++i) {
        if (key[i] == ' ') f(i);
    }
    f(key.size());
}

}  // namespace scanner
}  // namespace skorvel
