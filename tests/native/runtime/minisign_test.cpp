// Minisign verification against signatures made by the `minisign` command itself, with key
// pairs the test makes: both signature forms (prehashed and legacy) verify in memory, files only
// in the prehashed form (the legacy form would need the whole file at once), and a signature by
// another key, a changed file, a changed trusted comment, a forged key id or a switched
// algorithm do not.

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "config/updater.hpp"
#include "runtime/minisign.hpp"
#include "support/process.hpp"
#include "support/temp.hpp"

namespace mirv {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_tool;
using test_support::temp_dir;
using test_support::write_file;

// The lines of a file, each without its line end.
std::vector<std::string> lines(const std::string& text) {
    // A final line end adds no empty last entry: "a\nb\n" gives {"a", "b"}, while an empty line in
    // the middle is kept as "". Empty text gives no lines.
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto nl = text.find('\n', at);
        // A last line without its line end runs to the end of the text; `at` then lands one past
        // the size, which ends the loop.
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// Puts back what lines() took off: every entry gets a line end, the last one too, as the four-line
// signature files have it.
std::string join(const std::vector<std::string>& ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\n";
    return out;
}

std::string b64(const std::string& raw) {
    // The encoded length from libsodium counts a NUL: 74 raw bytes need 100 characters, so the
    // buffer is 101 long and is cut to 100 at the end.
    std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::string unb64(const std::string& text) {
    // Four characters decode to at most three bytes, so a buffer as long as the text is large
    // enough; `got` then cuts it to the bytes really written, such as 74 for 100 characters.
    std::string out(text.size(), '\0');
    std::size_t got = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &got,
                      nullptr, sodium_base64_VARIANT_ORIGINAL);
    out.resize(got);
    return out;
}

// The suite's folder, made once for all its tests.
temp_dir* suite_dir = nullptr;
// Stays false until every minisign command has succeeded. SetUp reads it, so a failed preparation
// fails each test of the suite before its body can use the folder.
bool suite_ok = false;

// Two key pairs made with minisign and a file of a little over 2 MiB (the reader goes through it
// in pieces of 1 MiB), signed by the first key in both forms and by the second key.
class minisign_files : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // sodium_init returns 0 the first time and 1 when the library is already initialised; only
        // a negative value is a failure.
        ASSERT_GE(sodium_init(), 0);
        suite_dir = new temp_dir("mirv-minisign");
        const fs::path& d = suite_dir->path();
        std::string content;
        // Stops at 2109497 bytes or a few more, so the last piece read is a short one. The number
        // in each line keeps the pieces from being alike.
        for (int i = 0; content.size() < (std::size_t{2} << 20) + 12345; ++i)
            content += "line " + std::to_string(i) + " of the package\n";
        write_file(d / "package", content);
        // The order matters: the keys must exist before anything is signed, and && stops at the
        // first command that fails. -W makes keys without a password, so nothing waits for input;
        // -l asks for the legacy form. The text after -t becomes the trusted comment, which a
        // later test compares word for word.
        suite_ok = run_tool({"minisign", "-G", "-W", "-p", "a.pub", "-s", "a.key"}, d) &&
                   run_tool({"minisign", "-G", "-W", "-p", "b.pub", "-s", "b.key"}, d) &&
                   run_tool({"minisign", "-S", "-s", "a.key", "-m", "package", "-x", "prehashed.minisig", "-t",
                             "mirv 0.31.2 package"},
                            d) &&
                   run_tool({"minisign", "-S", "-l", "-s", "a.key", "-m", "package", "-x", "legacy.minisig", "-t",
                             "mirv 0.31.2 legacy"},
                            d) &&
                   run_tool({"minisign", "-S", "-s", "b.key", "-m", "package", "-x", "other.minisig"}, d);
    }
    static void TearDownTestSuite() {
        delete suite_dir;
        suite_dir = nullptr;
    }
    // A fatal failure here keeps the test body from running, so at() is not reached with a null
    // `suite_dir`.
    void SetUp() override { ASSERT_TRUE(suite_ok) << "the minisign command could not make keys or signatures"; }

