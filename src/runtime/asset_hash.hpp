#pragma once
// The key hash of the compiled asset table. The build step places the keys with it and the
// lookup finds them with it, so both must use this one function.

#include <cstdint>
#include <string_view>

namespace mirv {

inline std::uint64_t asset_key_hash(std::string_view key, std::uint64_t seed) {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9E3779B97F4A7C15ULL);
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 32;
    return h;
}

}  // namespace mirv
