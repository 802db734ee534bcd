/*
 * Finds, downloads and installs a signed newer version of the program. `check` reads the manifest
 * and keeps an accepted version in `offer_`; `download` fetches that offer's package into a file
 * staged beside the executable, verifies it and keeps it in `downloaded_`; `install` puts it in
 * the executable's place. Each step fails with a text when the one before it has left nothing. The
 * steps run as tasks of `worker_`, the only place where `offer_` and `downloaded_` are touched,
 * while `downloading_` and `cancel_` are also set by the callers' side.
 */
#include "runtime/services/updater_service.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <vector>

#include "runtime/executable.hpp"
#include "runtime/minisign.hpp"
#include "runtime/semver.hpp"

namespace mirv {

namespace {

// 1,048,576 bytes, the most `check` asks the transport for.
constexpr std::size_t manifest_limit = 1 << 20;
// The fields read here lie three levels deep at most: the manifest, `platforms` and the entry of
// one target.
constexpr int manifest_depth = 16;

bool valid_event_name(const std::string& name) {
    if (name.empty()) return false;
    // Taken as unsigned because `isalnum` is undefined for negative values, which a plain char can
    // hold for bytes above 127. "update:progress/1" passes, while "a b" and the empty name do not.
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
    return true;
}

bool https_url(const std::string& url) { return url.rfind("https://", 0) == 0 && url.size() > 8; }

// Decoded bytes never outnumber the Base64 characters, so a buffer of the text's size is enough.
// Line breaks are skipped. Given an end pointer, the library stops at a foreign character without
// failing, so the end must be compared too: "QUJD!" stops before the "!" and gives nothing.
std::optional<std::string> base64_text(const std::string& b64) {
    std::vector<unsigned char> buf(b64.size());
    std::size_t got = 0;
    const char* end = nullptr;
    if (::sodium_base642bin(buf.data(), buf.size(), b64.data(), b64.size(), "\r\n", &got, &end,
                            sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != b64.data() + b64.size())
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(buf.data()), got);
}

result<std::string> text_field(const json& obj, const char* key, bool required) {
    auto it = obj.find(key);
    // Missing and null count the same: a failure when required, otherwise an empty text. A value
    // of another type fails even for an optional field, so `"notes": 5` makes the whole manifest
    // unreadable.
    if (it == obj.end() || it->is_null()) {
        if (required) return fail(std::string("the update manifest has no `") + key + "`");
        return std::string();
    }
    if (!it->is_string()) return fail(std::string("the update manifest's `") + key + "` is not a text");
    return it->get<std::string>();
}

}  // namespace

// For version 1.5.0 the signed comment must be exactly "mirv 1.5.0"; `check` compares the whole
// text.
std::string update_trusted_comment(const std::string& version) { return "mirv " + version; }

// Chosen when the program is compiled, so it names the architecture of the build. `check` uses it
// as the key into `platforms`.
std::string update_target() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__i386__)
    return "linux-i686";
#elif defined(__arm__)
    return "linux-armv7";
#else
    return "linux-unknown";
#endif
}

// An empty `executable` falls back to `current_executable`. The function is kept and asked again
// by each `check` and `download`, not once here.
updater_service::updater_service(updater_settings settings, std::shared_ptr<update_transport> transport,
                                 locate_fn executable)
    : settings_(std::move(settings)),
      transport_(std::move(transport)),
      executable_(executable ? std::move(executable) : locate_fn(current_executable)) {
    if (settings_.target.empty()) settings_.target = update_target();
}

updater_service::~updater_service() { cancel_ = true; }

void updater_service::finish_pending() {
    // `download` gives the transport this flag's address, so raising it reaches a running download
    // as well as those still queued. It is lowered only after the wait; left raised, it would meet
    // every later download too.
    cancel_ = true;
    worker_.reached().wait();
    cancel_ = false;
}

std::vector<std::string> updater_service::commands() const {
    return {"check", "download", "download_and_install", "install"};
}