    static fs::path at(const char* name) { return suite_dir->path() / name; }
    // A key that can't be parsed is recorded as a failure, but the test goes on with a default
    // key, as a function returning a value can't use ASSERT.
    static minisign::public_key key(const char* pub) {
        auto k = minisign::parse_public_key(read_file(at(pub)));
        EXPECT_TRUE(k.ok()) << k.error_text();
        return k.ok() ? *k : minisign::public_key{};
    }
    // What minisign itself says of a signature file (the oracle for the cases below).
    static bool minisign_accepts(const char* pub, const fs::path& sig, const fs::path& file) {
        return run_tool({"minisign", "-V", "-q", "-p", at(pub).string(), "-x", sig.string(), "-m", file.string()},
                        suite_dir->path());
    }
};

// One row of the table below. `apply` works on copies in memory, so the signed originals stay the
// same for the rows that follow.
struct change {
    const char* name;
    const char* sig;  // the signature file the case starts from
    // Changes the signature file's lines and the file's content.
    void (*apply)(std::vector<std::string>& sig_lines, std::string& content);
    const char* refusal;  // "" when the signature must verify; else a part of the error text
};

// The middle is near byte 1054748, just past the first 1 MiB (1048576), so a reader that checked
// only its first piece would miss the change. The size stays the same.
void flip_file_byte(std::vector<std::string>&, std::string& content) { content[content.size() / 2] ^= 0x01; }
void flip_comment_byte(std::vector<std::string>& sig, std::string&) { sig[2].back() ^= 0x01; }
void other_comment(std::vector<std::string>& sig, std::string&) { sig[2] = "trusted comment: mirv 9.9.9 package"; }
void untrusted_comment(std::vector<std::string>& sig, std::string&) { sig[0] = "untrusted comment: anything at all"; }
// The key id of the first key put into the second key's signature.
void forged_key_id(std::vector<std::string>& sig, std::string&) {
    std::string raw = unb64(sig[1]);
    const std::string pub = unb64(lines(read_file(suite_dir->path() / "a.pub"))[1]);
    raw.replace(2, 8, pub.substr(2, 8));
    sig[1] = b64(raw);
}
// A prehashed signature presented as the legacy form, and the other way round.
void switch_algorithm(std::vector<std::string>& sig, std::string&) {
    std::string raw = unb64(sig[1]);
    // "ED" marks the prehashed form and "Ed" the legacy one. The signature bytes are left alone,
    // so they are checked against the wrong message: the file instead of its hash, or the reverse.
    raw[1] = raw[1] == 'D' ? 'd' : 'D';
    sig[1] = b64(raw);
}
void nothing(std::vector<std::string>&, std::string&) {}

