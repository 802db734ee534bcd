// The updater service over an in-memory transport, with packages signed by the `minisign`
// command: which manifest versions count as newer, manifests refused with a reason, a download
// reported on the caller's event channel, verified and swapped in for the executable (the old
// one kept beside it until the new one has started), and a package that does not verify
// deleted with the executable left as it was. Also the semantic-version order the check uses,
// the swap itself and the message for a folder the program may not write.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "runtime/executable.hpp"
#include "runtime/fake/fake_platform.hpp"
#include "runtime/self_update.hpp"
#include "runtime/semver.hpp"
#include "runtime/services/updater_service.hpp"
#include "services_test_support.hpp"
#include "support/process.hpp"

namespace mirv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::run_tool;
using test_support::write_file;
using testing::call_async;
using testing::call_sync;

// Standard Base64 with padding. The manifest helper and the public key use it, so the service is
// handed Base64 of whole minisign files, comment lines included.
std::string b64(const std::string& raw) {
    std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a closing NUL: 3 bytes give 5, four characters and the NUL.
    // Without this cut the NUL would travel inside the JSON text and the key.
    out.resize(out.size() - 1);
    return out;
}

// Serves fixed bodies by address; a download is written in pieces and may wait at its middle
// until the test lets it go on. It keeps no size bound of its own: the service's is tested.
class memory_transport : public update_transport {
public:
    // Answers by full address; one that is absent gives the HTTP 404 error. Tests fill it without
    // the lock, so change it only while no call is in flight.
    std::map<std::string, std::string> bodies;
    // When false, the started event carries no length, as from a server that does not tell the
    // size.
    bool announce_length = true;
    // Read without the lock while a download runs, so set it before the download starts.
    bool hold_midway = false;
    // The size bound the service passed with the latest download, recorded and deliberately not
    // applied here.
    std::uint64_t max_bytes_given = 0;

    // Notes the address before looking it up, so a fetch that ends in 404 is counted in `fetched`
    // too. The size limit argument is ignored.
    result<std::string> fetch_text(const std::string& url, std::size_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        fetched.push_back(url);
        auto it = bodies.find(url);
        if (it == bodies.end()) return fail("the update server answered HTTP 404");
        return it->second;
    }

    // Plays a server's answer into `fd`: announces the length, then writes and reports piece by
    // piece. Bytes written before a failure or a cancel stay in the file, so clearing them away is
    // left to the caller.
    result<void> download(const std::string& url, int fd, const download_events& events) override {
        std::string body;
        {
            // The body is copied so that the lock can go before the loop. The pause below takes
            // the same non-recursive mutex, and so do `wait_midway` and `release`, which would
            // otherwise block.
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = bodies.find(url);
            if (it == bodies.end()) return fail("the update server answered HTTP 404");
            body = it->second;
            fetched.push_back(url);
            max_bytes_given = events.max_bytes;
        }
        if (events.started) events.started(announce_length ? std::optional<std::uint64_t>(body.size()) : std::nullopt);
        // At most four pieces: the 5037 bytes of `new_program` go as 1260, 1260, 1260 and 1257.
        // The added 1 keeps the step above zero for bodies shorter than four bytes.
        const std::size_t piece = body.size() / 4 + 1;
        for (std::size_t at = 0; at < body.size(); at += piece) {
            // The first piece goes through unheld, so a download that waits here has already sent
            // its started event and one chunk.
            if (at > 0 && hold_midway) {
                std::unique_lock<std::mutex> lock(mutex_);
                midway_ = true;
                cv_.notify_all();
                // `released_` stays set, so later pieces pass straight through once the test has
                // let go. After 20 seconds the download goes on by itself, so a forgotten release
                // cannot hang the run.
                cv_.wait_for(lock, 20s, [&] { return released_ || (events.cancel && events.cancel->load()); });
            }
            // Looked at before each piece, also after the pause, so a cancel made while waiting
            // stops the next write.
            if (events.cancel && events.cancel->load()) return fail("the download of the update was canceled");
            auto part = std::string_view(body).substr(at, piece);
            // A short write counts as a failure; the rest is not retried.
            if (::write(fd, part.data(), part.size()) != static_cast<ssize_t>(part.size())) return fail("write failed");
            // Reported after the write, so the reported sizes add up to what is in the file.
            if (events.chunk) events.chunk(part.size());
        }
        return {};
    }