void updater_service::call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) {
    if (command == "check") {
        worker_.post([this, reply] { reply(check()); });
        return;
    }
    if (command == "download" || command == "download_and_install") {
        // The channel is checked before `downloading_` is taken, so a bad name is answered at once
        // and leaves the flag alone.
        auto channel = args_reader(call).text("channel");
        if (!channel) return reply(channel.err());
        if (!valid_event_name(*channel)) return reply(fail("invalid event name: " + *channel));
        // Sets the flag and tells its old value in one step, so of two calls at the same time just
        // one goes on. Past this line the queued task is what lowers it.
        if (downloading_.exchange(true)) return reply(fail("the update is already being downloaded"));
        const bool and_install = command == "download_and_install";
        worker_.post([this, &a, window = call.window, channel = *channel, and_install, reply] {
            // Both steps share one task, and a failed download skips the installing and keeps its
            // own error.
            auto got = download(a, window, channel);
            if (got && and_install) got = install();
            // Lowered before the answer, so a page that tries again as soon as it hears is not
            // refused.
            downloading_ = false;
            reply(got ? result<json>(json(nullptr)) : result<json>(got.err()));
        });
        return;
    }
    if (command == "install") {
        worker_.post([this, reply] {
            auto done = install();
            reply(done ? result<json>(json(nullptr)) : result<json>(done.err()));
        });
        return;
    }
    reply(fail("Command plugin:updater|" + command + " not found"));
}

result<json> updater_service::check() {
    // Forgotten first, so a check that fails or finds nothing newer leaves no older offer to
    // download.
    offer_.reset();
    auto current = parse_semver(settings_.current_version);
    if (!current) return fail("the program's own version cannot be read: " + current.error_text());
    if (!https_url(settings_.endpoint))
        return fail("the update address is not an HTTPS address: " + settings_.endpoint);
    auto text = transport_->fetch_text(settings_.endpoint, manifest_limit);
    if (!text) return text.err();

    auto bad = [](const std::string& why) { return fail("the update manifest cannot be read: " + why); };
    // Measured on the raw text before parsing, because a text within the size limit could still be
    // a million opening brackets.
    if (json_nesting_exceeded_at(*text, manifest_depth) != std::string::npos) return bad("it nests too deep");
    // With exceptions turned off, a malformed text comes back as a discarded value.
    json manifest = json::parse(*text, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) return bad("it is not a JSON object");
    auto version_text = text_field(manifest, "version", true);
    if (!version_text) return bad(version_text.error_text());
    auto version = parse_semver(*version_text);
    if (!version) return bad(version.error_text());
    auto notes = text_field(manifest, "notes", false);
    if (!notes) return bad(notes.error_text());
    auto date = text_field(manifest, "pub_date", false);
    if (!date) return bad(date.error_text());

    // An equal or older version answers null: at 1.4.0, both 1.4.0 and 1.3.9 end here and 1.5.0
    // goes on. This comes before the package is looked at, so a program that is up to date gets no
    // error over a missing one.
    if (compare_semver(*version, *current) <= 0) return json(nullptr);

    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object()) return bad("it has no `platforms`");
    auto entry = platforms->find(settings_.target);
    if (entry == platforms->end() || !entry->is_object())
        return fail("the update " + *version_text + " has no package for this system (" + settings_.target + ")");
    auto url = text_field(*entry, "url", true);
    if (!url) return bad(url.error_text());
    if (!https_url(*url)) return bad("the package address is not an HTTPS address: " + *url);
    auto sig_b64 = text_field(*entry, "signature", true);
    if (!sig_b64) return bad(sig_b64.error_text());
    // The manifest holds the whole signature text as Base64; the decoded text goes into the offer,
    // and `download` parses it again.
    auto sig_text = base64_text(*sig_b64);
    if (!sig_text) return bad("the package signature is not Base64");
    auto sig = minisign::parse_signature(*sig_text);
    if (!sig) return bad(sig.error_text());
    if (!sig->prehashed) return bad("the package signature is of the legacy form (packages are signed prehashed)");

    // The version is taken from the signed comment, not from the manifest alone.
    auto key = minisign::parse_public_key_base64(settings_.pubkey);
    if (!key) return fail("the program's update key cannot be read: " + key.error_text());
    // This covers the comment only. The package's own bytes are verified in `download`, once they
    // are here.
    if (auto signed_comment = minisign::verify_trusted_comment(*key, *sig); !signed_comment)
        return fail("the update was refused: its signature does not verify (" + signed_comment.error_text() + ")");
    const std::string wanted_comment = update_trusted_comment(*version_text);
    // A valid signature made for another version is refused: a manifest that says 1.5.0 with the
    // comment "mirv 1.4.0" stops here.
    if (sig->trusted_comment != wanted_comment)
        return fail("the update was refused: its signature is for \"" + sig->trusted_comment + "\", not for \"" +
                    wanted_comment + "\"");

    auto exe = executable_();
    // Kept only after every refusal above has been passed. An executable that cannot be found does
    // not fail the check; it only makes `installable` false.
    offer_ = offer{*version_text, *url, *sig_text};
    json answer = json::object();
    answer["version"] = *version_text;
    answer["currentVersion"] = settings_.current_version;
    answer["body"] = notes->empty() ? json(nullptr) : json(*notes);
    answer["date"] = date->empty() ? json(nullptr) : json(*date);
    answer["installable"] = exe.ok() && self_update::may_replace(*exe);
    return answer;
}

