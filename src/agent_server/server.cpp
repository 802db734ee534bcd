// The agent server's HTTP side: a process-wide I/O runtime, one accept loop per server, one
// coroutine per connection, and a small FIFO worker pool that runs the /mcp handling (and with
// it every database call) off the I/O threads.

#include <utility>  // before asio: its coroutine support uses std::exchange

#include "agent_server/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "config/schema.hpp"
#include "runtime/posix_io.hpp"

namespace mirv::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A connection that opens and sends nothing holds a descriptor: it gets little time for its
// first request, and a connection between two requests not much more.
constexpr auto first_request_timeout = std::chrono::seconds(10);
constexpr auto keep_alive_timeout = std::chrono::seconds(30);
constexpr auto request_timeout = std::chrono::seconds(30);
constexpr auto write_timeout = std::chrono::seconds(30);
constexpr auto stop_wait = std::chrono::seconds(2);
constexpr auto linger_timeout = std::chrono::seconds(5);
constexpr std::size_t linger_limit = 8 * 1024 * 1024;
constexpr int io_threads = 2;
constexpr int job_threads = 4;  // one per pooled database connection
// Open connections per server; the next one is answered 503 and closed. Keeps memory (each may
// hold a body of up to 2 MiB) and descriptors in bounds, whatever a client opens.
constexpr std::size_t max_connections = 128;

// The shared runtime: alive for the life of the process, never torn down (a server may
// still be draining when the process exits).
asio::io_context& io() {
    static asio::io_context* ctx = [] {
        auto* c = new asio::io_context(io_threads);
        static auto* keep_running = new asio::executor_work_guard<asio::io_context::executor_type>(c->get_executor());
        (void)keep_running;
        for (int i = 0; i < io_threads; ++i) std::thread([c] { c->run(); }).detach();
        return c;
    }();
    return *ctx;
}

// First come, first served worker threads for request handling.
class job_pool {
public:
    static job_pool& instance() {
        static job_pool* pool = new job_pool();
        return *pool;
    }
    template <class F>
    void post(F fn) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::make_unique<job_impl<F>>(std::move(fn)));
        }
        cv_.notify_one();
    }

private:
    // Move-only work (it carries a coroutine's completion handler).
    struct job {
        virtual ~job() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct job_impl : job {
        explicit job_impl(F f) : fn(std::move(f)) {}
        void run() override { fn(); }
        F fn;
    };

    job_pool() {
        for (int i = 0; i < job_threads; ++i) std::thread([this] { run(); }).detach();
    }
    void run() {
        for (;;) {
            std::unique_ptr<job> next;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [this] { return !jobs_.empty(); });
                next = std::move(jobs_.front());
                jobs_.pop_front();
            }
            next->run();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<job>> jobs_;
};

// What the worker needs to answer one POST /mcp.
struct mcp_job {
    agent_state state;
    std::optional<std::string> authorization;
    std::string body;
    int socket = -1;  // the client's connection, open until the answer is written
};