    // Blocks until a held download has written its first piece; false after 20 seconds without
    // one. `midway_` is not reset, so one transport object serves for one held download.
    bool wait_midway() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, 20s, [&] { return midway_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

    // Addresses in the order they were asked for; a download is added only if its body exists.
    // Tests read and clear it without the lock, after the answer of the call has come.
    std::vector<std::string> fetched;

private:
    // Guards `midway_` and `released_`, and the transport's own access to `bodies` and `fetched`.
    std::mutex mutex_;
    std::condition_variable cv_;
    bool midway_ = false;
    bool released_ = false;
};

constexpr const char* endpoint = "https://updates.test/latest.json";
constexpr const char* package_url = "https://updates.test/mirv-0.31.2";

// A folder with the "installed" executable, a key pair and a signed new version.
class updater_fixture : public ::testing::Test {
protected:
    // Lays out the folders and files, then makes two key pairs and two signatures over the same
    // package. The service gets the first public key, so `other.minisig` differs from the good
    // signature by its key alone. The transport is left ready to offer and serve 0.31.2.
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        install_dir = dir.path() / "opt";
        fs::create_directories(install_dir);
        exe = install_dir / "mirv";
        write_file(exe, old_program);
        fs::permissions(exe, fs::perms(0755));
        write_file(dir.path() / "package", new_program);
        // The keys must exist before the signing steps, and the chain stops at the first command
        // that fails. -W makes keys without a password, so no command waits for input.
        ASSERT_TRUE(
            run_tool({"minisign", "-G", "-W", "-p", "k.pub", "-s", "k.key"}, dir.path()) &&
            run_tool({"minisign", "-G", "-W", "-p", "other.pub", "-s", "other.key"}, dir.path()) &&
            run_tool({"minisign", "-S", "-s", "k.key", "-m", "package", "-x", "package.minisig", "-t", "mirv 0.31.2"},
                     dir.path()) &&
            run_tool({"minisign", "-S", "-s", "other.key", "-m", "package", "-x", "other.minisig", "-t", "mirv 0.31.2"},
                     dir.path()))
            << "the minisign command could not make keys or signatures";
        pubkey = b64(read_file(dir.path() / "k.pub"));
        transport->bodies[endpoint] = manifest("0.31.2", read_file(dir.path() / "package.minisig"));
        transport->bodies[package_url] = new_program;
    }

    // The package's signature as the signing step makes it, with these extra minisign options
    // (by default the trusted comment "mirv <version>").
    std::string signed_as(const std::vector<std::string>& options) {
        // Each call overwrites `case.minisig`, so the text is returned and not the path. A failed
        // command gives an empty text, which a caller has to check for itself.
        std::vector<std::string> args = {"minisign", "-S", "-s", "k.key", "-m", "package", "-x", "case.minisig"};
        args.insert(args.end(), options.begin(), options.end());
        if (!run_tool(args, dir.path())) return "";
        return read_file(dir.path() / "case.minisig");
    }
    std::string signed_for(const std::string& version) { return signed_as({"-t", "mirv " + version}); }

    // A manifest with one package, listed under the target of the system the test runs on.
    // `signature` is the plain minisign text; the Base64 step happens here, so do not encode it
    // beforehand.
    static std::string manifest(const std::string& version, const std::string& signature,
                                const std::string& url = package_url) {
        json m = {{"version", version},
                  {"notes", "修复了提醒"},
                  {"pub_date", "2026-12-14T08:00:00Z"},
                  {"platforms", {{update_target(), {{"url", url}, {"signature", b64(signature)}}}}}};
        return m.dump();
    }

    // Registers the service and the listener; call it once per test, before any command. Empty
    // settings are filled from the fixture, so a test names just what it changes. The current
    // version is then 0.31.1, one below the offered 0.31.2.
    void start(updater_settings settings = {}) {
        if (settings.endpoint.empty()) settings.endpoint = endpoint;
        if (settings.pubkey.empty()) settings.pubkey = pubkey;
        if (settings.current_version.empty()) settings.current_version = "0.31.1";
        // The service asks this function for the executable to replace. It answers the fixture's
        // file, so an install does not touch the running test program.
        a.register_service("updater", std::make_shared<updater_service>(settings, transport,
                                                                        [this] { return result<fs::path>(exe); }));
        // The listener has to be in place before a download is asked for, or its first events are
        // missed. "ch/1" is the channel the tests pass in their calls.
        a.events().listen("ch/1", [this](const json& payload) {
            std::lock_guard<std::mutex> lock(events_mutex);
            events.push_back(payload);
        });
    }

    // Returns a copy made under the lock, since events may still arrive from another thread while
    // the test looks at them.
    std::vector<json> seen() {
        std::lock_guard<std::mutex> lock(events_mutex);
        return events;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& e : seen()) out.push_back(e.value("event", ""));
        return out;
    }
    // Sorted because a directory is listed in no fixed order. Comparing the whole list also
    // catches stray files left beside the executable.
    std::vector<std::string> folder() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(install_dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    const std::string old_program = "#!/bin/sh\necho 0.31.1\n";
    // The literal is split after the first byte because a hex escape takes in every hex digit that
    // follows, and E is one. The length is 1 + 36 + 5000 = 5037 bytes, enough for four pieces.
    std::string new_program = std::string(
                                  "\x7f"
                                  "ELF the new program, version 0.31.2\n") +
                              std::string(5000, 'x');
    testing::temp_dir dir;
    fs::path install_dir, exe;
    std::string pubkey;
    // Shared with the service, so a test can change the answers and look at the recorded fetches
    // after `start`.
    std::shared_ptr<memory_transport> transport = std::make_shared<memory_transport>();
    // Declared before `a`, which is built from it and must be destroyed first.
    fake_platform plat;
    app a{plat};
    std::mutex events_mutex;
    std::vector<json> events;
};

