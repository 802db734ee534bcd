#pragma once
// The stream service ("plugin:stream|<command>"): bulk bytes between the main page and files
// (a backup to import, a calendar file, a backup or an export written), outside the script
// messages. A command hands out a one-time address of the page protocol,
// mirv://localhost/.stream/<token> (128 random bits), after the checks that the file-system
// service's read or write of the same path from the same window passes (the access gate and the
// file-system scopes); the page then fetches that address.
//
//   open_read  {path, identity?} -> {url, size, encoding: "gzip", identity}: the file is opened
//              now; GET url serves its bytes gzip-compressed as the page takes them (never read
//              whole into memory; the page decompresses them). `size` is the file's size now;
//              `identity` names the file as it is now (device, inode, size, modification time).
//              Given an `identity`, a file that no longer answers to it (replaced, rewritten,
//              touched) is refused with file_changed_cause: the page reads exactly the file it read
//              before, or learns that it changed.
//   (offer_bytes gives the same kind of read address for bytes the native half holds in memory,
//   a response body the http service received: served gzip-compressed as a file is.)
//   open_write {path} -> {url}: the page sends the file's bytes in order, one request each:
//              POST url, body the next bytes     -> 200 {"next": the address of the next request}
//              PUT url, body the last bytes (or none) -> 200 {"path": the file written}: the bytes
//                take the place of the file in one step (until then they sit in a temporary file
//                beside it, and the file is as it was)
//              DELETE url                        -> 200 null: nothing is written
// Every address serves one request, only from the window it was given to (its own page), and
// only until `lifetime` after it was given. A refused request answers 403 (another window or a
// page not our own), 404 (an address unknown, used or expired) or 405 (a method the address does
// not take), each with its reason as text; a write whose address is refused or expires leaves
// nothing behind, and so does one that fails (answered 500 with the error text).

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "runtime/app.hpp"
#include "runtime/file_io.hpp"
#include "runtime/platform.hpp"
#include "runtime/services/fs_service.hpp"
#include "runtime/worker.hpp"

namespace mirv {

// Why a read that asked for an identity the file no longer has is refused.
inline constexpr const char* file_changed_cause = "the file has changed since it was read";

// The address of a token under the page protocol.
std::string stream_address(const std::string& token);

class stream_service : public service {
public:
    using clock = std::chrono::steady_clock;
    struct options {
        std::chrono::milliseconds lifetime{60'000};
        std::function<clock::time_point()> now;  // the clock; steady_clock when empty
        bool sweeper = true;                     // a thread drops expired addresses (and their files)
    };

    // `read_gate` and `write_gate` answer the path a read or a write of this call may reach:
    // the file-system service's checks for its read and its write of that path.
    stream_service(fs_path_gate read_gate, fs_path_gate write_gate, options opts);
    stream_service(fs_path_gate read_gate, fs_path_gate write_gate)
        : stream_service(std::move(read_gate), std::move(write_gate), options{}) {}
    ~stream_service() override;  // what is not committed is removed

    void call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) override;
    std::vector<std::string> commands() const override;
    // Runs the queued writes to their end; every write not committed by then is dropped.
    void finish_pending() override;

    // One request of a page under the stream prefix (the platform's stream handler).
    void serve(stream_request request, stream_reply reply);

    // A write address for `target`, given to `window`, for the native half's own stores (which
    // check their names themselves); `shown` is the path the answers name.
    result<std::string> offer_write(const std::string& window, const std::filesystem::path& target, file_access access,
                                    const std::string& shown);

    // A read address that serves `bytes` to `window` (gzip-compressed, as a file's read), for
    // bytes the native half holds itself; they are held in an anonymous memory file until the
    // address is used or expires.
    result<std::string> offer_bytes(const std::string& window, std::string bytes);

    // Addresses not yet used nor expired.
    std::size_t open_addresses() const;
    // Drops the addresses expired by now (their writes' files go).
    void sweep();

private:
    struct ticket;
    clock::time_point now() const { return opts_.now ? opts_.now() : clock::now(); }
    std::string issue(std::shared_ptr<ticket> t);
    void run_sweeper();

    fs_path_gate read_gate_, write_gate_;
    options opts_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<ticket>> tickets_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    serial_worker worker_;
    std::thread sweeper_;  // last: starts once the members above exist
};

// Hands the platform's stream requests to the application's stream service ("stream").
void serve_streams(app& a);

}  // namespace mirv
