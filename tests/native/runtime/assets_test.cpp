// The compiled asset table (built from a small fixture front end by the same build step) and
// the page protocol's path resolution.

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <set>

#include "config/assets.hpp"

using namespace mirv;

namespace {

// Returns the key of the entry that answers a path, or a marker that equals no real key, so a
// failed resolution shows up as a plain mismatch in the table below.
std::string served_key(std::string_view path) {
    auto r = resolve_asset(embedded_assets(), path);
    return r ? r->key : "<none>";
}

}  // namespace

TEST(Assets, PathResolution) {
    // Rows cover decoding, the added ".html" and the fallback to the index page. For example,
    // "/widget" has no entry of its own and is served as "/widget.html", while "/Widget.html"
    // misses because keys are case-sensitive and ends at "/index.html".
    struct row {
        const char* path;
        const char* key;
    } rows[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/index.html/", "/index.html"},
        {"/widget", "/widget.html"},
        {"/settings%2Ehtml", "/settings.html"},
        {"/settings%2ehtml", "/settings.html"},
        {"/assets/", "/index.html"},
        {"/Index.html", "/index.html"},
        {"/Widget.html", "/index.html"},
        {"/nothing/here", "/index.html"},
        {"/assets/main-T1.js", "/assets/main-T1.js"},
        {"/%FF%FE", "/index.html"},       // invalid UTF-8 becomes U+FFFD, then misses
        {"/widget%", "/index.html"},      // a lone "%" stays as it is
        {"widget.html", "/widget.html"},  // no leading "/"
    };
    for (const auto& r : rows) EXPECT_EQ(served_key(r.path), r.key) << "path " << r.path;
}

TEST(Assets, ContentTypesByKind) {
    EXPECT_EQ(resolve_asset(embedded_assets(), "/index.html")->mime, "text/html");
    EXPECT_EQ(resolve_asset(embedded_assets(), "/assets/main-T1.js")->mime, "text/javascript");
    EXPECT_EQ(resolve_asset(embedded_assets(), "/assets/tokens-T4.css")->mime, "text/css");
}

TEST(Assets, PercentDecodingIsLossy) {
    // Three escapes give the three bytes of one UTF-8 character, so decoding to text must wait
    // until the bytes are joined.
    EXPECT_EQ(percent_decode_lossy("%E5%B2%9A"), "岚");
    EXPECT_EQ(percent_decode_lossy("a%FFb"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(percent_decode_lossy("%E5%B2"), "\xEF\xBF\xBD");  // truncated sequence: one replacement
    // "zz" is not hexadecimal, so the escape is kept literally.
    EXPECT_EQ(percent_decode_lossy("%zz"), "%zz");
}

TEST(Assets, EveryEntryIsOneBrotliStreamWithWindow22) {
    const auto& t = embedded_assets();
    ASSERT_EQ(t.entries.size(), 7u);
    for (const auto& e : t.entries) {
        ASSERT_GT(e.size, 0u);
        // The low four bits are 1011: the lowest bit is set and the next three hold 5, which
        // Brotli reads as a window of 17 + 5 = 22 bits.
        EXPECT_EQ(e.data[0] & 0x0F, 0x0B) << e.key;  // WBITS field: 17 + 5
        std::string out;
        EXPECT_TRUE(brotli_decompress(e.data, e.size, e.raw_size, out)) << e.key;
        EXPECT_EQ(out.size(), e.raw_size);
        // The perfect hash finds each key with one comparison.
        EXPECT_EQ(asset_find(t, e.key), &e);
    }
}

TEST(Assets, ACorruptEntryIsAMissAndFallsThrough) {
    const auto& t = embedded_assets();
    const asset_entry* widget = asset_find(t, "/widget.html");
    ASSERT_NE(widget, nullptr);
    std::vector<unsigned char> bad(widget->data, widget->data + widget->size);
    // Flipping bits might still leave a stream that decodes; dropping the last byte as well leaves
    // it incomplete.
    bad[bad.size() / 2] ^= 0x5A;
    bad.resize(bad.size() - 1);
    // A copy of the entries is changed, so the embedded table stays intact for the other tests.
    // The changed entry points into `bad`, which has to outlive every lookup below.
    std::vector<asset_entry> entries(t.entries.begin(), t.entries.end());
    for (auto& e : entries)
        if (std::string_view(e.key) == "/widget.html") e.data = bad.data(), e.size = bad.size();
    asset_table corrupt{entries, t.slots, t.seed, t.script_hashes};
    EXPECT_FALSE(asset_lookup(corrupt, "/widget.html").has_value());
    // The damaged page counts as absent, so both its full name and its short form go on to the
    // index page.
    EXPECT_EQ(resolve_asset(corrupt, "/widget.html")->key, "/index.html");
    EXPECT_EQ(resolve_asset(corrupt, "/widget")->key, "/index.html");
}

TEST(Assets, ScriptHashesRecomputeSortedAnd53Characters) {
    ASSERT_GE(sodium_init(), 0);
    const auto& t = embedded_assets();
    std::set<std::string> expected;
    for (const auto& e : t.entries) {
        std::string key = e.key;
        // The length is tested first because size() - 3 would wrap around for a shorter key.
        if (key.size() < 3 || key.substr(key.size() - 3) != ".js") continue;
        auto content = asset_lookup(t, key);
        ASSERT_TRUE(content);
        unsigned char d[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(content->data()), content->size());
        char b64[64];
        // A 32-byte digest becomes 44 Base64 characters with padding, plus the terminating zero,
        // which fits in 64.
        sodium_bin2base64(b64, sizeof b64, d, sizeof d, sodium_base64_VARIANT_ORIGINAL);
        expected.insert("'sha256-" + std::string(b64) + "'");
    }
    ASSERT_EQ(t.script_hashes.size(), 3u);
    std::vector<std::string> got(t.script_hashes.begin(), t.script_hashes.end());
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    for (const auto& h : got) {
        // The opening quote and "sha256-" take 8 characters, the digest 44 and the closing quote
        // 1: 53 in all.
        EXPECT_EQ(h.size(), 53u);
        // Hashes are taken over the unpacked script, as a browser sees it. The test goes one way:
        // each listed hash must belong to a script in the table.
        EXPECT_TRUE(expected.count(h)) << h;
    }
    // Every page and any other key get the same list.
    for (const char* page : {"/index.html", "/widget.html", "/settings.html", "/nope"}) {
        auto hs = page_script_hashes(t, page);
        EXPECT_EQ(std::vector<std::string>(hs.begin(), hs.end()), got);
    }
}