result<void> updater_service::download(app& a, const std::string& window, const std::string& channel) {
    // The earlier package goes first, so after a failure there is nothing left to install.
    downloaded_.reset();
    if (!offer_) return fail("there is no update to download: check for updates first");
    const offer wanted = *offer_;
    auto key = minisign::parse_public_key_base64(settings_.pubkey);
    if (!key) return fail("the program's update key cannot be read: " + key.error_text());
    auto sig = minisign::parse_signature(wanted.signature);
    if (!sig) return fail("the update manifest cannot be read: " + sig.error_text());
    auto exe = executable_();
    if (!exe) return fail("the program's executable cannot be found: " + exe.error_text());
    // Asked before anything is fetched, so a copy that cannot be replaced costs no download.
    if (!self_update::may_replace(*exe))
        return fail("the update cannot be installed: the program's folder " + exe->parent_path().string() +
                    " is read-only for this user (the package manager updates this copy)");

    // Written beside the executable, so that installing is one rename in the same folder.
    auto staged = self_update::stage_beside(*exe);
    if (!staged) return staged.err();

    auto emit = [&a, &window, &channel](json payload) { a.events().emit_to(window, channel, payload); };
    std::size_t pending = 0;
    auto last = std::chrono::steady_clock::now();
    // Gathers chunks into one event per interval. With an interval of 100 ms, chunks of 16 KiB
    // arriving 30, 60 and 110 ms after the last event go out as one `chunkLength` of 49152.
    auto flush = [&] {
        if (pending == 0) return;
        emit(json{{"event", "Progress"}, {"data", {{"chunkLength", pending}}}});
        pending = 0;
        last = std::chrono::steady_clock::now();
    };
    update_transport::download_events events;
    events.started = [&](std::optional<std::uint64_t> length) {
        emit(json{{"event", "Started"}, {"data", {{"contentLength", length ? json(*length) : json(nullptr)}}}});
        last = std::chrono::steady_clock::now();
    };
    events.chunk = [&](std::size_t bytes) {
        pending += bytes;
        if (std::chrono::steady_clock::now() - last >= settings_.progress_interval) flush();
    };
    events.cancel = &cancel_;
    events.max_bytes = settings_.max_package_bytes;
    auto got = transport_->download(wanted.url, (*staged)->fd(), events);
    if (!got) return got;  // the staged file goes with it
    // Sends what came after the last event, so the lengths add up to all the bytes the transport
    // reported.
    flush();
    struct stat st {};
    // The limit was also given to the transport; here the staged file itself is measured.
    if (::fstat((*staged)->fd(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > settings_.max_package_bytes)
        return fail(package_too_large(settings_.max_package_bytes));

    // Nothing unverified stays: a package whose signature fails is deleted here.
    if (auto verified = minisign::verify_fd(*key, *sig, (*staged)->fd()); !verified)
        return fail("the update was refused: its signature does not verify (" + verified.error_text() + ")");
    // Sent after the signature has passed, so a refused package never reports Finished.
    emit(json{{"event", "Finished"}});
    // Keeps the path found at the start, so `install` replaces the very executable the package was
    // staged beside.
    downloaded_ = downloaded{wanted.version, *exe, std::move(*staged)};
    return {};
}

result<void> updater_service::install() {
    if (!downloaded_) return fail("there is no downloaded update to install");
    auto done = self_update::install(*downloaded_->package, downloaded_->executable);
    if (!done) {
        // `offer_` stays, so the page can download again without another check.
        downloaded_.reset();  // the package is removed; the old executable stays
        return done;
    }
    // After success both are cleared, and a second `install` answers that there is nothing to
    // install.
    downloaded_.reset();
    offer_.reset();
    return {};
}

}  // namespace mirv
