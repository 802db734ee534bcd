#pragma once
// The "updater" service: finds, downloads, verifies and installs a newer version of the program.
//
//   check                {}        -> null when the program is up to date, else
//                                     {version, currentVersion, body, date, installable} (body and
//                                     date null when the manifest has none; installable false
//                                     where this copy cannot replace itself: see below)
//   download             {channel} -> null once the package of the last check is downloaded and
//                                     its signature verified
//   install              {}        -> null once the downloaded package replaced the executable
//   download_and_install {channel} -> both
//
// The manifest at the endpoint (HTTPS) is a JSON object:
//   {"version": "0.32.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64 of the .minisig file>"}}}
// An update is offered when its version is newer (by semantic-version precedence) than the
// running one. Its signature must be of minisign's prehashed form, and its trusted comment
// (signed with the package) must read "mirv " followed by exactly the manifest's version
// (`update_trusted_comment`): an older package, validly signed, cannot be offered as a newer
// version. The check refuses anything else before a byte of the package is fetched.
//
// The download is written beside the executable and reported on the event named `channel`, to
// the calling window only:
//   {event: "Started", data: {contentLength: bytes or null}}, {event: "Progress", data: {chunkLength}},
//   {event: "Finished"}
// A package larger than `max_package_bytes` (512 MiB unless set) is refused, by its announced
// length or once that many bytes have arrived. A package is kept only when its signature
// verifies in full against the compiled public key (runtime/minisign.hpp); anything else is
// deleted and never made executable. Installing swaps it in for the executable
// (runtime/self_update.hpp); the page then restarts the program through the process service.
// Where the executable's folder is not writable for this user (a package's /usr/bin), the check
// still offers the update, with `installable` false, and a download is refused before it
// starts: the package manager updates that copy. Network and file work runs on the service's
// own thread, one call after another.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/app.hpp"
#include "runtime/self_update.hpp"
#include "runtime/services/updater_transport.hpp"
#include "runtime/worker.hpp"

namespace mirv {

struct updater_settings {
    std::string endpoint;                            // the HTTPS address of the manifest
    std::string pubkey;                              // Base64 of the two-line minisign public-key file
    std::string current_version;                     // the running program's version
    std::string target;                              // the manifest's platform key; empty: this build's own
    std::uint64_t max_package_bytes = 512ull << 20;  // a larger package is refused
    // Progress is reported at most this often, so that a fast download does not flood the page;
    // the bytes that arrive in between add up.
    std::chrono::milliseconds progress_interval{100};
};

// The trusted comment a package of `version` is signed with: "mirv 0.32.0".
std::string update_trusted_comment(const std::string& version);

// This build's platform key in the manifest ("linux-x86_64").
std::string update_target();

class updater_service : public service {
public:
    using locate_fn = std::function<result<std::filesystem::path>()>;

    // `executable` names the file an update replaces; by default the running executable.
    updater_service(updater_settings settings, std::shared_ptr<update_transport> transport, locate_fn executable = {});
    ~updater_service() override;

    void call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) override;
    std::vector<std::string> commands() const override;
    // Ends a running download and waits until the calls queued so far have run.
    void finish_pending() override;

private:
    struct offer {
        std::string version;
        std::string url;
        std::string signature;  // the .minisig file's text
    };
    struct downloaded {
        std::string version;
        std::filesystem::path executable;
        std::unique_ptr<self_update::staged_package> package;
    };

    result<json> check();
    result<void> download(app& a, const std::string& window, const std::string& channel);
    result<void> install();

    updater_settings settings_;
    std::shared_ptr<update_transport> transport_;
    locate_fn executable_;
    // Read and written on the worker thread only.
    std::optional<offer> offer_;
    std::optional<downloaded> downloaded_;
    std::atomic<bool> downloading_{false};
    std::atomic<bool> cancel_{false};
    serial_worker worker_;  // last: its queued calls still see the members above
};

}  // namespace mirv