// Each row is judged three ways: by the minisign command, by verify() on the content in memory and
// by verify_file() on the same content on disk. The command's answer shows that the row's own
// expectation is right.
TEST_F(minisign_files, each_case_verifies_as_the_minisign_command_says) {
    const change cases[] = {
        {"prehashed, unchanged", "prehashed.minisig", nothing, ""},
        {"legacy, unchanged", "legacy.minisig", nothing, ""},
        {"prehashed, another untrusted comment", "prehashed.minisig", untrusted_comment, ""},
        {"signed by another key", "other.minisig", nothing, "signed with another key"},
        {"another key's signature with our key id", "other.minisig", forged_key_id, "does not match the file"},
        {"prehashed, a flipped byte in the file", "prehashed.minisig", flip_file_byte, "does not match the file"},
        {"legacy, a flipped byte in the file", "legacy.minisig", flip_file_byte, "does not match the file"},
        {"prehashed, a flipped byte in the trusted comment", "prehashed.minisig", flip_comment_byte, "trusted comment"},
        {"legacy, a flipped byte in the trusted comment", "legacy.minisig", flip_comment_byte, "trusted comment"},
        {"prehashed, another trusted comment", "prehashed.minisig", other_comment, "trusted comment"},
        {"prehashed presented as legacy", "prehashed.minisig", switch_algorithm, "does not match the file"},
        {"legacy presented as prehashed", "legacy.minisig", switch_algorithm, "does not match the file"},
    };
    const auto pub = key("a.pub");
    const std::string original = read_file(at("package"));
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sig_lines = lines(read_file(at(c.sig)));
        ASSERT_EQ(sig_lines.size(), 4u);
        std::string content = original;
        c.apply(sig_lines, content);
        // `n` goes up here and is reused for the signature's name, so the pair is case-1 and
        // case-1.minisig.
        const fs::path file = suite_dir->path() / ("case-" + std::to_string(++n));
        const fs::path sig_file = suite_dir->path() / ("case-" + std::to_string(n) + ".minisig");
        write_file(file, content);
        write_file(sig_file, join(sig_lines));
        const bool good = std::string(c.refusal).empty();
        EXPECT_EQ(minisign_accepts("a.pub", sig_file, file), good) << "the minisign command disagrees with the case";

        auto sig = minisign::parse_signature(read_file(sig_file));
        // Every changed signature must still parse; that way the refusals tested here come from
        // verification and not from the parser.
        ASSERT_TRUE(sig.ok()) << sig.error_text();
        auto by_path = minisign::verify_file(pub, *sig, file);
        auto in_memory = minisign::verify(pub, *sig, content);
        EXPECT_EQ(in_memory.ok(), good);
        if (!good) {
            EXPECT_NE(in_memory.error_text().find(c.refusal), std::string::npos) << in_memory.error_text();
        }
        // The form is taken from the changed file, so a prehashed signature presented as legacy
        // ends here too. For files the form is refused first, even where the same signature
        // verifies in memory.
        if (!sig->prehashed) {
            ASSERT_FALSE(by_path.ok());
            EXPECT_EQ(by_path.error_text(), "the legacy signature form (not prehashed) is not accepted for files");
            continue;
        }
        EXPECT_EQ(by_path.ok(), good) << (by_path.ok() ? "" : by_path.error_text());
        if (!good) {
            // Both ways of verifying must give the same reason, not just the same answer.
            EXPECT_EQ(by_path.error_text(), in_memory.error_text());
        }
    }
}

TEST_F(minisign_files, the_signature_form_and_key_id_are_read_as_minisign_writes_them) {
    auto pre = minisign::parse_signature(read_file(at("prehashed.minisig")));
    auto legacy = minisign::parse_signature(read_file(at("legacy.minisig")));
    // Both results are checked before -> reads into them.
    ASSERT_TRUE(pre.ok() && legacy.ok());
    EXPECT_TRUE(pre->prehashed);
    EXPECT_FALSE(legacy->prehashed);
    EXPECT_EQ(pre->trusted_comment, "mirv 0.31.2 package");
    // The id is the number the key file's comment prints in hex (without leading zeros).
    const auto pub = key("a.pub");
    const std::string first_line = lines(read_file(at("a.pub")))[0];
    // The id is the last word of the comment line, so everything after the last space is taken.
    const std::string printed = first_line.substr(first_line.rfind(' ') + 1);
    // Compared as numbers because the texts may differ in length: "0A" and "A" are both 10. The
    // program's own text keeps the zeros, two digits for each of 8 bytes, so it is 16 long.
    EXPECT_EQ(std::stoull(minisign::key_id_text(pub.key_id), nullptr, 16), std::stoull(printed, nullptr, 16))
        << first_line;
    EXPECT_EQ(minisign::key_id_text(pub.key_id).size(), 16u);
    EXPECT_EQ(pre->key_id, pub.key_id);
}