// The list holds the rules that are easy to get wrong: a pre-release sorts below its release,
// fewer fields below more (alpha, alpha.1), a number below a word (alpha.1, alpha.beta), and
// numbers by value (beta.2, beta.11).
TEST(semver, precedence_of_releases_and_pre_releases) {
    const char* ascending[] = {"0.9.9",       "0.31.0",        "0.31.1-alpha",   "0.31.1-alpha.1", "0.31.1-alpha.beta",
                               "0.31.1-beta", "0.31.1-beta.2", "0.31.1-beta.11", "0.31.1-rc.1",    "0.31.1",
                               "0.31.2",      "0.32.0",        "1.0.0",          "10.0.0"};
    // Neighbours are compared in both directions, so a comparison that answers the same sign
    // whatever the order fails too.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
        auto lo = parse_semver(ascending[i]);
        auto hi = parse_semver(ascending[i + 1]);
        ASSERT_TRUE(lo.ok() && hi.ok());
        EXPECT_LT(compare_semver(*lo, *hi), 0);
        EXPECT_GT(compare_semver(*hi, *lo), 0);
    }
    // A leading "v" is accepted and build metadata does not count in the order.
    EXPECT_EQ(compare_semver(*parse_semver("v0.31.1+build.7"), *parse_semver("0.31.1")), 0);
    // Among the refused are leading zeros (00 and the pre-release 01), empty pre-release and build
    // parts, a leading blank, and a number of twenty nines, which does not fit in 64 bits.
    for (const char* bad : {"", "0.31", "0.31.1.0", "00.31.1", "0.31.1-", "0.31.1-01", "0.31.x", "0.31.1+", "-1.0.0",
                            "99999999999999999999.0.0", " 0.31.1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_semver(bad).ok());
    }
}

TEST_F(updater_fixture, only_a_newer_version_is_offered) {
    start();
    // Measured against 0.31.1: its own rc.1 comes before it and is not offered, while
    // 0.31.2-beta.1 is a pre-release and still newer.
    const std::pair<const char*, bool> cases[] = {
        {"0.31.1", false}, {"0.31.0", false}, {"0.31.1-rc.1", false}, {"0.30.9", false},
        {"0.31.2", true},  {"0.32.0", true},  {"1.0.0", true},        {"0.31.2-beta.1", true},
    };
    for (const auto& [version, newer] : cases) {
        SCOPED_TRACE(version);
        // Signed anew for each version, since a signature naming another one fails the check. What
        // remains to decide the result is the version alone.
        transport->bodies[endpoint] = manifest(version, signed_for(version));
        auto got = call_sync(a, "main", "plugin:updater|check");
        ASSERT_TRUE(got.ok()) << got.error_text();
        if (!newer) {
            // No newer version is a successful answer of null, not an error.
            EXPECT_TRUE(got->is_null());
            continue;
        }
        EXPECT_EQ((*got)["version"], version);
        EXPECT_EQ((*got)["currentVersion"], "0.31.1");
        EXPECT_EQ((*got)["body"], "修复了提醒");
        EXPECT_EQ((*got)["date"], "2026-12-14T08:00:00Z");
        EXPECT_EQ((*got)["installable"], true);
    }
    EXPECT_EQ(transport->fetched.front(), endpoint);
}

