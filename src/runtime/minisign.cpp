/*
 * Parses minisign key and signature text into fixed-size structs and checks Ed25519 signatures
 * with libsodium. Parsing settles only the form: a parsed signature proves nothing until a verify
 * function accepts it. The verify functions start the library first and compare key ids before any
 * signature check. Where content is given, its signature is checked before the global one.
 * Checking a path comes down to checking an open descriptor, which is hashed in pieces.
 */
#include "runtime/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace mirv::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// The static is set once, even when threads race here, so a failed start is remembered too.
// sodium_init returns 1 when the library was already started, hence the test for >= 0.
bool sodium_ready() {
    static const bool ready = ::sodium_init() >= 0;
    return ready;
}

// The lines of a text; a "\r" before a line end is dropped, a final line end ends no line.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, which must outlive them. "a\r\n\nb\n" gives "a", "" and "b"; an
    // empty text gives no lines.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Strict Base64 (standard alphabet, padded) of exactly `want` bytes.
bool decode_exact(std::string_view b64, unsigned char* out, std::size_t want) {
    // Decoding goes to a scratch buffer, since a line of the wrong length could yield more than
    // `want` bytes; `out` is written only once the count is right.
    std::vector<unsigned char> buf(b64.size());
    std::size_t got = 0;
    const char* end = nullptr;
    if (::sodium_base642bin(buf.data(), buf.size(), b64.data(), b64.size(), nullptr, &got, &end,
                            sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    // Given an end pointer, the decoder stops at a foreign character and still reports success, so
    // the whole text must be seen to be consumed.
    if (end != b64.data() + b64.size() || got != want) return false;
    std::memcpy(out, buf.data(), want);
    return true;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The ids only say which key was meant: comparing them first gives a clearer message than a failed
// signature check would.
result<void> check_key_id(const public_key& key, const signature& sig) {
    if (sig.key_id != key.key_id)
        return fail("signed with another key: key id " + key_id_text(sig.key_id) + " instead of " +
                    key_id_text(key.key_id));
    return {};
}

result<void> check_global(const public_key& key, const signature& sig) {
    // The comment follows the 64 signature bytes with no separator, so a 10-byte comment makes 74
    // signed bytes. This ties the comment to this one file signature.
    std::string signed_text(reinterpret_cast<const char*>(sig.sig.data()), sig.sig.size());
    signed_text += sig.trusted_comment;
    if (::crypto_sign_verify_detached(sig.global_sig.data(), reinterpret_cast<const unsigned char*>(signed_text.data()),
                                      signed_text.size(), key.key.data()) != 0)
        return fail("the trusted comment of the signature does not verify");
    return {};
}

result<void> check_content(const public_key& key, const signature& sig, const unsigned char* msg, std::size_t len) {
    if (::crypto_sign_verify_detached(sig.sig.data(), msg, len, key.key.data()) != 0)
        return fail("the signature does not match the file");
    return {};
}

// Reads errno, so call it before anything else can change it.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::string key_id_text(const std::array<unsigned char, 8>& id) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The id is stored little-endian; minisign prints the number.
    for (int i = 7; i >= 0; --i) {
        // High digit first: the byte 0xAB adds "A", then "B".
        out += hex[id[i] >> 4];
        out += hex[id[i] & 15];
    }
    return out;
}

result<public_key> parse_public_key(std::string_view file_text) {
    auto lines = lines_of(file_text);
    if (lines.size() < 2 || !starts_with(lines[0], untrusted_prefix))
        return fail("malformed public key: expected a comment line and a key line");
    // Blank lines after the key line are tolerated, other text is not.
    for (std::size_t i = 2; i < lines.size(); ++i)
        if (!lines[i].empty()) return fail("malformed public key: text after the key line");
    // 2 bytes of algorithm, 8 of key id from offset 2 and 32 of key from offset 10 make 42.
    unsigned char raw[42];
    if (!decode_exact(lines[1], raw, sizeof raw))
        return fail("malformed public key: the key line is not a minisign key");
    if (raw[0] != 'E' || raw[1] != 'd') return fail("malformed public key: unsupported algorithm");
    public_key key;
    std::memcpy(key.key_id.data(), raw + 2, 8);
    std::memcpy(key.key.data(), raw + 10, 32);
    return key;
}

result<public_key> parse_public_key_base64(std::string_view base64_text) {
    std::vector<unsigned char> buf(base64_text.size());
    std::size_t got = 0;
    const char* end = nullptr;
    if (::sodium_base642bin(buf.data(), buf.size(), base64_text.data(), base64_text.size(), nullptr, &got, &end,
                            sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != base64_text.data() + base64_text.size())
        return fail("malformed public key: not Base64");
    // The decoded text is itself the two-line file, so its key line is decoded a second time. The
    // key bytes are copied out before `buf` goes.
    return parse_public_key(std::string_view(reinterpret_cast<const char*>(buf.data()), got));
}

result<signature> parse_signature(std::string_view file_text) {
    auto lines = lines_of(file_text);
    while (lines.size() > 4 && lines.back().empty()) lines.pop_back();
    // Trailing blank lines are dropped only down to four, so an empty fourth line stays and is
    // refused by the decoder below.
    if (lines.size() != 4) return fail("malformed signature: expected four lines");
    if (!starts_with(lines[0], untrusted_prefix)) return fail("malformed signature: no untrusted comment line");
    if (!starts_with(lines[2], trusted_prefix)) return fail("malformed signature: no trusted comment line");
    unsigned char raw[74];
    if (!decode_exact(lines[1], raw, sizeof raw))
        return fail("malformed signature: the signature line is not Base64 of 74 bytes");
    signature sig;
    if (raw[0] == 'E' && raw[1] == 'd')
        sig.prehashed = false;
    else if (raw[0] == 'E' && raw[1] == 'D')
        sig.prehashed = true;
    else
        return fail("malformed signature: unsupported algorithm");
    std::memcpy(sig.key_id.data(), raw + 2, 8);
    std::memcpy(sig.sig.data(), raw + 10, 64);
    // Copied, as the views end with the caller's text. Blanks inside are kept, because the comment
    // is signed byte for byte.
    sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    if (!decode_exact(lines[3], sig.global_sig.data(), sig.global_sig.size()))
        return fail("malformed signature: the global signature line is not Base64 of 64 bytes");
    return sig;
}

result<void> verify(const public_key& key, const signature& sig, std::string_view message) {
    if (!sodium_ready()) return fail("the signature library could not start");
    if (auto ok = check_key_id(key, sig); !ok) return ok;
    const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
    if (sig.prehashed) {
        // The maximum size is 64 bytes, the BLAKE2b-512 length; the hash takes no key.
        unsigned char hash[crypto_generichash_BYTES_MAX];
        ::crypto_generichash(hash, sizeof hash, msg, message.size(), nullptr, 0);
        if (auto ok = check_content(key, sig, hash, sizeof hash); !ok) return ok;
    } else if (auto ok = check_content(key, sig, msg, message.size()); !ok) {
        return ok;
    }
    return check_global(key, sig);
}

// Success says nothing about the file's content, which still needs its own check.
result<void> verify_trusted_comment(const public_key& key, const signature& sig) {
    if (!sodium_ready()) return fail("the signature library could not start");
    if (auto ok = check_key_id(key, sig); !ok) return ok;
    return check_global(key, sig);
}

result<void> verify_fd(const public_key& key, const signature& sig, int fd) {
    if (!sodium_ready()) return fail("the signature library could not start");
    if (!sig.prehashed) return fail("the legacy signature form (not prehashed) is not accepted for files");
    if (auto ok = check_key_id(key, sig); !ok) return ok;
    std::vector<unsigned char> chunk(1 << 20);
    crypto_generichash_state state;
    ::crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(fd, chunk.data(), chunk.size(), at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text("cannot read the file"));
        }
        if (n == 0) break;
        ::crypto_generichash_update(&state, chunk.data(), static_cast<std::size_t>(n));
        // A short read is fine: after 4096 bytes the next read starts at 4096. An interrupted read
        // leaves `at` alone and is repeated.
        at += n;
    }
    unsigned char hash[crypto_generichash_BYTES_MAX];
    ::crypto_generichash_final(&state, hash, sizeof hash);
    if (auto ok = check_content(key, sig, hash, sizeof hash); !ok) return ok;
    return check_global(key, sig);
}

result<void> verify_file(const public_key& key, const signature& sig, const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno_text("cannot open the file"));
    auto r = verify_fd(key, sig, fd);
    ::close(fd);
    // The result is held until the descriptor is closed, since verify_fd leaves it open on success
    // and failure alike.
    return r;
}

}  // namespace mirv::minisign