// The client has closed its side or the connection failed: nobody will read the answer. (As
// other servers do, a client that only shut down its sending side counts as gone too.)
bool peer_gone(int fd) {
    if (fd < 0) return false;
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;
    if (n == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// Runs the /mcp handling on the worker pool and resumes the calling coroutine on its own
// executor. (Takes the job by reference to a named pointer: temporaries with owned state are
// kept out of co_await expressions.)
asio::awaitable<http_answer> run_mcp_job(const std::shared_ptr<mcp_job>& job) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(http_answer)>(
        [job](auto handler) {
            auto ex = asio::get_associated_executor(handler);
            job_pool::instance().post([handler = std::move(handler), job, ex]() mutable {
                http_answer answer;
                try {
                    const int fd = job->socket;
                    answer = mcp_handler(job->state, job->authorization ? &*job->authorization : nullptr, job->body,
                                         [fd] { return peer_gone(fd); });
                } catch (...) {
                    answer = http_answer{500, "", ""};
                }
                asio::post(ex, [handler = std::move(handler), answer = std::move(answer)]() mutable {
                    handler(std::move(answer));
                });
            });
        },
        asio::use_awaitable);
}

// A fault of the request's HTTP syntax (as opposed to the transport).
bool is_http_error(const beast::error_code& ec) {
    return ec && ec.category() == http::make_error_code(http::error::bad_method).category();
}

std::string http_date() {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

struct session {
    explicit session(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    bool idle = false;  // waiting for the first byte of a request; touched only on the stream's strand
};

// An answer about to be written, with the transport details the router decides.
struct outgoing {
    http_answer answer;
    std::string allow;
    bool head = false;
    bool close = false;
};

outgoing plain_text(unsigned status, std::string text) {
    return outgoing{http_answer{status, std::move(text), "text/plain; charset=utf-8"}, "", false, true};
}

outgoing empty(unsigned status, std::string allow = {}) {
    return outgoing{http_answer{status, "", ""}, std::move(allow), false, false};
}

outgoing refusal(unsigned status, const char* error) {
    return outgoing{http_answer{status, dump_wire(wire_json{{"error", error}})}, "", false, true};
}

// The body of a request that is refused anyway: read to its end without being kept, its bytes
// counted and checked as UTF-8 on the way, so that the answer is the one a collected body
// would get (413 over the limit, 400 for bytes that are not UTF-8), in constant memory.
struct discarded_body {
    struct value_type {
        std::uint64_t size = 0;
        utf8_stream_check utf8;
    };

    struct reader {
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            std::size_t n = 0;
            for (auto b : beast::buffers_range_ref(buffers)) {
                body_.utf8.feed(std::string_view(static_cast<const char*>(b.data()), b.size()));
                n += b.size();
            }
            body_.size += n;
            ec = {};
            return n;
        }
        void finish(beast::error_code& ec) {
            body_.utf8.finish();
            ec = {};
        }

    private:
        value_type& body_;
    };
};

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

std::string_view trim_ows(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// "localhost", "127.x.y.z" or "::1" (written "[::1]" in a URL or Host header), with or
// without a port.
bool loopback_authority(std::string_view authority) {
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        return host.substr(1, close - 1) == "::1";
    }
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        std::string_view port = host.substr(colon + 1);
        for (char ch : port)
            if (ch < '0' || ch > '9') return false;
        host = host.substr(0, colon);
    }
    if (ascii_iequals(host, "localhost")) return true;
    boost::system::error_code ec;
    auto v4 = asio::ip::make_address_v4(std::string(host), ec);
    return !ec && v4.is_loopback();
}

// An Origin header names the web page a browser sends the request for; only pages on this
// machine's loopback address may (guards against DNS rebinding).
bool loopback_origin(std::string_view origin) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (origin.size() > scheme.size() && ascii_iequals(origin.substr(0, scheme.size()), scheme)) {
            std::string_view authority = origin.substr(scheme.size());
            if (authority.find('/') != std::string_view::npos || authority.find('@') != std::string_view::npos) return false;
            return loopback_authority(authority);
        }
    }
    return false;
}

// The values of every header field named `name`, without surrounding white space.
std::vector<std::string_view> field_values(const http::fields& fields, http::field name) {
    std::vector<std::string_view> out;
    auto [it, end] = fields.equal_range(name);
    for (; it != end; ++it) out.push_back(trim_ows(std::string_view(it->value().data(), it->value().size())));
    return out;
}

// Checks made on every request once its header is in, before any route: the refusal, if any.
std::optional<outgoing> refuse_request(const http::request_parser<http::string_body>& parser, bool allow_lan) {
    const auto& req = parser.get();
    // Only "chunked" is understood; with another coding the body's length is unknown, and
    // reading on would take the body for the next request.
    auto codings = field_values(req, http::field::transfer_encoding);
    for (auto v : codings)
        if (!ascii_iequals(v, "chunked")) return plain_text(400, "Unsupported transfer coding: " + std::string(v));
    if (codings.size() > 1) return plain_text(400, "Unsupported transfer coding: chunked more than once");
    for (auto v : field_values(req, http::field::origin))
        if (!loopback_origin(v)) return refusal(403, "forbidden origin");
    if (!allow_lan) {
        for (auto v : field_values(req, http::field::host))
            if (!loopback_authority(v)) return refusal(403, "forbidden host");
    }
    return std::nullopt;
}

}  // namespace

// Without a console attached the line is dropped.
void log_stdout(const std::string& line) { (void)write_all(1, line + "\n"); }
void log_stderr(const std::string& line) { (void)write_all(2, line + "\n"); }

struct server_handle::core : std::enable_shared_from_this<server_handle::core> {
    core() : strand(asio::make_strand(io())), acceptor(strand) {}

    agent_state state;
    asio::strand<asio::io_context::executor_type> strand;
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    std::atomic<bool> listening{false};
    std::atomic<bool> stopping{false};
    std::atomic<int> in_flight{0};  // /mcp requests being handled