TEST_F(updater_fixture, a_manifest_that_cannot_be_used_fails_the_check_with_its_reason) {
    // A genuine signature, so the case with the plain HTTP address has a readable signature and is
    // refused for its address. It names 0.31.2 while that manifest says 0.32.0, so the address has
    // to be judged before the version in the signature.
    const std::string sig = b64(read_file(dir.path() / "package.minisig"));
    const std::string target = update_target();
    // Pairs of a manifest and a part of the expected error. Where the package entry matters,
    // `target` is spliced in, because an entry for another system ends in "has no package for this
    // system" instead.
    const std::pair<std::string, const char*> cases[] = {
        {"not json", "is not a JSON object"},
        {"[1, 2]", "is not a JSON object"},
        {R"({"platforms": {}})", "has no `version`"},
        {R"({"version": 31})", "`version` is not a text"},
        {R"({"version": "next"})", "not a semantic version"},
        {R"({"version": "0.32.0"})", "has no `platforms`"},
        {R"({"version": "0.32.0", "platforms": {"other-os": {}}})", "has no package for this system"},
        {R"({"version": "0.32.0", "platforms": {")" + target + R"(": {"url": "http://updates.test/p", "signature": ")" +
             sig + R"("}}})",
         "not an HTTPS address"},
        {R"({"version": "0.32.0", "platforms": {")" + target + R"(": {"url": "https://updates.test/p"}}})",
         "has no `signature`"},
        {R"({"version": "0.32.0", "platforms": {")" + target +
             R"(": {"url": "https://updates.test/p", "signature": "%%%"}}})",
         "not Base64"},
        {R"({"version": "0.32.0", "platforms": {")" + target +
             R"(": {"url": "https://updates.test/p", "signature": ")" + b64("untrusted comment: x\nnot a signature\n") +
             R"("}}})",
         "malformed signature"},
        {std::string(20, '[') + std::string(20, ']'), "nests too deep"},
    };
    start();
    // The same service takes all the bodies in turn, so a refused manifest must not disturb the
    // next check.
    for (const auto& [body, reason] : cases) {
        SCOPED_TRACE(body);
        transport->bodies[endpoint] = body;
        auto got = call_sync(a, "main", "plugin:updater|check");
        ASSERT_FALSE(got.ok());
        EXPECT_NE(got.error_text().find(reason), std::string::npos) << got.error_text();
    }
    // Nothing of a failed check can be downloaded.
    auto download = call_sync(a, "main", "plugin:updater|download_and_install", {{"channel", "ch/1"}});
    ASSERT_FALSE(download.ok());
    EXPECT_EQ(download.error_text(), "there is no update to download: check for updates first");
    EXPECT_EQ(read_file(exe), old_program);
}

TEST_F(updater_fixture, the_address_itself_must_be_https_and_the_server_reachable) {
    start({.endpoint = "http://updates.test/latest.json"});
    auto plain = call_sync(a, "main", "plugin:updater|check");
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error_text(), "the update address is not an HTTPS address: http://updates.test/latest.json");
    // The refusal comes before the transport is asked: not even the manifest was requested.
    EXPECT_TRUE(transport->fetched.empty());

    // A second app, because `a` already has an updater with the bad address. It shares the
    // transport, which has no body for this manifest and so answers 404.
    app other{plat};
    other.register_service("updater", std::make_shared<updater_service>(
                                          updater_settings{"https://updates.test/missing.json", pubkey, "0.31.1", {}},
                                          transport, [this] { return result<fs::path>(exe); }));
    auto missing = call_sync(other, "main", "plugin:updater|check");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error_text(), "the update server answered HTTP 404");
}

// Whoever serves the manifest cannot offer an older, validly signed package as a newer version:
// the signed trusted comment must name exactly the manifest's version. Nothing is downloaded.
TEST_F(updater_fixture, a_signature_that_names_another_version_is_refused_before_the_download) {
    // Signed with the right key, but for an older version; the cases below offer it as 99.0.0.
    const std::string signed_old = signed_for("0.1.0");
    // The same signature with its comment rewritten to read 99.0.0: the global signature fails.
    std::string rewritten = signed_old;
    const std::string old_comment = "trusted comment: mirv 0.1.0";
    // Without a match `find` gives npos, and `replace` at that position would throw instead of
    // failing with a clear message.
    ASSERT_NE(rewritten.find(old_comment), std::string::npos);
    rewritten.replace(rewritten.find(old_comment), old_comment.size(), "trusted comment: mirv 99.0.0");
    // Each case spoils one thing. The comment must match to the character, so a "v" or a trailing
    // blank is enough for a refusal. The legacy form carries the right version and is refused for
    // its form alone.
    const struct {
        const char* name;
        std::string signature;
        const char* refusal;
    } cases[] = {
        {"an old package signed \"mirv 0.1.0\"", signed_old,
         "the update was refused: its signature is for \"mirv 0.1.0\", not for \"mirv 99.0.0\""},
        {"minisign's own comment", signed_as({}), "not for \"mirv 99.0.0\""},
        {"another spelling", signed_as({"-t", "mirv v99.0.0"}), "not for \"mirv 99.0.0\""},
        {"a trailing blank", signed_as({"-t", "mirv 99.0.0 "}), "not for \"mirv 99.0.0\""},
        {"signed by another key", read_file(dir.path() / "other.minisig"),
         "the update was refused: its signature does not verify (signed with another key"},
        {"the comment rewritten", rewritten,
         "the update was refused: its signature does not verify (the trusted comment"},
        {"the legacy form", signed_as({"-l", "-t", "mirv 99.0.0"}), "the package signature is of the legacy form"},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty text means that minisign failed. The manifest would then be refused for another
        // reason than the one under test.
        ASSERT_FALSE(c.signature.empty());
        transport->bodies[endpoint] = manifest("99.0.0", c.signature);
        // Emptied for each case, so that the comparison below shows one request, for the manifest,
        // and none for the package.
        transport->fetched.clear();
        auto got = call_sync(a, "main", "plugin:updater|check");
        ASSERT_FALSE(got.ok());
        EXPECT_NE(got.error_text().find(c.refusal), std::string::npos) << got.error_text();
        auto download = call_sync(a, "main", "plugin:updater|download_and_install", {{"channel", "ch/1"}});
        EXPECT_FALSE(download.ok());
        EXPECT_EQ(transport->fetched, std::vector<std::string>{endpoint});
        EXPECT_EQ(read_file(exe), old_program);
        // No staged package was left beside the executable either.
        EXPECT_EQ(folder(), std::vector<std::string>{"mirv"});
    }
    // Signed for the version it is offered as, the same package goes through.
    transport->bodies[endpoint] = manifest("99.0.0", signed_for("99.0.0"));
    // The success case needs its own check, which replaces the failed one as the source of the
    // offer.
    ASSERT_TRUE(call_sync(a, "main", "plugin:updater|check").ok());
    auto got = call_sync(a, "main", "plugin:updater|download_and_install", {{"channel", "ch/1"}});
    ASSERT_TRUE(got.ok()) << got.error_text();
    EXPECT_EQ(read_file(exe), new_program);
}

