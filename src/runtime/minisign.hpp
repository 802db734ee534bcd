#pragma once
// Minisign signatures, verified in full with libsodium (Ed25519).
//
// A public-key file is two lines: "untrusted comment: ...", then the Base64 of the algorithm
// "Ed", an 8-byte key id and the 32-byte public key. A signature file is four lines:
//   untrusted comment: ...
//   Base64 of the algorithm, the signer's 8-byte key id and the 64-byte signature
//   trusted comment: <text>
//   Base64 of the 64-byte global signature over the signature bytes followed by <text>
// The algorithm "Ed" (legacy) signs the file itself; "ED" signs its BLAKE2b-512 hash.
// A file verifies only when the key ids match, the file's signature holds and the global
// signature holds, so the trusted comment cannot be changed either.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace mirv::minisign {

struct public_key {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

struct signature {
    bool prehashed = false;  // "ED": the signature covers the file's BLAKE2b-512 hash
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> sig{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<unsigned char, 64> global_sig{};
};

// The key id as minisign prints it: 16 upper-case hex digits.
std::string key_id_text(const std::array<unsigned char, 8>& id);

// Reads the two-line public-key file.
result<public_key> parse_public_key(std::string_view file_text);
// Reads the Base64 text of a public-key file (the form compiled into the program).
result<public_key> parse_public_key_base64(std::string_view base64_text);
// Reads the four-line signature file.
result<signature> parse_signature(std::string_view file_text);

// Verifies `message` (the whole signed content) against the signature and the key.
result<void> verify(const public_key& key, const signature& sig, std::string_view message);
// Verifies the trusted comment alone (the key id and the global signature), so that its text
// can be relied on before the file is at hand.
result<void> verify_trusted_comment(const public_key& key, const signature& sig);
// Verifies the content of an open file, read from its start in pieces (the descriptor's offset
// is not used). Files take the prehashed form only: the legacy form would need the whole file
// in memory, and is refused.
result<void> verify_fd(const public_key& key, const signature& sig, int fd);
// Verifies a file by path (prehashed only, as verify_fd).
result<void> verify_file(const public_key& key, const signature& sig, const std::filesystem::path& file);

}  // namespace mirv::minisign