    mutable std::mutex mutex;
    mutable std::condition_variable ended_cv;
    int live = 0;  // the accept loop and every open connection
    std::set<std::shared_ptr<session>> sessions;

    std::size_t open_sessions() const {
        std::lock_guard<std::mutex> lock(mutex);
        return sessions.size();
    }
    void task_started(const std::shared_ptr<session>& s) {
        std::lock_guard<std::mutex> lock(mutex);
        ++live;
        if (s) sessions.insert(s);
    }
    void task_ended(const std::shared_ptr<session>& s) {
        std::shared_ptr<db_pool> released;  // closed after the lock is let go
        std::lock_guard<std::mutex> lock(mutex);
        --live;
        if (s) sessions.erase(s);
        // An ended server keeps no database connection open, however long its handle is kept.
        if (stopping && live == 0) released = std::move(state.pool);
        ended_cv.notify_all();
    }

    // On the strand: stop accepting, close the listener, close idle connections.
    void begin_shutdown() {
        if (stopping.exchange(true)) return;
        log_stdout("[agent] shutdown");
        beast::error_code ec;
        acceptor.close(ec);
        listening = false;
        std::vector<std::shared_ptr<session>> open;
        {
            std::lock_guard<std::mutex> lock(mutex);
            open.assign(sessions.begin(), sessions.end());
        }
        for (auto& s : open)
            asio::post(s->stream.get_executor(), [s] {
                if (s->idle) s->stream.cancel();
            });
    }
};