// The bound goes to the transport, and the service holds it itself whatever the transport did.
TEST_F(updater_fixture, a_package_above_the_size_bound_is_refused_and_deleted) {
    // The default bound is 512 MiB, that is 512 * 1048576 = 536870912 bytes.
    EXPECT_EQ(updater_settings{}.max_package_bytes, 512ull << 20);
    updater_settings small;
    // One byte too small, 5036 for a package of 5037, so that the edge itself is tested.
    small.max_package_bytes = new_program.size() - 1;
    start(small);
    ASSERT_TRUE(call_sync(a, "main", "plugin:updater|check").ok());
    auto got = call_sync(a, "main", "plugin:updater|download_and_install", {{"channel", "ch/1"}});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error_text(), "the update was refused: the package is larger than " +
                                    std::to_string(new_program.size() - 1) + " bytes");
    // The transport was told the bound and offered the larger body all the same, so the refusal is
    // the service's own.
    EXPECT_EQ(transport->max_bytes_given, new_program.size() - 1);
    EXPECT_EQ(read_file(exe), old_program);
    EXPECT_EQ(folder(), std::vector<std::string>{"mirv"});
}

// A copy in a folder this user may not write (a package's /usr/bin; root too, by the folder's
// bits) hears of the update but leaves it to the package manager: nothing is downloaded.
TEST_F(updater_fixture, a_copy_in_a_read_only_folder_is_offered_the_update_but_does_not_download_it) {
    start();
    // The folder stays read-only through the check, the download and `may_replace`. Its mode is
    // put back before the first assertion, because a failed ASSERT returns at once and would leave
    // a folder that cannot be emptied.
    fs::permissions(install_dir, fs::perms(0555));
    auto got = call_sync(a, "main", "plugin:updater|check");
    auto download = call_sync(a, "main", "plugin:updater|download_and_install", {{"channel", "ch/1"}});
    const bool replaceable = self_update::may_replace(exe);
    fs::permissions(install_dir, fs::perms(0755));
    ASSERT_TRUE(got.ok()) << got.error_text();
    EXPECT_EQ((*got)["version"], "0.31.2");
    // The page learns here that it can announce the version but not install it.
    EXPECT_EQ((*got)["installable"], false);
    EXPECT_FALSE(replaceable);
    ASSERT_FALSE(download.ok());
    EXPECT_EQ(download.error_text(), "the update cannot be installed: the program's folder " + install_dir.string() +
                                         " is read-only for this user (the package manager updates this copy)");
    EXPECT_EQ(transport->fetched, std::vector<std::string>{endpoint});
    // Refused before the download began, so not even a Started event was sent.
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(folder(), std::vector<std::string>{"mirv"});
    EXPECT_TRUE(self_update::may_replace(exe));
}

