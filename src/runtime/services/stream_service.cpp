/*
 * Moves bulk bytes between pages and files through one-time addresses. A command or an offer
 * function makes a ticket, `issue` puts it in `tickets_` under a random token, and `serve` takes
 * it out again for the single request it answers. A POST puts the same ticket back under a new
 * token, so a long write is a chain of addresses over one open temporary file. The commands' file
 * work and the writing of pieces run on `worker_` in the order queued, while `mutex_` guards the
 * ticket map and `stopping_`. Expired tickets go by a thread and at the start of each `serve`.
 */
#include "runtime/services/stream_service.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "runtime/file_identity.hpp"
#include "runtime/threads.hpp"

namespace mirv {

namespace fs = std::filesystem;

// What one address stands for: `file` is set for a read, `out` for a write, as `write` says. The
// map and a queued write hold it in turn, and when the last holder lets go, an uncommitted write's
// temporary file goes too.
struct stream_service::ticket {
    bool write = false;
    std::string window;
    // Set by `issue` each time, so every piece of a write gets a full lifetime counted from when
    // the piece before it was written.
    clock::time_point expires;
    std::string shown;  // the path as the page named it
    // A read: the file, opened when the address was given.
    owned_fd file;
    // A write: the file being written beside its target.
    std::unique_ptr<replacing_file> out;
};

namespace {

constexpr const char* octets = "application/octet-stream";
constexpr const char* json_type = "application/json";

// Gives 32 hex digits, two for each of 16 random bytes, high half first: the byte 0xa7 becomes
// "a7". It relies on the `sodium_init` in the constructor.
std::string random_token() {
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

stream_response text_response(int status, std::string text) {
    stream_response r;
    r.status = status;
    r.body = std::move(text);
    return r;
}

stream_response json_response(const json& value) {
    stream_response r;
    r.content_type = json_type;
    r.body = dump_compact(value);
    return r;
}

std::string failed(const std::string& what, const std::string& shown, const std::string& cause) {
    return "failed to " + what + " `" + shown + "`: " + cause;
}

// Which file a read serves, as it was when opened: device, inode, size and modification time
// ("device:inode:size:seconds.nanoseconds"), of the descriptor the read holds. A file replaced,
// rewritten or touched since answers another one.
std::string identity_of(int fd) {
    const file_state st = file_state::of_descriptor(fd);
    // An empty identity matches no wanted one, so a read that asks for a certain file is refused
    // when the state cannot be told.
    if (!st.contents_known) return {};
    char nanos[16];
    // Padded to nine digits so that the text reads as a fraction: 5 ns after second 12 is
    // "12.000000005", not "12.5".
    std::snprintf(nanos, sizeof nanos, "%09lld", static_cast<long long>(st.mtime_nsec));
    return std::to_string(static_cast<std::uint64_t>(st.id.dev)) + ":" +
           std::to_string(static_cast<std::uint64_t>(st.id.ino)) + ":" + std::to_string(st.size) + ":" +
           std::to_string(st.mtime_sec) + "." + nanos;
}

// The `identity` a read asks for (empty: any), or the reading's failure.
result<std::string> wanted_identity(const ipc_call& call) {
    // Raw bytes, or arguments that are not an object, can hold no `identity`. Like a missing or
    // null one they give the empty text, which `call` takes as no condition.
    if (call.bytes || !call.args.is_object()) return std::string();
    auto it = call.args.find("identity");
    if (it == call.args.end() || it->is_null()) return std::string();
    return args_reader(call).text("identity");
}

}  // namespace

std::string stream_address(const std::string& token) {
    return "mirv://localhost" + std::string(stream_path_prefix) + token;
}

stream_service::stream_service(fs_path_gate read_gate, fs_path_gate write_gate, options opts)
    : read_gate_(std::move(read_gate)), write_gate_(std::move(write_gate)), opts_(std::move(opts)) {
    // It answers 1 when the library was already initialised, which is fine here; only a negative
    // answer means failure.
    if (sodium_init() < 0) throw std::runtime_error("no random source");
    if (opts_.sweeper) sweeper_ = start_thread([this] { run_sweeper(); });
}

stream_service::~stream_service() {
    {
        // Set under the lock, so the sweeper cannot test the flag, miss the notice and then sleep
        // through a whole period.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
    // Waited for without `mutex_`, because a queued piece takes it in `issue`. The map is cleared
    // only afterwards, since such a piece may still put a ticket back.
    worker_.reached().wait();
    std::lock_guard<std::mutex> lock(mutex_);
    tickets_.clear();  // each write not committed removes its file
}

void stream_service::run_sweeper() {
    std::unique_lock<std::mutex> lock(mutex_);
    // With a lifetime of 60 s it wakes every 30 s, so an expired ticket stays about 30 s longer at
    // most. The floor of 50 ms keeps a very short lifetime from turning this into a busy loop.
    const auto every = std::max<std::chrono::milliseconds>(opts_.lifetime / 2, std::chrono::milliseconds(50));
    while (!stopping_) {
        stop_cv_.wait_for(lock, every, [this] { return stopping_; });
        if (stopping_) break;
        // `sweep` locks the same mutex, which is not recursive.
        lock.unlock();
        sweep();
        lock.lock();
    }
}

void stream_service::sweep() {
    std::vector<std::shared_ptr<ticket>> expired;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto t = now();
        for (auto it = tickets_.begin(); it != tickets_.end();) {
            if (it->second->expires <= t) {
                expired.push_back(std::move(it->second));
                it = tickets_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Dropped here, outside the lock: a write's temporary file is removed with it.
}

std::size_t stream_service::open_addresses() const {
    // Counts what the map holds now: a ticket past its time is still counted until the next sweep.
    std::lock_guard<std::mutex> lock(mutex_);
    return tickets_.size();
}

std::string stream_service::issue(std::shared_ptr<ticket> t) {
    std::string token = random_token();
    std::lock_guard<std::mutex> lock(mutex_);
    t->expires = now() + opts_.lifetime;
    tickets_[token] = std::move(t);
    return stream_address(token);
}

result<std::string> stream_service::offer_write(const std::string& window, const fs::path& target, file_access access,
                                                const std::string& shown) {
    // The temporary file is made before any address is given, so a target that cannot be written
    // fails here and not after the page has sent its bytes.
    auto out = replacing_file::create(target, access);
    if (!out) return fail(failed("write file", shown, out.error_text()));
    auto t = std::make_shared<ticket>();
    t->write = true;
    t->window = window;
    t->shown = shown;
    t->out = std::make_unique<replacing_file>(std::move(*out));
    return issue(std::move(t));
}

result<std::string> stream_service::offer_bytes(const std::string& window, std::string bytes) {
    // A memory file gives these bytes a descriptor, so `serve` needs no separate path for them.
    owned_fd fd{::memfd_create("mirv-stream", MFD_CLOEXEC)};
    if (!fd) return fail("failed to hold the bytes: " + os_error_text(errno));
    // One write may take only part: of 10 bytes it may take 6, and the next turn sends the other
    // 4. A write of 0 bytes is treated as a full device, so the loop cannot spin.
    for (std::string_view rest = bytes; !rest.empty();) {
        ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("failed to hold the bytes: " + os_error_text(n < 0 ? errno : ENOSPC));
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Writing left the offset at the end, where a read from the current position would find
    // nothing.
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return fail("failed to hold the bytes: " + os_error_text(errno));
    bytes = std::string();  // the memory file holds them now
    auto t = std::make_shared<ticket>();
    t->window = window;
    t->shown = "(bytes)";
    t->file = std::move(fd);
    return issue(std::move(t));
}

std::vector<std::string> stream_service::commands() const { return {"open_read", "open_write"}; }

void stream_service::call(app&, const ipc_call& call, const std::string& command, ipc_reply reply) {
    if (command != "open_read" && command != "open_write") {
        reply(fail("plugin:stream|" + command + " not supported on this platform"));
        return;
    }
    worker_.post([this, call, command, reply = std::move(reply)] {
        auto path = args_reader(call).text("path");
        if (!path) return reply(path.err());
        auto want = wanted_identity(call);
        if (!want) return reply(want.err());
        const fs_path_gate& gate = command == "open_read" ? read_gate_ : write_gate_;
        // A gate that was not set refuses every path.
        if (!gate) return reply(fail("forbidden path: " + *path));
        // From here on the gate's answer is what gets opened or replaced; `*path` serves only the
        // messages and answers, which show the name the page used.
        auto resolved = gate(call, *path);
        if (!resolved) return reply(resolved.err());
        // The store's files are SQLite's and the restore's alone (fs_service.hpp): neither read
        // beside their connections nor replaced.
        if (store_owned_path(*resolved)) return reply(fail(store_owned_refusal(*path)));
        if (command == "open_write") {
            auto access = in_private_folder(*resolved) ? file_access::owner_only : file_access::as_umask;
            auto url = offer_write(call.window, *resolved, access, *path);
            if (!url) return reply(url.err());
            return reply(json{{"url", *url}});
        }
        // Opened now, as the check found it: the address serves this file whatever the path
        // names later. A fifo or device is not read (it could block or never end).
        owned_fd fd{::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
        // O_NOFOLLOW makes a symbolic link put at the last name since the gate's answer fail here.
        // O_NONBLOCK lets a fifo without a writer open at once instead of holding up the worker.
        if (!fd) return reply(fail(failed("open file", *path, os_error_text(errno))));
        struct stat st;
        // Asked of the descriptor, not the path, so the file checked is the file served. A
        // directory opens for reading without error and has to be turned away here.
        if (::fstat(fd.get(), &st) != 0) return reply(fail(failed("read file", *path, os_error_text(errno))));
        if (S_ISDIR(st.st_mode)) return reply(fail(failed("read file", *path, os_error_text(EISDIR))));
        if (!S_ISREG(st.st_mode)) return reply(fail(failed("read file", *path, "not a regular file")));
        const std::string identity = identity_of(fd.get());
        if (!want->empty() && *want != identity) return reply(fail(failed("read file", *path, file_changed_cause)));
        (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
        auto t = std::make_shared<ticket>();
        t->window = call.window;
        t->shown = *path;
        t->file = std::move(fd);
        auto url = issue(std::move(t));
        // `size` counts the bytes before compression.
        reply(json{{"url", url},
                   {"size", static_cast<std::int64_t>(st.st_size)},
                   {"encoding", "gzip"},
                   {"identity", identity}});
    });
}

void stream_service::serve(stream_request request, stream_reply reply) {
    sweep();
    // A path shorter than the prefix gives an empty token, which ends in 404, where a plain
    // `substr` would throw.
    const std::string token = request.path.substr(std::min(request.path.size(), stream_path_prefix.size()));
    std::shared_ptr<ticket> t;
    {
        // Finding and removing are one step under the lock, so of two requests for the same
        // address only one gets the ticket.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = tickets_.find(token);
        if (it != tickets_.end()) {
            // Used now, whatever comes of it: an address that another window saw is spent.
            t = std::move(it->second);
            tickets_.erase(it);
        }
    }
    if (!t) return reply(text_response(404, "unknown, used or expired address"));
    // Each refusal from here on drops the ticket with `t`. A write refused for its window or
    // method is therefore over, and its temporary file goes.
    if (request.window != t->window || !request.local)
        return reply(text_response(403, "the address belongs to another window"));
    const std::string& m = request.method;
    if (!t->write) {
        if (m != "GET") return reply(text_response(405, "a read address takes GET"));
        stream_response r;
        r.content_type = octets;
        // The descriptor moves into the response and outlives the ticket.
        r.file = std::move(t->file);
        r.gzip = true;
        return reply(std::move(r));
    }
    if (m == "DELETE") {
        // Answered once the partial file is gone (behind the pieces queued before it).
        worker_.post([t, reply = std::move(reply)]() mutable {
            t->out->abort();
            reply(json_response(nullptr));
        });
        return;
    }
    if (m != "POST" && m != "PUT") return reply(text_response(405, "a write address takes POST, PUT or DELETE"));
    // The bytes go to the file on the worker, behind the calls queued before; the next address
    // is given once they are written, so the pieces arrive in order.
    worker_.post([this, t, last = m == "PUT", body = std::move(request.body), reply = std::move(reply)]() mutable {
        // After a failed append no further address is issued, so the ticket ends with this task
        // and the partial file with it.
        if (auto written = t->out->append(body); !written)
            return reply(text_response(500, failed("write file", t->shown, written.error_text())));
        if (!last) return reply(json_response(json{{"next", issue(t)}}));
        // A PUT without a body appends nothing and only commits, so POST, POST, PUT writes three
        // pieces or two.
        if (auto done = t->out->commit(); !done)
            return reply(text_response(500, failed("write file", t->shown, done.error_text())));
        reply(json_response(json{{"path", t->shown}}));
    });
}

void stream_service::finish_pending() {
    // Waited for first: a queued POST would otherwise file its next address after the map was
    // emptied.
    worker_.reached().wait();
    std::vector<std::shared_ptr<ticket>> open;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Moved out so that the files are removed after the lock is released, when `open` goes.
        // Unused read addresses are dropped as well.
        for (auto& [token, t] : tickets_) open.push_back(std::move(t));
        tickets_.clear();
    }
}

void serve_streams(app& a) {
    a.plat().set_stream_handler([&a](stream_request request, stream_reply reply) {
        // Looked up at each request; a missing service and one of another type both give null and
        // a 404. The handler keeps a reference to `a`, which must outlive it.
        auto* streams = dynamic_cast<stream_service*>(a.find_service("stream"));
        if (!streams) return reply(text_response(404, "no stream service"));
        streams->serve(std::move(request), std::move(reply));
    });
}

}  // namespace mirv