TEST_F(minisign_files, the_compiled_form_of_a_key_is_the_base64_of_its_file) {
    const std::string file = read_file(at("a.pub"));
    // The whole file is encoded, comment line included, so the key inside is in Base64 twice.
    auto from_base64 = minisign::parse_public_key_base64(b64(file));
    ASSERT_TRUE(from_base64.ok()) << from_base64.error_text();
    EXPECT_EQ(from_base64->key, key("a.pub").key);
    EXPECT_EQ(from_base64->key_id, key("a.pub").key_id);
    // The program's own update key is such a text, 152 characters long.
    EXPECT_EQ(std::string(updater_config::pubkey).size(), 152u);
    // The right length doesn't show that the text decodes to a key file, so it is parsed as well.
    auto compiled = minisign::parse_public_key_base64(updater_config::pubkey);
    EXPECT_TRUE(compiled.ok()) << compiled.error_text();
}

TEST(minisign, malformed_keys_and_signatures_are_refused_with_a_reason) {
    // Filler bytes will do, since parsing looks at the shape alone: 42 bytes for a key, 74 for a
    // signature and 64 for the global one.
    const std::string key_line = b64(std::string("Ed") + std::string(8, '\1') + std::string(32, '\2'));
    const std::string sig_line = b64(std::string("ED") + std::string(8, '\1') + std::string(64, '\3'));
    const std::string global = b64(std::string(64, '\4'));
    // The well-formed texts must parse first; each row below then differs from them in one
    // respect, which is what gets it refused.
    EXPECT_TRUE(minisign::parse_public_key("untrusted comment: k\n" + key_line + "\n").ok());
    EXPECT_TRUE(
        minisign::parse_signature("untrusted comment: s\n" + sig_line + "\ntrusted comment: t\n" + global + "\n").ok());

    // The wrong algorithm has the full 42 bytes, so its length can't be the reason, and the short
    // key has 41. The text that isn't Base64 loses one character and gains a "!", which keeps its
    // 56 characters.
    const std::pair<const char*, std::string> keys[] = {
        {"one line", "untrusted comment: k\n"},
        {"no comment line", key_line + "\n" + key_line + "\n"},
        {"another algorithm", "untrusted comment: k\n" + b64(std::string("EC") + std::string(40, '\1')) + "\n"},
        {"a short key", "untrusted comment: k\n" + b64(std::string("Ed") + std::string(39, '\1')) + "\n"},
        {"not Base64", "untrusted comment: k\n" + key_line.substr(1) + "!\n"},
        {"text after the key", "untrusted comment: k\n" + key_line + "\nmore\n"},
    };
    for (const auto& [name, text] : keys) {
        SCOPED_TRACE(name);
        auto k = minisign::parse_public_key(text);
        ASSERT_FALSE(k.ok());
        // rfind with position 0 looks only at the start, so this asks whether the text begins with
        // those words.
        EXPECT_EQ(k.error_text().rfind("malformed public key", 0), 0u) << k.error_text();
    }
    // Again one fault to a row: "Ex" with 72 more bytes keeps the proper 74, and the short global
    // signature has 63 bytes instead of 64.
    const std::pair<const char*, std::string> sigs[] = {
        {"three lines", "untrusted comment: s\n" + sig_line + "\ntrusted comment: t\n"},
        {"no trusted comment", "untrusted comment: s\n" + sig_line + "\ncomment: t\n" + global + "\n"},
        {"another algorithm", "untrusted comment: s\n" + b64(std::string("Ex") + std::string(72, '\1')) +
                                  "\ntrusted comment: t\n" + global + "\n"},
        {"a short global signature",
         "untrusted comment: s\n" + sig_line + "\ntrusted comment: t\n" + b64(std::string(63, '\4')) + "\n"},
        {"a fifth line", "untrusted comment: s\n" + sig_line + "\ntrusted comment: t\n" + global + "\nextra\n"},
    };
    for (const auto& [name, text] : sigs) {
        SCOPED_TRACE(name);
        auto s = minisign::parse_signature(text);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error_text().rfind("malformed signature", 0), 0u) << s.error_text();
    }
}

}  // namespace
}  // namespace mirv
