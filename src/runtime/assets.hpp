#pragma once
// The page protocol's table: a static perfect-hash table of brotli streams, decompressed anew on
// every request, and the script hashes of the modules. The program's own table is compiled data
// (config/assets.hpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/asset_hash.hpp"

namespace mirv {

struct asset_entry {
    const char* key;            // "/index.html", "/assets/main-XXXX.js"
    const unsigned char* data;  // one complete brotli stream, window field 22
    std::size_t size;           // compressed size
    std::size_t raw_size;       // decompressed size
};

struct asset_table {
    std::span<const asset_entry> entries;  // in key order
    std::span<const std::int16_t> slots;   // perfect-hash slots: entry index or -1
    std::uint64_t seed;
    std::span<const char* const> script_hashes;  // sorted ascending by byte value
};

// Exact, case-sensitive lookup: one hash, at most one key comparison. An entry that does not
// decompress counts as a miss.
std::optional<std::string> asset_lookup(const asset_table& table, std::string_view key);

// The entry's stored (compressed) form, for tests and the build's own checks.
const asset_entry* asset_find(const asset_table& table, std::string_view key);

struct served_asset {
    std::string key;
    std::string content;
    std::string mime;
};

// The page protocol's answer for a request path (trailing "/", percent-decoding, fallbacks
// ".html", "/index.html", "index.html"); nothing when every candidate misses.
std::optional<served_asset> resolve_asset(const asset_table& table, std::string_view request_path);

std::string asset_mime(std::string_view key);

// The script hashes of a page: the same eight (or however many modules there are) for every key.
std::span<const char* const> page_script_hashes(const asset_table& table, std::string_view page_key);

// Percent-decode, then replace invalid UTF-8 by U+FFFD.
std::string percent_decode_lossy(std::string_view in);

bool brotli_decompress(const unsigned char* data, std::size_t size, std::size_t raw_size, std::string& out);

}  // namespace mirv
