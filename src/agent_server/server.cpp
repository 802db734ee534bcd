// The agent server's HTTP side: a process-wide I/O runtime, one accept loop per server, one
// coroutine per connection, and a small FIFO worker pool that runs the /mcp handling (and with
// it every database call) off the I/O threads.

#include <utility>  // before asio: its coroutine support uses std::exchange

#include "agent_server/server.hpp"

#include <unistd.h>

#include <atomic>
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

#include "runtime/posix_io.hpp"

namespace mirv::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto keep_alive_timeout = std::chrono::seconds(60);
constexpr auto request_timeout = std::chrono::seconds(30);
constexpr auto write_timeout = std::chrono::seconds(30);
constexpr auto stop_wait = std::chrono::seconds(2);
constexpr auto linger_timeout = std::chrono::seconds(5);
constexpr std::size_t linger_limit = 8 * 1024 * 1024;
constexpr int io_threads = 2;
constexpr int job_threads = 4;  // one per pooled database connection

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
};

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
                    answer = mcp_handler(job->state, job->authorization ? &*job->authorization : nullptr, job->body);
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

// Reads the body of POST /mcp and runs the handler; the refusals of body collection first.
asio::awaitable<outgoing> serve_mcp(const core_ptr& c, session& s, beast::flat_buffer& buf,
                                    http::request_parser<http::string_body>& parser, bool& connection_lost) {
    auto& req = parser.get();
    if (auto length = parser.content_length(); length && *length > collect_body_limit)
        co_return plain_text(413, "Failed to buffer the request body: length limit exceeded");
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
        parser.body_limit(collect_body_limit);
        s.stream.expires_after(request_timeout);
        co_await http::async_read(s.stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::body_limit)
            co_return plain_text(413, "Failed to buffer the request body: length limit exceeded");
        if (is_http_error(ec) && ec != http::error::partial_message && ec != http::error::end_of_stream)
            co_return plain_text(400, "Failed to buffer the request body: " + ec.message());
        if (ec) {
            connection_lost = true;
            co_return outgoing{};
        }
    }
    std::string body = std::move(req.body());
    if (auto bad = utf8_error(body))
        co_return plain_text(400, "Request body didn't contain valid UTF-8: " + *bad);

    auto job = std::make_shared<mcp_job>();
    job->state = c->state;
    if (auto it = req.find(http::field::authorization); it != req.end())
        job->authorization = std::string(it->value());
    job->body = std::move(body);
    ++c->in_flight;
    http_answer answer = co_await run_mcp_job(job);
    --c->in_flight;
    co_return outgoing{std::move(answer), "", false, false};
}

asio::awaitable<void> run_session(core_ptr c, std::shared_ptr<session> s) {
    beast::flat_buffer buf;
    try {
        for (;;) {
            beast::error_code ec;
            if (buf.size() == 0) {
                if (c->stopping) break;
                s->idle = true;
                s->stream.expires_after(keep_alive_timeout);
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
            s->stream.expires_after(request_timeout);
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
            std::string_view target(req.target().data(), req.target().size());
            std::string_view path = target.substr(0, target.find('?'));
            outgoing out;
            bool connection_lost = false;
            if (path == "/api/v1/ping") {
                if (req.method() == http::verb::get || req.method() == http::verb::head) {
                    out = outgoing{ping_answer(), "", req.method() == http::verb::head, false};
                } else {
                    out = empty(405, "GET,HEAD");
                }
            } else if (path == "/mcp") {
                if (req.method() == http::verb::post) out = co_await serve_mcp(c, *s, buf, parser, connection_lost);
                else out = empty(405, "POST");
            } else {
                out = empty(404);
            }
            if (connection_lost) break;
            // A body that was never read leaves the connection unusable for another request.
            bool keep = req.keep_alive() && !out.close && parser.is_done() && !c->stopping;
            co_await write_answer(*s, out, req.version(), keep, ec);
            if (ec) break;
            if (!keep) {
                if (!parser.is_done()) {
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
            auto s = std::make_shared<session>(std::move(socket));
            c->task_started(s);
            asio::co_spawn(s->stream.get_executor(), run_session(c, s), asio::detached);
        }
    } catch (...) {
    }
    c->task_ended(nullptr);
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
