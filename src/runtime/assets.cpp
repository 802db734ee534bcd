/*
 * Answers a page request from the compiled asset table. resolve_asset() turns the request path
 * into candidate keys, asset_lookup() finds each by hash and unpacks its brotli stream, and the
 * first that succeeds is returned with a MIME type. The table is only read, and each answer owns
 * its freshly decompressed content.
 */
#include "runtime/assets.hpp"

#include <brotli/decode.h>

#include "runtime/text.hpp"

namespace mirv {

const asset_entry* asset_find(const asset_table& table, std::string_view key) {
    if (table.slots.empty()) return nullptr;
    auto slot = table.slots[asset_key_hash(key, table.seed) % table.slots.size()];
    if (slot < 0) return nullptr;
    const asset_entry& e = table.entries[static_cast<std::size_t>(slot)];
    // A key that is not in the table can still hash to an occupied slot, so the stored key has to
    // be compared.
    return key == e.key ? &e : nullptr;
}

bool brotli_decompress(const unsigned char* data, std::size_t size, std::size_t raw_size, std::string& out) {
    out.assign(raw_size, '\0');
    std::size_t decoded = raw_size;
    // The extra byte makes a stream that decodes to more than raw_size fail instead of truncating.
    std::string buf(raw_size + 1, '\0');
    auto rc = BrotliDecoderDecompress(size, data, &decoded, reinterpret_cast<uint8_t*>(buf.data()));
    // A stream shorter than raw_size is refused too. On failure `out` is left holding raw_size
    // zero bytes, so callers must test the result.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != raw_size) return false;
    buf.resize(raw_size);
    out = std::move(buf);
    return true;
}

std::optional<std::string> asset_lookup(const asset_table& table, std::string_view key) {
    const asset_entry* e = asset_find(table, key);
    if (!e) return std::nullopt;
    std::string out;
    if (!brotli_decompress(e->data, e->size, e->raw_size, out)) return std::nullopt;
    return out;
}

std::string percent_decode_lossy(std::string_view in) {
    std::string bytes;
    bytes.reserve(in.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size()) {
            int a = hex(in[i + 1]), b = hex(in[i + 2]);
            if (a >= 0 && b >= 0) {
                // "%41" gives 4 * 16 + 1 = 65, "A". Skipping both digits means one decoding only:
                // "%2541" becomes "%41". Malformed escapes such as "%zz" or a final "%4" are
                // copied as they stand.
                bytes.push_back(static_cast<char>(a * 16 + b));
                i += 2;
                continue;
            }
        }
        bytes.push_back(in[i]);
    }
    // Repaired only once all bytes are there, since "%C3%A9" is two escapes but one character.
    return utf8_lossy(bytes);
}

std::string asset_mime(std::string_view key) {
    auto ends = [&](std::string_view s) { return key.size() >= s.size() && key.substr(key.size() - s.size()) == s; };
    if (ends(".html")) return "text/html";
    if (ends(".js") || ends(".mjs")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".json")) return "application/json";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    return "application/octet-stream";
}

std::optional<served_asset> resolve_asset(const asset_table& table, std::string_view request_path) {
    std::string_view p = request_path;
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);  // 1. one trailing "/"
    std::string path = percent_decode_lossy(p);             // 2.
    if (path.empty())
        path = "index.html";  // 3.
    else if (path.front() == '/')
        path.erase(0, 1);
    // "/docs/" tries "/docs", "/docs.html", "/docs/index.html" and then "/index.html", so an
    // unknown path gets the start page. The MIME type follows the key that matched, not the
    // request.
    const std::string candidates[] = {
        "/" + path,            // 4.
        "/" + path + ".html",  // 5.
        "/" + path + "/index.html",
        "/index.html",
    };
    for (const auto& key : candidates) {
        if (auto content = asset_lookup(table, key)) {
            return served_asset{key, std::move(*content), asset_mime(key)};
        }
    }
    return std::nullopt;
}

std::span<const char* const> page_script_hashes(const asset_table& table, std::string_view) {
    return table.script_hashes;
}

}  // namespace mirv