namespace {

using core_ptr = std::shared_ptr<server_handle::core>;

asio::awaitable<void> write_answer(session& s, const outgoing& out, unsigned version, bool keep_alive,
                                   beast::error_code& ec) {
    http::response<http::string_body> res{static_cast<http::status>(out.answer.status), version};
    res.set(http::field::date, http_date());
    if (!out.answer.content_type.empty()) res.set(http::field::content_type, out.answer.content_type);
    if (!out.allow.empty()) res.set(http::field::allow, out.allow);
    res.body() = out.answer.body;
    res.prepare_payload();
    res.keep_alive(keep_alive);
    s.stream.expires_after(write_timeout);
    if (out.head) {
        http::response_serializer<http::string_body> sr{res};
        co_await http::async_write_header(s.stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    } else {
        co_await http::async_write(s.stream, res, asio::redirect_error(asio::use_awaitable, ec));
    }
}

// Reads the body of POST /mcp and runs the handler; the refusals of body collection first. A
// request without the token is known to be refused as soon as its header is in: its body is
// only counted and checked, never kept.
asio::awaitable<outgoing> serve_mcp(const core_ptr& c, session& s, beast::flat_buffer& buf,
                                    http::request_parser<http::string_body>& parser, bool& connection_lost,
                                    bool& body_done) {
    auto& req = parser.get();
    body_done = parser.is_done();
    if (auto length = parser.content_length(); length && *length > collect_body_limit)
        co_return plain_text(413, "Failed to buffer the request body: length limit exceeded");
    std::optional<std::string> authorization;
    if (auto it = req.find(http::field::authorization); it != req.end()) authorization = std::string(it->value());
    const bool admitted = authorized(authorization ? &*authorization : nullptr, c->state.config.token);
    beast::error_code ec;
    if (!parser.is_done()) {
        auto expect = req[http::field::expect];
        if (req.version() >= 11 && beast::iequals(expect, "100-continue")) {
            static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            s.stream.expires_after(write_timeout);
            co_await asio::async_write(s.stream, asio::buffer(cont.data(), cont.size()),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                connection_lost = true;
                co_return outgoing{};
            }
        }
    }
    auto collect_failure = [&](const beast::error_code& e) -> std::optional<outgoing> {
        if (e == http::error::body_limit)
            return plain_text(413, "Failed to buffer the request body: length limit exceeded");
        if (is_http_error(e) && e != http::error::partial_message && e != http::error::end_of_stream)
            return plain_text(400, "Failed to buffer the request body: " + e.message());
        connection_lost = true;
        return outgoing{};
    };
    if (!admitted) {
        http::request_parser<discarded_body> discard{std::move(parser)};
        discard.body_limit(collect_body_limit);
        if (!discard.is_done()) {
            s.stream.expires_after(request_timeout);
            co_await http::async_read(s.stream, buf, discard, asio::redirect_error(asio::use_awaitable, ec));
            body_done = discard.is_done();
            if (ec) co_return *collect_failure(ec);
        } else {
            discard.get().body().utf8.finish();
        }
        if (const auto& bad = discard.get().body().utf8.error())
            co_return plain_text(400, "Request body didn't contain valid UTF-8: " + *bad);
        outgoing out{http_answer{401, dump_wire(wire_json{{"error", "unauthorized"},
                                                          {"hint", "Authorization: Bearer <token>"}})},
                     "", false, !discard.get().keep_alive()};
        co_return out;
    }

    if (!parser.is_done()) {
        parser.body_limit(collect_body_limit);
        s.stream.expires_after(request_timeout);
        co_await http::async_read(s.stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
        body_done = parser.is_done();
        if (ec) co_return *collect_failure(ec);
    }
    std::string body = std::move(req.body());
    if (auto bad = utf8_error(body))
        co_return plain_text(400, "Request body didn't contain valid UTF-8: " + *bad);

    // A short read with a connection at hand is answered here, without the hand-off to a
    // worker and back; anything that might wait goes to the workers.
    ++c->in_flight;
    std::optional<http_answer> at_once;
    try {
        at_once = mcp_answer_at_once(c->state, authorization ? &*authorization : nullptr, body);
    } catch (...) {
        at_once = http_answer{500, "", ""};
    }
    if (at_once) {
        --c->in_flight;
        co_return outgoing{std::move(*at_once), "", false, false};
    }

    auto job = std::make_shared<mcp_job>();
    job->state = c->state;
    job->authorization = std::move(authorization);
    job->body = std::move(body);
    job->socket = s.stream.socket().native_handle();
    http_answer answer = co_await run_mcp_job(job);
    --c->in_flight;
    co_return outgoing{std::move(answer), "", false, false};
}

asio::awaitable<void> run_session(core_ptr c, std::shared_ptr<session> s) {
    beast::flat_buffer buf;
    bool first = true;
    try {
        for (;;) {
            beast::error_code ec;
            if (buf.size() == 0) {
                if (c->stopping) break;
                s->idle = true;
                s->stream.expires_after(first ? first_request_timeout : keep_alive_timeout);
                std::size_t n = co_await s->stream.async_read_some(buf.prepare(16 * 1024),
                                                                   asio::redirect_error(asio::use_awaitable, ec));
                s->idle = false;
                if (ec) break;
                buf.commit(n);
            }

            http::request_parser<http::string_body> parser;
            parser.header_limit(64 * 1024);
            // No limit while the header is read (an empty optional would count as a limit of 0
            // for Content-Length): /mcp checks its own limit before reading the body.
            parser.body_limit(std::numeric_limits<std::uint64_t>::max());
            first = false;
            // A header is small: a client that takes longer than this only holds a descriptor.
            s->stream.expires_after(first_request_timeout);
            co_await http::async_read_header(s->stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (ec == http::error::header_limit) {
                    const outgoing too_large = empty(431);
                    co_await write_answer(*s, too_large, 11, false, ec);
                } else if (is_http_error(ec) && ec != http::error::end_of_stream &&
                           ec != http::error::partial_message) {
                    const outgoing bad_request = empty(400);
                    co_await write_answer(*s, bad_request, 11, false, ec);
                }
                break;
            }

            auto& req = parser.get();
            // What the answer needs of the request, read before /mcp hands the parser on.
            const unsigned version = req.version();
            const bool wants_keep_alive = req.keep_alive();
            std::string_view target(req.target().data(), req.target().size());
            std::string_view path = target.substr(0, target.find('?'));
            outgoing out;
            bool connection_lost = false;
            bool body_done = parser.is_done();
            if (auto refused = refuse_request(parser, c->state.config.allow_lan)) {
                out = std::move(*refused);
            } else if (path == "/api/v1/ping") {
                if (req.method() == http::verb::get || req.method() == http::verb::head) {
                    out = outgoing{ping_answer(), "", req.method() == http::verb::head, false};
                } else {
                    out = empty(405, "GET,HEAD");
                }
            } else if (path == "/mcp") {
                if (req.method() == http::verb::post)
                    out = co_await serve_mcp(c, *s, buf, parser, connection_lost, body_done);
                else out = empty(405, "POST");
            } else {
                out = empty(404);
            }
            if (connection_lost) break;
            // A body that was never read leaves the connection unusable for another request.
            bool keep = wants_keep_alive && !out.close && body_done && !c->stopping;
            co_await write_answer(*s, out, version, keep, ec);
            if (ec) break;
            if (!keep) {
                if (!body_done) {
                    // The client may still be sending the body it was refused: take it in (within
                    // bounds) so that closing does not reset the connection and lose the answer.
                    s->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
                    std::size_t drained = 0;
                    s->stream.expires_after(linger_timeout);
                    while (drained < linger_limit) {
                        buf.clear();
                        std::size_t n = co_await s->stream.async_read_some(
                            buf.prepare(64 * 1024), asio::redirect_error(asio::use_awaitable, ec));
                        if (ec) break;
                        drained += n;
                    }
                }
                break;
            }
        }
    } catch (...) {
    }
    beast::error_code ignored;
    s->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    s->stream.socket().close(ignored);
    c->task_ended(s);
}

asio::awaitable<void> accept_loop(core_ptr c) {
    try {
        for (;;) {
            tcp::socket socket(asio::make_strand(io()));
            beast::error_code ec;
            co_await c->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
            if (c->stopping) break;
            if (ec) {
                if (ec == asio::error::operation_aborted) break;
                // Out of descriptors and the like: wait a little and accept again.
                asio::steady_timer pause(c->strand, std::chrono::milliseconds(50));
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            socket.set_option(tcp::no_delay(true), ec);
            if (c->open_sessions() >= max_connections) {
                // Full: a short answer, then the connection goes (its descriptor with it).
                static constexpr std::string_view busy =
                    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                socket.non_blocking(true, ec);
                socket.write_some(asio::buffer(busy.data(), busy.size()), ec);
                socket.shutdown(tcp::socket::shutdown_both, ec);
                socket.close(ec);
                continue;
            }
            auto s = std::make_shared<session>(std::move(socket));
            c->task_started(s);
            asio::co_spawn(s->stream.get_executor(), run_session(c, s), asio::detached);
        }
    } catch (...) {
    }
    c->task_ended(nullptr);
}

// PRAGMA user_version of the file, read without changing anything; nothing when it cannot be
// read (opening the pool then reports why).
std::optional<int> schema_version_of(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    std::optional<int> version;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            version = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close_v2(db);
    return version;
}

}  // namespace

server_handle::~server_handle() { stop(); }

void server_handle::stop() {
    if (!core_ || core_->stopping) return;
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(core_->strand, [c = core_, done] {
        c->begin_shutdown();
        done->set_value();
    });
    finished.wait_for(stop_wait);
}

bool server_handle::listening() const { return core_ && core_->listening; }

std::uint16_t server_handle::bound_port() const { return core_ ? core_->port : 0; }

int server_handle::requests_in_flight() const { return core_ ? core_->in_flight.load() : 0; }

bool server_handle::wait_ended(std::chrono::milliseconds timeout) const {
    if (!core_) return true;
    std::unique_lock<std::mutex> lock(core_->mutex);
    return core_->ended_cv.wait_for(lock, timeout, [this] { return core_->stopping && core_->live == 0; });
}

result<std::unique_ptr<server_handle>> start_server(app* application, agent_config config,
                                                   const std::filesystem::path& db_path, const std::string& host,
                                                   std::uint16_t port) {
    std::error_code fs_ec;
    bool exists = std::filesystem::exists(db_path, fs_ec);
    if (fs_ec || !exists) return fail("数据库不存在：" + db_path.string());
    // A file written by a newer version is left exactly as it is: the pool would switch its
    // journal mode, and the tools would write rows of a schema this build does not know.
    if (auto version = schema_version_of(db_path); version && *version > database_schema_version)
        return fail("数据库由更新版本的岚 Mirv 创建（数据版本 " + std::to_string(*version) + "），本版本不会打开它：" +
                    db_path.string());
    auto pool = db_pool::open(db_path);
    if (!pool) return pool.err();

    auto c = std::make_shared<server_handle::core>();
    c->state.application = application;
    c->state.config = std::move(config);
    c->state.pool = std::move(*pool);

    const std::string addr = host + ":" + std::to_string(port);
    beast::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address_v4(host, ec), port);
    if (!ec) c->acceptor.open(endpoint.protocol(), ec);
    if (!ec) c->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) c->acceptor.bind(endpoint, ec);
    if (!ec) c->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("绑定 " + addr + " 失败：" + ec.message());
    c->port = c->acceptor.local_endpoint(ec).port();

    log_stdout("[agent] listening on " + addr);
    c->listening = true;
    c->task_started(nullptr);
    asio::co_spawn(c->strand, accept_loop(c), asio::detached);
    return std::make_unique<server_handle>(c);
}

}  // namespace mirv::agent