TEST_F(updater_fixture, a_verified_package_replaces_the_executable_and_the_old_one_waits_beside_it) {
    updater_settings each_piece;
    // With no interval each chunk becomes its own Progress event: 1260, 1260, 1260 and 1257 for
    // this package.
    each_piece.progress_interval = 0ms;
    start(each_piece);
    ASSERT_TRUE(call_sync(a, "main", "plugin:updater|check").ok());
    auto got = call_sync(a, "main", "plugin:updater|download_and_install", {{"channel", "ch/1"}});
    ASSERT_TRUE(got.ok()) << got.error_text();
    EXPECT_TRUE(got->is_null());

    // Started with the length, progress adding up to it, then Finished.
    auto evs = seen();
    ASSERT_GE(evs.size(), 3u);
    EXPECT_EQ(evs.front(), (json{{"event", "Started"}, {"data", {{"contentLength", new_program.size()}}}}));
    EXPECT_EQ(evs.back(), (json{{"event", "Finished"}}));
    std::size_t sum = 0;
    // Leaves out the first and the last event, checked above, so that everything between them has
    // to be Progress.
    for (std::size_t i = 1; i + 1 < evs.size(); ++i) {
        EXPECT_EQ(evs[i]["event"], "Progress");
        sum += evs[i]["data"]["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(sum, new_program.size());
    EXPECT_GE(evs.size(), 4u) << "each piece is reported as it arrives";

    EXPECT_EQ(read_file(exe), new_program);
    // The new file has the mode `SetUp` gave the old one; without the execute bits the program
    // could not be started again.
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(read_file(self_update::previous_path(exe)), old_program);
    EXPECT_EQ(folder(), (std::vector<std::string>{"mirv", "mirv.old"}));

    // The new program, once started, removes the old one.
    self_update::remove_previous(exe);
    EXPECT_EQ(folder(), (std::vector<std::string>{"mirv"}));
    // Installed once: the offer is used up.
    auto again = call_sync(a, "main", "plugin:updater|download_and_install", {{"channel", "ch/1"}});
    // A further install needs a new check first.
    EXPECT_FALSE(again.ok());
}

TEST_F(updater_fixture, a_package_that_does_not_verify_is_deleted_and_the_executable_stays) {
    std::string tampered = new_program;
    // Flips one bit in the middle of the run of x: 0x78 becomes 0x58, a capital X. The length
    // stays 5037, so a size comparison would not notice; the signature has to.
    tampered[tampered.size() / 2] ^= 0x20;
    // The order matters: the second case switches the announced length off for good, and the last
    // line of the test looks at the events of that case.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"a flipped byte", [&] { transport->bodies[package_url] = tampered; }},
        {"an unknown size and a cut-off body",
         [&] {
             transport->announce_length = false;
             transport->bodies[package_url] = new_program.substr(0, 100);
         }},
    };
    start();
    for (const auto& [name, prepare] : cases) {
        SCOPED_TRACE(name);
        prepare();
        {
            // Starts each case with an empty list, so `names` below shows the events of this
            // download alone.
            std::lock_guard<std::mutex> lock(events_mutex);
            events.clear();
        }
        ASSERT_TRUE(call_sync(a, "main", "plugin:updater|check").ok());
        auto got = call_sync(a, "main", "plugin:updater|download_and_install", {{"channel", "ch/1"}});
        ASSERT_FALSE(got.ok());
        // `rfind` with position 0 looks at the start of the text only, so this asks whether the
        // message begins with these words.
        EXPECT_EQ(got.error_text().rfind("the update was refused: its signature does not verify", 0), 0u)
            << got.error_text();
        EXPECT_EQ(read_file(exe), old_program);
        EXPECT_EQ(folder(), (std::vector<std::string>{"mirv"}));
        auto n = names();
        ASSERT_FALSE(n.empty());
        EXPECT_EQ(n.front(), "Started");
        // Finished tells the page that the package was verified, so it must not appear when the
        // bytes have arrived but the check of them failed.
        EXPECT_EQ(std::count(n.begin(), n.end(), "Finished"), 0);
    }
    // The length was unknown in the last case, and the event says so with a null instead of
    // leaving the field out or giving 0.
    EXPECT_EQ(seen().front()["data"]["contentLength"], nullptr);
}

// Pieces that arrive within the reporting interval are reported together.
TEST_F(updater_fixture, progress_adds_up_between_reports) {
    updater_settings seldom;
    // No piece can come an hour after the last report, so the whole 5037 bytes stay unreported
    // until the end. They must still be sent as one Progress before Finished, or the page's sum
    // would fall short.
    seldom.progress_interval = std::chrono::hours(1);
    start(seldom);
    ASSERT_TRUE(call_sync(a, "main", "plugin:updater|check").ok());
    ASSERT_TRUE(call_sync(a, "main", "plugin:updater|download", {{"channel", "ch/1"}}).ok());
    EXPECT_EQ(seen(), (std::vector<json>{json{{"event", "Started"}, {"data", {{"contentLength", new_program.size()}}}},
                                         json{{"event", "Progress"}, {"data", {{"chunkLength", new_program.size()}}}},
                                         json{{"event", "Finished"}}}));
}

TEST_F(updater_fixture, one_download_at_a_time_and_a_bad_channel_is_refused) {
    transport->hold_midway = true;
    start();
    ASSERT_TRUE(call_sync(a, "main", "plugin:updater|check").ok());
    // A channel has to be a valid event name. The refusal does not use up the offer, since the
    // download below runs on the same check.
    auto bad = call_sync(a, "main", "plugin:updater|download", {{"channel", "no spaces"}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error_text(), "invalid event name: no spaces");

    // Asked without waiting, because this download stops at its middle until the test releases it.
    auto first = call_async(a, "main", "plugin:updater|download_and_install", {{"channel", "ch/1"}});
    // Makes the overlap certain: the second call is sent only once the first is known to be under
    // way.
    ASSERT_TRUE(transport->wait_midway());
    auto second = call_sync(a, "main", "plugin:updater|download_and_install", {{"channel", "ch/1"}});
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error_text(), "the update is already being downloaded");
    transport->release();
    // Waits with a limit before `get`, which would block without end if the answer did not come.
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    auto done = first.get();
    EXPECT_TRUE(done.ok()) << done.error_text();
    EXPECT_EQ(read_file(exe), new_program);
}

TEST_F(updater_fixture, download_and_install_apart) {
    start();
    // Install works on a downloaded package, so before a download it is an error, with a message
    // different from that of a download without a check.
    EXPECT_EQ(call_sync(a, "main", "plugin:updater|install").error_text(), "there is no downloaded update to install");
    ASSERT_TRUE(call_sync(a, "main", "plugin:updater|check").ok());
    ASSERT_TRUE(call_sync(a, "main", "plugin:updater|download", {{"channel", "ch/1"}}).ok());
    // Download alone leaves the executable untouched; the swap waits for the install command.
    EXPECT_EQ(read_file(exe), old_program);
    ASSERT_EQ(folder().size(), 2u);  // the verified package waits beside the executable
    ASSERT_TRUE(call_sync(a, "main", "plugin:updater|install").ok());
    EXPECT_EQ(read_file(exe), new_program);
    EXPECT_EQ(call_sync(a, "main", "plugin:updater|nothing").error_text(), "Command plugin:updater|nothing not found");
}

// The swap where the program may not write: the file-system user of this thread alone becomes
// another one (root ignores permission bits, so a test run as root still meets a refusal).
class as_other_user {
public:
    as_other_user() {
        // A user other than root needs no switch, since the folder's mode already binds it.
        if (::geteuid() == 0) {
            // `setfsuid` answers the former id, which is kept to be put back. Files made by this
            // thread in the meantime would belong to the other user, so keep the scope short.
            previous_ = ::setfsuid(65534);
            switched_ = true;
        }
    }
    // Restores the id on every way out of the scope, including the early return of a failed
    // ASSERT.
    ~as_other_user() {
        if (switched_) ::setfsuid(previous_);
    }

private:
    int previous_ = 0;
    bool switched_ = false;
};

TEST_F(updater_fixture, a_folder_the_program_may_not_write_gives_a_clear_message) {
    fs::permissions(install_dir, fs::perms(0555));
    // Declared outside the block so that it outlives the switch of user. It starts as a failure
    // because a result needs a value, and its text would show if the call had not been made.
    result<std::unique_ptr<self_update::staged_package>> staged = fail("not tried");
    {
        // The block covers the staging call alone. Under root the folder belongs to root, so
        // setting its mode back would fail while the other id is in force.
        as_other_user other;
        staged = self_update::stage_beside(exe);
    }
    fs::permissions(install_dir, fs::perms(0755));
    ASSERT_FALSE(staged.ok());
    // Here staging itself was refused by the system, so the message ends with the system's error
    // text and not with the hint about the package manager.
    EXPECT_EQ(staged.error_text(), "the update cannot be installed: the program's folder " + install_dir.string() +
                                       " is read-only for this user (Permission denied)");
    EXPECT_EQ(folder(), (std::vector<std::string>{"mirv"}));
}

TEST(self_update, a_package_dropped_before_it_was_installed_leaves_nothing) {
    testing::temp_dir dir;
    const fs::path exe = dir.path() / "prog";
    write_file(exe, "old");
    {
        // The staged package owns its file: leaving the block without an install destroys the
        // object, and the file goes with it.
        auto staged = self_update::stage_beside(exe);
        ASSERT_TRUE(staged.ok()) << staged.error_text();
        ASSERT_EQ(::write((*staged)->fd(), "new", 3), 3);
        EXPECT_TRUE(fs::exists((*staged)->path()));
        // Staged in the executable's own folder and so on the same file system, which a rename
        // into place requires.
        EXPECT_EQ((*staged)->path().parent_path(), dir.path());
    }
    // One entry is left, the executable itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    // A leftover of another kind under the old name is not removed.
    fs::create_directory(self_update::previous_path(exe));
    self_update::remove_previous(exe);
    // Only a file may be cleared away under the old name; a folder there has to survive.
    EXPECT_TRUE(fs::is_directory(self_update::previous_path(exe)));
}

// What a crash during a download or an install leaves beside the executable goes at the next
// start; nothing else in the folder does.
TEST(self_update, package_files_left_by_a_crash_are_removed_at_the_next_start) {
    testing::temp_dir dir;
    const fs::path exe = dir.path() / "mirv";
    write_file(exe, "program");
    // The name is taken from a real staging, so the test notices if staging and clean-up come to
    // disagree about the pattern.
    auto left = self_update::stage_beside(exe);
    ASSERT_TRUE(left.ok()) << left.error_text();
    // The name a download would use, its file put back as a crash would have left it.
    const std::string stale = (*left)->path().filename().string();
    // Destroying the package deletes its file, so it is written again under the same name, now
    // without an owner, as after a crash.
    left->reset();
    write_file(dir.path() / stale, "half a package");
    // Six characters after the dash are what the clean-up looks for.
    write_file(dir.path() / "mirv.update-Ab3dE9", "another half");
    for (const char* other :
         {"mirv.update-1234567", "mirv.update-12345", "other.update-Ab3dE9", "mirv.updates", "mirv.old"})
        write_file(dir.path() / other, "not ours to remove");
    // "folder" and "link00" also have six characters, so the names match and only the kind of
    // entry keeps them. The link leads to the executable, so judging by its target would take it
    // for an ordinary file.
    fs::create_directory(dir.path() / "mirv.update-folder");
    fs::create_symlink(exe, dir.path() / "mirv.update-link00");

    self_update::remove_stale_packages(exe);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // Eight entries stay; the two package files with matching names are gone.
    EXPECT_EQ(names, (std::vector<std::string>{"mirv", "mirv.old", "mirv.update-12345", "mirv.update-1234567",
                                               "mirv.update-folder", "mirv.update-link00", "mirv.updates",
                                               "other.update-Ab3dE9"}));
    // The link was not followed either: the program it leads to still has its content.
    EXPECT_EQ(read_file(exe), "program");
}

TEST(executable, the_running_program_is_found_by_its_name_after_a_new_file_took_that_name) {
    // Must be asked before the copy is made, since this test binary is itself the program that
    // gets copied and run.
    auto before = current_executable();
    ASSERT_TRUE(before.ok()) << before.error_text();
    // A copy of this test program, started and then replaced under its name, reports the name.
    testing::temp_dir dir;
    const fs::path copy = dir.path() / "prog";
    fs::copy_file(*before, copy);
    fs::permissions(copy, fs::perms(0755));
    const std::string marker = (dir.path() / "answer").string();
    // Two pipes set the order: the child reports on `ready` that it runs, then waits on `go` until
    // its file has been replaced.
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    // Everything the child needs is made before the fork: it only moves descriptors and execs.
    const std::string answer_var = "MIRV_TEST_EXECUTABLE_ANSWER=" + marker;
    // The filter makes the child run the one test that answers, and not this one again, which
    // would start further children. Its environment holds just the variable that names the answer
    // file.
    const char* argv[] = {copy.c_str(), "--gtest_filter=executable.child_reports_its_path", nullptr};
    const char* envp[] = {answer_var.c_str(), nullptr};
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child's test expects its two pipe ends at descriptors 3 and 4. If the exec fails,
    // `_exit` ends the child without running the exit handlers copied from the parent.
    if (pid == 0) {
        ::dup2(ready[1], 3);
        ::dup2(go[0], 4);
        ::execve(copy.c_str(), const_cast<char**>(argv), const_cast<char**>(envp));
        ::_exit(127);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char c = 0;
    // The parent has closed its own write end, so if the child dies early this read ends with 0
    // and fails the test instead of blocking.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);  // the child runs from the copy now
    // Written under another name and renamed over the copy, as an update does it. The running
    // child keeps its old file, which no longer has a name; Linux marks such a path as deleted in
    // /proc/self/exe.
    write_file(dir.path() / "prog.new", "another program");
    fs::rename(dir.path() / "prog.new", copy);
    // Sent after the rename, so the child asks for its path only when the name already belongs to
    // the new file.
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(ready[0]);
    ::close(go[1]);
    // Read after the child has ended, so the answer is complete. It must be the plain path, with
    // no mark of a deleted file.
    EXPECT_EQ(read_file(marker), copy.string());
}

// Run only as the child of the test above.
TEST(executable, child_reports_its_path) {
    // In an ordinary run the variable is not set and the test is skipped, because descriptors 3
    // and 4 would not be the pipes.
    const char* answer = std::getenv("MIRV_TEST_EXECUTABLE_ANSWER");
    if (!answer) GTEST_SKIP() << "run by the test above";
    char c = 'r';
    (void)!::write(3, &c, 1);
    (void)!::read(4, &c, 1);
    // Asked after the go-ahead has been read, when the name already leads to another file.
    auto exe = current_executable();
    // A failure is written out as well, so the parent's comparison shows the reason.
    write_file(answer, exe.ok() ? exe->string() : "error: " + exe.error_text());
}

}  // namespace
}  // namespace mirv
