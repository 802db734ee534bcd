// The agent server's HTTP side: a process-wide I/O runtime, one accept loop per server, one
// coroutine per connection, and a small worker pool, fair between clients, that runs the /mcp
// handling (and with it every database call) off the I/O threads.

#include <utility>  // before asio: its coroutine support uses std::exchange

#include "agent_server/server.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "agent_server/http_admission.hpp"
#include "config/schema.hpp"
#include "runtime/posix_io.hpp"
#include "runtime/threads.hpp"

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
constexpr auto continue_timeout = std::chrono::seconds(30);
constexpr auto stop_wait = std::chrono::seconds(2);
// Once a stop has begun, what is left of a connection's work is bounded by this: the writing of
// an answer (the request's own work is not: it finishes, but waits for the store no more: see
// db_pool::stop_waits), and the reading of what its client still sends behind its last answer.
// Connections with no request in flight close at once.
constexpr auto stop_grace = std::chrono::seconds(1);
constexpr auto linger_timeout = std::chrono::seconds(5);
constexpr std::size_t linger_limit = 8 * 1024 * 1024;
constexpr std::size_t read_chunk = 64 * 1024;
constexpr int io_threads = 2;
constexpr int job_threads = 4;  // one per pooled database connection
// Open connections per server. Keeps memory (each may hold a body of up to 2 MiB) and
// descriptors in bounds, whatever a client opens. Connections that have not shown the token
// hold at most `open_share` of them as of right: a newcomer beyond that share is let in only to
// show the token in its first request (any other request is answered 503). When every place is
// taken, one is made for the newcomer by closing, in this order:
// 1. a connection without the token that waits for (the rest of) a request (a new one that has
//    sent nothing yet only once it has waited `stalled_after`);
// 2. one that lingers after its last answer;
// 3. one with something outstanding (requests sent behind its request, or an answer before it
//    not read first) whose client has taken nothing of its reply for `stalled_after`;
// 4. one with something outstanding whose request waits for a worker (the request is not run:
//    it is answered 503, or its connection closes before any answer);
// 5. one with nothing outstanding whose client has taken nothing of its reply for the stall
//    limit (reply_stall_timeout);
// 6. a kept connection that has shown the token and has sent nothing of its next request for the
//    stall limit since its last answer went out. Its client may never have read that answer: a
//    short one is taken in whole by the system whether its client reads it or not, so the server
//    cannot tell such a client from one that reads and pauses. Nothing of it runs: a request that
//    comes in as its place is given away is not run (see take_request).
// Within each, the one that has waited longest goes first. A connection whose client has sent
// what the server has not read yet waits for the server, not the other way round: it keeps its
// place, and so do requests being read or handled, requests with nothing outstanding waiting for
// a worker, replies being taken in, and kept connections that have shown the token and asked again
// within the stall limit. When only those are left, the server is full and the newcomer is
// answered 503 with Retry-After.
constexpr std::size_t max_connections = 128;
constexpr std::size_t open_share = 96;
constexpr auto stalled_after = std::chrono::duration_cast<std::chrono::milliseconds>(reply_stall_timeout / 8);
// A client turned away with 503 may still be sending its request: what it sends is read and
// dropped (within these bounds) before the connection closes, so that the answer reaches it
// instead of a reset. At most `max_lingering_refusals` do so at once; others are closed at once.
constexpr auto refusal_linger = std::chrono::seconds(2);
constexpr std::size_t refusal_linger_limit = collect_body_limit + header_limit;
constexpr std::size_t max_lingering_refusals = 32;

// The shared runtime: alive for the life of the process, never torn down (a server may
// still be draining when the process exits). A failure that escapes a handler ends that
// handler only: its thread writes one line and goes on serving.
asio::io_context& io() {
    static asio::io_context* ctx = [] {
        auto* c = new asio::io_context(io_threads);
        static auto* keep_running = new asio::executor_work_guard<asio::io_context::executor_type>(c->get_executor());
        (void)keep_running;
        for (int i = 0; i < io_threads; ++i)
            start_thread([c] {
                for (;;) {
                    try {
                        c->run();
                        return;
                    } catch (const std::exception& e) {
                        log_stderr(std::string("[agent] internal error: ") + e.what());
                    } catch (...) {
                        log_stderr("[agent] internal error");
                    }
                }
            }).detach();
        return c;
    }();
    return *ctx;
}

// Worker threads for request handling, shared fairly between clients: requests on connections
// with nothing outstanding (see agent_state::reads) come first, whichever client sent them; then
// the others, those sent behind answers their clients have not read yet. Within each, every
// client's requests are taken in the order they came, and the clients in turn, so that one that
// sends many requests at once (on many connections) delays another's by one request of its own
// at most. A request that came in alone but had more sent behind it while it waited (a client
// that does not read what it asks for sends its first request alone too) waits with the others.
class job_pool {
public:
    static job_pool& instance() {
        static job_pool* pool = new job_pool();
        return *pool;
    }
    // `sent_behind`, when given, says whether the client of a request that came in with nothing
    // outstanding (`reads`) has sent anything behind it since.
    template <class F>
    void post(const std::string& client, bool reads, std::shared_ptr<const std::atomic<bool>> sent_behind, F fn) {
        auto j = std::make_unique<job_impl<F>>(std::move(fn));
        j->sent_behind = std::move(sent_behind);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            add(client, reads, std::move(j));
        }
        cv_.notify_one();
    }

private:
    // Move-only work (it carries what the waiting connection needs).
    struct job {
        virtual ~job() = default;
        virtual void run() = 0;
        std::shared_ptr<const std::atomic<bool>> sent_behind;
    };
    template <class F>
    struct job_impl : job {
        explicit job_impl(F f) : fn(std::move(f)) {}
        void run() override { fn(); }
        F fn;
    };
    // One client's requests waiting.
    struct client_queue {
        std::deque<std::unique_ptr<job>> reading;  // on connections that read
        std::deque<std::unique_ptr<job>> others;
    };
    using line = std::deque<std::unique_ptr<job>> client_queue::*;

    job_pool() {
        for (int i = 0; i < job_threads; ++i) start_thread([this] { run(); }).detach();
    }
    // Under the mutex.
    void add(const std::string& client, bool reads, std::unique_ptr<job> j) {
        auto& queue = queues_[client];
        auto& into = reads ? queue.reading : queue.others;
        if (into.empty()) (reads ? reading_turns_ : other_turns_).push_back(client);
        into.push_back(std::move(j));
    }
    // The first request of the client whose turn it is in `turns`, from its `from` line. Under the
    // mutex.
    std::unique_ptr<job> take(std::deque<std::string>& turns, line from, std::string& client) {
        client = std::move(turns.front());
        turns.pop_front();
        auto it = queues_.find(client);
        auto& queue = it->second.*from;
        auto j = std::move(queue.front());
        queue.pop_front();
        if (!queue.empty()) turns.push_back(client);
        if (it->second.reading.empty() && it->second.others.empty()) queues_.erase(it);
        return j;
    }
    // The next request to run (see above). Under the mutex, with a request waiting.
    std::unique_ptr<job> next() {
        std::string client;
        while (!reading_turns_.empty()) {
            auto j = take(reading_turns_, &client_queue::reading, client);
            if (!j->sent_behind || !j->sent_behind->load()) return j;
            add(client, false, std::move(j));
        }
        return take(other_turns_, &client_queue::others, client);
    }
    void run() {
        for (;;) {
            std::unique_ptr<job> j;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [this] { return !reading_turns_.empty() || !other_turns_.empty(); });
                j = next();
            }
            j->run();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, client_queue> queues_;  // clients with requests waiting
    // The clients with requests waiting on connections that read, and those with others, next
    // first.
    std::deque<std::string> reading_turns_, other_turns_;
};

// What the worker needs to answer one POST /mcp, and how its connection waits for the answer.
struct mcp_job {
    agent_state state;
    std::optional<std::string> authorization;
    std::string body;
    int socket = -1;  // the client's connection, open until the answer is written
    // Its connection's session::queued_since: since when the request waits for a worker. The
    // worker that takes it sets it to -1; a newcomer that closes its connection to take its
    // place, or the end of its wait, sets it to 0, and then no worker runs it.
    std::shared_ptr<std::atomic<std::int64_t>> queued_since;
    // Until when a worker may take it (the request's arrival and request_wait).
    std::chrono::steady_clock::time_point deadline;
    // On the connection's strand: the answer the worker made (or its 503 for a request it found
    // dropped), and the timer that wakes the connection for it or at the deadline.
    std::optional<http_answer> answer;
    std::unique_ptr<asio::steady_timer> wake;
};

// The connection failed (its client reset it, or the network): nobody will read the answer. A
// client that only shut down its sending side may still read: it is not gone.
bool peer_gone(int fd) {
    if (fd < 0) return false;
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return false;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// What the client has sent on the connection that the server has not read yet, looked at
// without taking it: more (a request sent behind the one being answered), its end (its sending
// side shut down), or nothing yet. A failed connection counts as more: nothing on it reads.
enum class sent_next { more, end, nothing };
sent_next peek_next(int fd) {
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return sent_next::more;
    if (n == 0) return sent_next::end;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? sent_next::nothing : sent_next::more;
}

// Bytes of the connection's replies that its socket holds unsent or unacknowledged: what the
// client has not taken in yet, beyond what its own receive buffer holds. Nothing when it cannot
// be asked.
std::optional<std::size_t> unsent(int fd) {
    int n = 0;
    if (::ioctl(fd, TIOCOUTQ, &n) != 0) return std::nullopt;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Closes a connection so that the system lets go of what it holds for it at once: a reply its
// client did not take in is dropped, not kept for it (a reset, not an orderly end).
template <class Socket>
void close_dropping(Socket& socket) {
    boost::system::error_code ignored;
    if (socket.is_open()) socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

// Hands the request to the worker pool. The worker that takes it runs the /mcp handling, unless
// the request was taken back while it waited, and wakes the connection with the answer (see
// serve_mcp).
void post_mcp_job(const std::shared_ptr<mcp_job>& job) {
    job_pool::instance().post(job->state.client, job->state.reads, job->state.sent_behind, [job] {
        std::int64_t since = job->queued_since->load();
        while (since > 0 && !job->queued_since->compare_exchange_weak(since, -1)) {}
        if (agent_test_hooks::request_taken) agent_test_hooks::request_taken();
        // A request taken back while it waited (its connection closed for a newcomer, or its wait
        // over) is not run, and not answered as if it had been: 503 (its connection is closing,
        // so the client may see no answer at all).
        http_answer answer = not_run_answer();
        if (since <= 0) {
            if (agent_test_hooks::dropped_request_taken) agent_test_hooks::dropped_request_taken();
        } else {
            try {
                const int fd = job->socket;
                answer = mcp_handler(job->state, job->authorization ? &*job->authorization : nullptr, job->body,
                                     [fd] { return peer_gone(fd); });
            } catch (...) {
                answer = http_answer{500, "", ""};
            }
        }
        asio::post(job->wake->get_executor(), [job, answer = std::move(answer)]() mutable {
            job->answer = std::move(answer);
            job->wake->cancel();
        });
    });
}

// Takes the request back from the worker pool when no worker has taken it yet: true when so
// (then no worker runs it), or when it was taken back before (its place given to a newcomer).
bool take_back(mcp_job& job) {
    std::int64_t since = job.queued_since->load();
    while (since > 0 && !job.queued_since->compare_exchange_weak(since, 0)) {}
    return since >= 0;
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

std::chrono::milliseconds whole_reply_deadline() {
    return agent_test_hooks::whole_reply_deadline ? agent_test_hooks::whole_reply_deadline() : reply_deadline;
}

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct session {
    explicit session(tcp::socket s) : fd(s.native_handle()), stream(std::move(s)) {
        boost::system::error_code ec;
        auto remote = stream.socket().remote_endpoint(ec);
        if (!ec) peer = remote.address().to_string();
    }
    // Bytes the client has sent that the server has not read yet (asked of the system from any
    // thread: the descriptor number is fixed at the start).
    std::size_t unread() const {
        int n = 0;
        return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    const int fd;
    beast::tcp_stream stream;
    std::string peer;  // the client's address
    // What it does now, for a stop (see on_stop); on the stream's strand.
    enum class stage {
        reading,    // waiting for (the rest of) a request: none in flight
        handling,   // a request is being handled (waiting for a worker, or run by one)
        answering,  // its answer is being written, or taken in by its client
        lingering,  // its last answer is written and it closes: what the client still sends is dropped
    };
    stage now = stage::reading;
    // Set once its server stops (server_handle::core::stop_flag).
    std::shared_ptr<const std::atomic<bool>> server_stopping;
    bool stopping() const { return server_stopping && server_stopping->load(); }
    // While its request waits for its answer: the timer that wakes it (see serve_mcp).
    asio::steady_timer* wake = nullptr;
    // While its client takes in what the socket holds of its answer: the timer of that wait.
    std::shared_ptr<asio::steady_timer> taking = nullptr;
    // Once its server stops with an answer under way: when it closes (see on_stop).
    std::unique_ptr<asio::steady_timer> stop_timer;
    // The last answer on it was taken in whole by its client before anything of the next request
    // had come in: the client read what it was sent before it asked again (a client that sends requests
    // without reading the answers has the next one in already). On the stream's strand.
    bool reads = false;
    // A request on this connection has shown the token.
    std::atomic<bool> token_shown{false};
    // Let in beyond the share of connections without the token: its first request must show it.
    std::atomic<bool> on_probation{false};
    // Since when it holds its place without a request being answered for it: waiting for (the
    // rest of) a request header, reading a body that is refused anyway, or lingering after a
    // refusal. 0 while a request is handled.
    std::atomic<std::int64_t> waiting_since{steady_ns()};
    // While an answer is being written: when its client last took a piece of it (when the
    // writing began, at first). 0 otherwise.
    std::atomic<std::int64_t> taking_since{0};
    // Its last answer is written and it closes: what the client still sends is read and dropped.
    std::atomic<bool> closing{false};
    // While its request waits for a worker: since when; -1 once a worker has taken it (see
    // mcp_job). 0 otherwise.
    std::shared_ptr<std::atomic<std::int64_t>> queued_since = std::make_shared<std::atomic<std::int64_t>>(0);
    std::atomic<bool> began{false};  // its client has sent something
    // Kept between requests: its last answer has gone out, and nothing of its next request has come
    // in yet (waiting_since says since when).
    std::atomic<bool> between{false};
    // For the /mcp request being handled and answered: whether its client has sent anything behind
    // it (agent_state::sent_behind). None between requests and for other routes. Under the
    // server's mutex.
    std::shared_ptr<const std::atomic<bool>> request_behind;
    // The client's side is watched for bytes sent behind the request (see watch_behind); on the
    // stream's strand.
    bool watching = false;
    bool answered = false;  // an answer has been written on it; on the stream's strand
    bool evicted = false;   // closed to make room for a newcomer; under the server's mutex

    // Nothing is outstanding on it for the request being answered: its client sent the request
    // alone and nothing since. Under the server's mutex.
    bool request_reads() const { return request_behind && !request_behind->load(); }
};

// An answer about to be written, with the transport details the router decides.
struct outgoing {
    http_answer answer;
    std::string allow;
    bool head = false;
    bool close = false;
    bool drain = false;  // closing, what the client still sends is read and dropped first
};

outgoing closing(http_answer answer) { return outgoing{std::move(answer), "", false, true}; }

outgoing empty(unsigned status, std::string allow = {}) {
    return outgoing{http_answer{status, "", ""}, std::move(allow), false, false};
}

// A body sent as the parts the answer was made in (see http_answer::more), each written from
// where it lies.
struct parts_body {
    struct value_type {
        std::string first;
        std::vector<std::string> more;
    };
    static std::uint64_t size(const value_type& v) {
        std::uint64_t n = v.first.size();
        for (const auto& p : v.more) n += p.size();
        return n;
    }
    class writer {
    public:
        using const_buffers_type = std::vector<asio::const_buffer>;
        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
        void init(beast::error_code& ec) { ec = {}; }
        boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
            ec = {};
            if (done_ || size(body_) == 0) return boost::none;
            done_ = true;
            const_buffers_type buffers;
            buffers.reserve(1 + body_.more.size());
            if (!body_.first.empty()) buffers.push_back(asio::buffer(body_.first));
            for (const auto& p : body_.more)
                if (!p.empty()) buffers.push_back(asio::buffer(p));
            return std::make_pair(std::move(buffers), false);
        }

    private:
        const value_type& body_;
        bool done_ = false;
    };
};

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

}  // namespace

// Without a console attached the line is dropped.
void log_stderr(const std::string& line) { (void)write_all(2, line + "\n"); }

struct server_handle::core : std::enable_shared_from_this<server_handle::core> {
    core() : strand(asio::make_strand(io())), acceptor(strand) {}

    agent_state state;
    asio::strand<asio::io_context::executor_type> strand;
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    std::atomic<bool> listening{false};
    std::atomic<bool> stopping{false};
    // The same, as every request's state sees it (agent_state::stopping).
    std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
    std::atomic<std::size_t> lingering{0};  // refused connections still being read
    // Those refused connections (under the mutex): a stop bounds how long they are read.
    std::set<std::shared_ptr<beast::tcp_stream>> refused;

    mutable std::mutex mutex;
    mutable std::condition_variable ended_cv;   // live reached 0 while stopping
    mutable std::condition_variable flight_cv;  // in_flight changed
    int in_flight = 0;                          // /mcp requests being handled
    int live = 0;                               // the accept loop, every open connection and every lingering refusal
    bool pool_closing = false;                  // the pool's close has begun (close_pool_once_ended)
    std::set<std::shared_ptr<session>> sessions;

    // How a new connection is taken in.
    enum class admission { in, on_probation, refused };

    // Takes the newcomer in, on probation beyond the share of connections without the token;
    // when every place is taken, closes one (in `to_close`) to make room, in the order stated at
    // max_connections. Refused when none may be closed. `drop` says that the one to close holds
    // a reply its client has not taken (or a request not run): the system lets go of that too.
    admission admit(const std::shared_ptr<session>& s, std::shared_ptr<session>& to_close, bool& drop) {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t open = 0, without_token = 0;
        const std::int64_t now = steady_ns();
        const std::int64_t stalled_before = now - nanoseconds(stalled_after);
        // The connections that may be closed: their place in the order at max_connections and since
        // when they wait.
        struct candidate {
            int rank;
            std::int64_t since;
            std::shared_ptr<session> x;
        };
        std::vector<candidate> closable;
        for (const auto& x : sessions) {
            if (x->evicted) continue;
            ++open;
            const bool token = x->token_shown;
            if (!token) ++without_token;
            const std::int64_t waiting = x->waiting_since, taking = x->taking_since, queued = *x->queued_since;
            if (waiting != 0 && (!token || x->closing)) {
                // A new connection has a moment to send its request.
                const bool waited = x->closing || x->began || waiting <= stalled_before;
                if (waited) closable.push_back({token ? 2 : 1, waiting, x});
            } else if (kept_idle(*x, now)) {
                closable.push_back({6, waiting, x});
            } else if (reply_stalled(*x, now)) {
                closable.push_back({x->request_reads() ? 5 : 3, taking, x});
            } else if (queued > 0 && !x->request_reads()) {
                closable.push_back({4, queued, x});
            }
        }
        if (open >= max_connections) {
            std::sort(closable.begin(), closable.end(), [](const candidate& a, const candidate& b) {
                return a.rank != b.rank ? a.rank < b.rank : a.since < b.since;
            });
            for (auto& c : closable) {
                // One whose client has sent more than the server has read waits for the server.
                if ((c.rank <= 2 || c.rank == 6) && c.x->unread() > 0) continue;
                // A request waiting for a worker is taken back from the queue, unless a worker
                // has just taken it.
                std::int64_t since = c.since;
                if (c.rank == 4 && !c.x->queued_since->compare_exchange_strong(since, 0)) continue;
                to_close = c.x;
                drop = c.rank >= 3 && c.rank <= 5;
                break;
            }
            if (!to_close) return admission::refused;
            to_close->evicted = true;
            if (!to_close->token_shown) --without_token;
        }
        ++live;
        sessions.insert(s);
        if (without_token < open_share) return admission::in;
        s->on_probation = true;
        return admission::on_probation;
    }
    // On the connection's strand, once the server stops: a connection that waits for (the rest
    // of) a request closes now (what it sent of one is not run); a request waiting for a worker
    // with something outstanding on its connection is taken back (answered 503, never run; see
    // serve_mcp), one whose client reads waits for its worker as before; an answer being written, or taken
    // in, and what is read behind a last answer, get stop_grace at most from now. A request a
    // worker runs finishes.
    static void on_stop(const std::shared_ptr<session>& x) {
        session& s = *x;
        switch (s.now) {
            case session::stage::reading: s.stream.cancel(); break;
            case session::stage::handling:
                if (s.wake) s.wake->cancel();
                break;
            case session::stage::answering:
            case session::stage::lingering: {
                if (s.taking) s.taking->cancel();
                // The write or read under way keeps the deadline it began with: the connection
                // closes once the grace is over, whatever it still does (an answer still being
                // written then is cut off; the system drops what it holds of it).
                s.stop_timer = std::make_unique<asio::steady_timer>(s.stream.get_executor(), stop_grace);
                s.stop_timer->async_wait([weak = std::weak_ptr<session>(x)](const boost::system::error_code& ec) {
                    auto held = weak.lock();
                    if (ec || !held) return;
                    if (held->now == session::stage::answering) {
                        close_dropping(held->stream.socket());
                    } else {
                        beast::error_code ignored;
                        held->stream.socket().close(ignored);
                    }
                });
                break;
            }
        }
    }
    // Whether the client of the reply being written on `x` has taken nothing of it for its stall
    // limit, as of `now` (see reply_deadline). Under the mutex.
    static bool reply_stalled(const session& x, std::int64_t now) {
        const std::int64_t taking = x.taking_since;
        if (taking == 0) return false;
        return now - taking >= nanoseconds(x.request_reads() ? reply_stall_timeout : stalled_after);
    }
    // A request has been read on `x` (its header): it is handled, unless its connection's place was
    // given to a newcomer meanwhile (then false: it is not run, and its connection closes). Decided
    // under the mutex, as admit decides, so that a connection chosen to close never runs a request.
    bool take_request(session& x) {
        std::lock_guard<std::mutex> lock(mutex);
        if (x.evicted) return false;
        x.waiting_since = 0;
        x.between = false;
        x.request_behind = nullptr;
        return true;
    }
    // Whether `x` is a kept connection that has shown the token and sent nothing of a next request
    // for the stall limit since its last answer went out, as of `now`. Under the mutex.
    static bool kept_idle(const session& x, std::int64_t now) {
        const std::int64_t waiting = x.waiting_since;
        return waiting != 0 && x.token_shown && !x.closing && x.between &&
               now - waiting >= nanoseconds(reply_stall_timeout);
    }
    // The /mcp request now handled on `x` (none between requests).
    void handling(session& x, std::shared_ptr<const std::atomic<bool>> behind) {
        std::lock_guard<std::mutex> lock(mutex);
        x.request_behind = std::move(behind);
    }
    static std::int64_t nanoseconds(std::chrono::milliseconds d) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    }
    int stalled_replies() const {
        std::lock_guard<std::mutex> lock(mutex);
        const std::int64_t now = steady_ns();
        int n = 0;
        for (const auto& x : sessions)
            if (!x->evicted && reply_stalled(*x, now)) ++n;
        return n;
    }
    int idle_connections() const {
        std::lock_guard<std::mutex> lock(mutex);
        const std::int64_t now = steady_ns();
        int n = 0;
        for (const auto& x : sessions)
            if (!x->evicted && kept_idle(*x, now)) ++n;
        return n;
    }
    void task_started() {
        std::lock_guard<std::mutex> lock(mutex);
        ++live;
    }
    void task_ended(const std::shared_ptr<session>& s) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            --live;
            if (s) sessions.erase(s);
            ended_cv.notify_all();
        }
        close_pool_once_ended();
    }
    // An ended server keeps no database connection open, however long its handle is kept: the
    // last of it to end closes the pool, on its own thread (a close may wait for the last
    // checkpoint), after the lock is let go. wait_ended waits for that too.
    void close_pool_once_ended() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!stopping || live != 0 || pool_closing) return;
            pool_closing = true;
        }
        if (state.pool) state.pool->close();
    }
    void request_started() {
        std::lock_guard<std::mutex> lock(mutex);
        ++in_flight;
        flight_cv.notify_all();
    }
    void request_ended() {
        std::lock_guard<std::mutex> lock(mutex);
        --in_flight;
        flight_cv.notify_all();
    }

    // On the strand: stop accepting, close the listener, and tell every connection (on_stop):
    // those with no request in flight close at once, the rest within stop_grace of the answer
    // to the request in flight.
    void begin_shutdown() {
        if (stopping.exchange(true)) return;
        stop_flag->store(true);
        // A write that has not run yet waits for nothing any more: not for its turn, nor for a
        // lock another program holds (it is answered as not run).
        if (state.pool) state.pool->stop_waits();
        log_stderr("[agent] shutdown");
        beast::error_code ec;
        acceptor.close(ec);
        listening = false;
        std::vector<std::shared_ptr<session>> open;
        std::vector<std::shared_ptr<beast::tcp_stream>> lingering_refusals;
        {
            std::lock_guard<std::mutex> lock(mutex);
            open.assign(sessions.begin(), sessions.end());
            lingering_refusals.assign(refused.begin(), refused.end());
        }
        for (auto& s : open) asio::post(s->stream.get_executor(), [s] { on_stop(s); });
        // (The read under way keeps the deadline it began with: each closes once the grace is over.)
        for (auto& r : lingering_refusals)
            asio::post(r->get_executor(), [r] {
                auto grace = std::make_shared<asio::steady_timer>(r->get_executor(), stop_grace);
                grace->async_wait([r, grace](const boost::system::error_code&) {
                    beast::error_code ignored;
                    r->socket().close(ignored);
                });
            });
        // Nothing of it was left running (its accept loop ended by a failure): the pool closes now.
        close_pool_once_ended();
    }
};

namespace {

using core_ptr = std::shared_ptr<server_handle::core>;

// Whether the client has sent anything beyond what has been read into `buf` and taken.
bool more_sent(session& s, const beast::flat_buffer& buf) {
    beast::error_code ec;
    return buf.size() > 0 || s.stream.socket().available(ec) > 0;
}

// Writes the answer; on success, notes whether the client read it before it asked again (see
// session::reads). `buf` holds what has been read of the connection beyond the request. The
// whole answer goes out within reply_deadline, or the write fails with a timeout; before that it
// is cut off only for another's sake (reply_budget, server_handle::core::admit), once its client
// has stalled. An answer has gone out once its client has taken it in: what the socket still
// holds of it once it is written counts as being written (its place, its room in the reply
// budget, its stall and its deadline) until the client has taken that in too.
asio::awaitable<void> write_answer(session& s, outgoing& out, unsigned version, bool keep_alive,
                                   const beast::flat_buffer& buf, beast::error_code& ec) {
    s.now = session::stage::answering;
    // Looked at before the last piece goes out: a client cannot have read all of the answer
    // before then, so whatever of its next request is in already was sent without reading.
    bool asked_before_reading = false;
    s.taking_since = steady_ns();
    const auto deadline = std::chrono::steady_clock::now() +
                          (s.stopping() ? std::chrono::milliseconds(stop_grace) : whole_reply_deadline());
    s.stream.expires_at(deadline);
    {
        http::response<parts_body> res{static_cast<http::status>(out.answer.status), version};
        res.set(http::field::date, http_date());
        if (!out.answer.content_type.empty()) res.set(http::field::content_type, out.answer.content_type);
        if (!out.allow.empty()) res.set(http::field::allow, out.allow);
        if (out.answer.retry_after > 0) res.set(http::field::retry_after, std::to_string(out.answer.retry_after));
        res.body().first = std::move(out.answer.body);
        res.body().more = std::move(out.answer.more);
        res.prepare_payload();
        res.keep_alive(keep_alive);
        http::response_serializer<parts_body> sr{res};
        if (out.head) {
            asked_before_reading = more_sent(s, buf);
            co_await http::async_write_header(s.stream, sr, asio::redirect_error(asio::use_awaitable, ec));
        } else {
            // Piece by piece, so that the reply budget, and the places of connections, know the
            // client is still taking it in.
            while (!sr.is_done()) {
                asked_before_reading = more_sent(s, buf);
                std::size_t n =
                    co_await http::async_write_some(s.stream, sr, asio::redirect_error(asio::use_awaitable, ec));
                if (ec) break;
                s.taking_since = steady_ns();
                out.answer.share.progressed(n);
            }
        }
    }
    // The texts have gone (to the socket): what it holds of them counts in their place.
    std::optional<std::size_t> held = s.stream.socket().is_open() ? unsent(s.fd) : std::nullopt;
    if (!ec && !held) ec = asio::error::operation_aborted;
    if (!ec && *held > 0) {
        out.answer.share.holds(*held);
        // Looked at again a moment later each time (sooner while the client takes it in), and
        // as soon as the client sends anything: a client that reads has taken it all in by then.
        auto pause = std::chrono::milliseconds(1);
        auto timer = std::make_shared<asio::steady_timer>(s.stream.get_executor());
        auto readable = std::make_shared<std::atomic<int>>(0);  // 1: waiting for it; 2: it came
        bool watch = true;
        s.taking = timer;
        while (*held > 0) {
            if (s.stopping()) break;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                ec = beast::error::timeout;
                break;
            }
            if (watch && readable->load() == 0) {
                readable->store(1);
                s.stream.socket().async_wait(tcp::socket::wait_read,
                                             [timer, readable](const boost::system::error_code& e) {
                                                 readable->store(e ? 0 : 2);
                                                 if (!e) timer->cancel();
                                             });
            }
            timer->expires_at(std::min(now + pause, deadline));
            beast::error_code ignored;
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            // Cut off (its connection closed for another's sake) meanwhile.
            const auto left = s.stream.socket().is_open() ? unsent(s.fd) : std::nullopt;
            if (!left) {
                ec = asio::error::operation_aborted;
                break;
            }
            if (*left < *held) {
                s.taking_since = steady_ns();
                out.answer.share.progressed(*held - *left);
                out.answer.share.holds(*left);
                pause = std::chrono::milliseconds(1);
            } else {
                pause = std::min(pause * 2, std::chrono::milliseconds(50));
            }
            held = left;
            if (readable->load() == 2) {
                // Sent before it took the answer in: it does not read what it asks for. Its end
                // (a half-closed connection) says nothing of that. Either way it is not watched
                // again (what it sent stays there until it is read).
                if (*held > 0 && peek_next(s.fd) == sent_next::more) asked_before_reading = true;
                watch = false;
                readable->store(3);
            }
        }
        s.taking.reset();
        if (readable->load() == 1) {
            boost::system::error_code ignored;
            s.stream.socket().cancel(ignored);
        }
    }
    s.taking_since = 0;
    s.answered = true;
    s.reads = !ec && !asked_before_reading;
}

// Reads the request into `parser` up to the end of its header (`until_header`) or of its body.
// The bytes are parsed here, in the connection's own coroutine rather than inside a composed
// read, so that whatever the parser throws ends this connection only. The deadline is the
// stream's, as the caller set it.
template <class Parser>
asio::awaitable<beast::error_code> read_request(session& s, beast::flat_buffer& buf, Parser& parser,
                                                request_budget& budget, bool until_header) {
    for (;;) {
        beast::error_code ec = parse_buffered(parser, buf, budget, until_header);
        if (ec != http::error::need_more) co_return ec;
        // A request not in whole when the server stops is not read on.
        if (s.stopping()) co_return beast::error_code(asio::error::operation_aborted);
        std::size_t n =
            co_await s.stream.async_read_some(buf.prepare(read_chunk), asio::redirect_error(asio::use_awaitable, ec));
        buf.commit(n);
        if (ec == asio::error::eof) {
            if (!parser.got_some()) co_return beast::error_code(http::error::end_of_stream);
            ec = {};
            parser.put_eof(ec);
            if (ec) co_return ec;
            const bool reached = until_header ? parser.is_header_done() : parser.is_done();
            co_return reached ? beast::error_code{} : beast::error_code(http::error::partial_message);
        }
        if (ec) co_return ec;
    }
}

// Notes in `behind` when the client sends anything more on the connection (or its connection
// fails) while its request is handled and its answer written: then it does not read what it
// asked for, or is gone. A client that shuts down its sending side after its request still reads
// its answer: that is not noted. Ends with stop_watching.
void watch_behind(session& s, std::shared_ptr<std::atomic<bool>> behind) {
    s.watching = true;
    s.stream.socket().async_wait(tcp::socket::wait_read,
                                 [behind = std::move(behind), fd = s.fd](const boost::system::error_code& ec) {
                                     // Called on the connection's strand: it is still open.
                                     if (!ec && peek_next(fd) == sent_next::more) behind->store(true);
                                 });
}

void stop_watching(session& s) {
    if (!s.watching) return;
    s.watching = false;
    boost::system::error_code ignored;
    s.stream.socket().cancel(ignored);
}

// GCC 12 takes the coroutine frame's own allocation and release in this function for a
// mismatched pair once it inlines them (asio's recycling allocator on both sides).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Reads the body of POST /mcp and runs the handler; the refusals of body collection first. A
// request without the token is known to be refused as soon as its header is in: its body is
// only counted and checked, never kept.
asio::awaitable<outgoing> serve_mcp(const core_ptr& c, session& s, beast::flat_buffer& buf,
                                    http::request_parser<http::string_body>& parser, request_budget& budget,
                                    bool& connection_lost, bool& body_done) {
    auto& req = parser.get();
    body_done = parser.is_done();
    std::optional<std::uint64_t> declared;
    if (auto length = parser.content_length()) declared = *length;
    if (auto refused = refuse_declared_length(declared)) co_return closing(std::move(*refused));
    std::optional<std::string> authorization;
    if (auto it = req.find(http::field::authorization); it != req.end()) authorization = std::string(it->value());
    const bool admitted = authorized(authorization ? &*authorization : nullptr, c->state.config.token);
    beast::error_code ec;
    if (!parser.is_done()) {
        auto expect = req[http::field::expect];
        if (req.version() >= 11 && beast::iequals(expect, "100-continue")) {
            static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            s.stream.expires_after(continue_timeout);
            co_await asio::async_write(s.stream, asio::buffer(cont.data(), cont.size()),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                connection_lost = true;
                co_return outgoing{};
            }
        }
    }
    auto collect_failure = [&](const beast::error_code& e) -> outgoing {
        if (auto refused = refuse_unreadable(e, true)) return closing(std::move(*refused));
        connection_lost = true;
        return outgoing{};
    };
    if (!admitted) {
        s.waiting_since = steady_ns();
        http::request_parser<discarded_body> discard{std::move(parser)};
        discard.body_limit(collect_body_limit);
        discard.eager(true);
        if (!discard.is_done()) {
            s.stream.expires_after(request_timeout);
            ec = co_await read_request(s, buf, discard, budget, false);
            body_done = discard.is_done();
            if (ec) co_return collect_failure(ec);
        } else {
            discard.get().body().utf8.finish();
        }
        if (const auto& bad = discard.get().body().utf8.error()) co_return closing(refuse_not_utf8(*bad));
        outgoing out{http_answer{401, dump_wire(wire_json{{"error", "unauthorized"},
                                                          {"hint", "Authorization: Bearer <token>"}})},
                     "", false, !discard.get().keep_alive()};
        co_return out;
    }

    if (!parser.is_done()) {
        parser.body_limit(collect_body_limit);
        parser.eager(true);
        s.stream.expires_after(request_timeout);
        ec = co_await read_request(s, buf, parser, budget, false);
        body_done = parser.is_done();
        if (ec) co_return collect_failure(ec);
    }
    // The request is in: its waits for a worker and for room are counted from here.
    const auto arrived = std::chrono::steady_clock::now();
    std::string body = std::move(req.body());
    if (auto bad = utf8_error(body)) co_return closing(refuse_not_utf8(*bad));

    // The request's own state: the client it came from, whose part of the reply budget its
    // answer counts against.
    agent_state state = c->state;
    state.client = s.peer;
    // A first request that is all its client sent has nothing outstanding either: the client
    // waits for this answer (one that sent more requests behind it shows that it does not)...
    state.reads = s.answered ? s.reads : !more_sent(s, buf);
    // ... until it sends something behind it before the answer has gone out.
    auto behind = std::make_shared<std::atomic<bool>>(!state.reads);
    state.sent_behind = behind;
    state.wait_ends = arrived + request_wait;
    c->handling(s, behind);
    if (state.reads) watch_behind(s, std::move(behind));
    s.now = session::stage::handling;

    // A short read with a connection at hand is answered here, without the hand-off to a
    // worker and back; anything that might wait, or write much, goes to the workers.
    c->request_started();
    std::optional<http_answer> at_once;
    try {
        at_once = mcp_answer_at_once(state, authorization ? &*authorization : nullptr, body);
    } catch (...) {
        at_once = http_answer{500, "", ""};
    }
    if (at_once) {
        c->request_ended();
        const bool close = at_once->close;
        co_return outgoing{std::move(*at_once), "", false, close, close};
    }

    // A stop takes back a request waiting for a worker when its connection has something
    // outstanding; one whose client reads still waits for its worker (see on_stop).
    const bool reads = state.reads;
    const auto sent_behind = state.sent_behind;
    auto taken_back_at_stop = [&] { return s.stopping() && !(reads && !sent_behind->load()); };
    auto job = std::make_shared<mcp_job>();
    job->state = std::move(state);
    job->authorization = std::move(authorization);
    job->body = std::move(body);
    job->socket = s.stream.socket().native_handle();
    job->deadline = arrived + request_wait;
    s.queued_since->store(steady_ns());
    job->queued_since = s.queued_since;
    job->wake = std::make_unique<asio::steady_timer>(s.stream.get_executor());
    post_mcp_job(job);
    // Woken by the worker's answer, at the deadline, or by a stop: a request no worker has taken
    // by then is not run, and answered 503 at once. One that a worker took is answered by it,
    // however long that takes.
    bool for_a_worker = true;
    s.wake = job->wake.get();
    while (!job->answer) {
        if (!for_a_worker || !taken_back_at_stop()) {
            job->wake->expires_at(for_a_worker ? job->deadline : asio::steady_timer::time_point::max());
            co_await job->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (job->answer) continue;
            // Woken early, and not by a stop that takes it back.
            if (ec && !taken_back_at_stop()) continue;
        }
        if (!for_a_worker) continue;
        for_a_worker = false;
        if (take_back(*job)) {
            // No worker runs it: what it holds (the database pool among it) goes now, not when a
            // busy worker gets to it.
            job->state = agent_state{};
            job->authorization.reset();
            std::string().swap(job->body);
            job->answer = not_run_answer();
        }
    }
    s.wake = nullptr;
    http_answer answer = std::move(*job->answer);
    c->request_ended();
    // A client refused for want of room may have sent more requests behind this one.
    const bool close = answer.close;
    co_return outgoing{std::move(answer), "", false, close, close};
}
#pragma GCC diagnostic pop

// Frees a connection's request buffer; its memory counts toward what goes back to the system
// (a flood of connections leaves their buffers behind otherwise, after the replies went).
void let_go(const core_ptr& c, beast::flat_buffer& buf) {
    const std::size_t held = buf.capacity();
    buf = beast::flat_buffer{};
    if (c->state.replies) c->state.replies->freed(held);
}

// Whether the request shows the token in its (first) Authorization field.
bool shows_token(const http::request_parser<http::string_body>& parser, const std::string& token) {
    const auto& req = parser.get();
    auto it = req.find(http::field::authorization);
    if (it == req.end()) return false;
    const std::string value(it->value());
    return authorized(&value, token);
}

// The last answer on the connection is written and it closes: what the client still sends (the
// rest of a body it was refused, or requests sent behind that answer) is read and dropped, within
// bounds, so that closing does not reset the connection and lose the answer on its way.
asio::awaitable<void> linger_closing(session& s, beast::flat_buffer& buf) {
    s.now = session::stage::lingering;
    s.waiting_since = steady_ns();
    s.closing = true;
    beast::error_code ec;
    s.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::size_t drained = 0;
    s.stream.expires_after(s.stopping() ? std::chrono::seconds(stop_grace) : linger_timeout);
    while (!ec && drained < linger_limit) {
        buf.clear();
        std::size_t n =
            co_await s.stream.async_read_some(buf.prepare(read_chunk), asio::redirect_error(asio::use_awaitable, ec));
        drained += n;
    }
}

asio::awaitable<void> run_session(core_ptr c, std::shared_ptr<session> s) {
    beast::flat_buffer buf;
    bool first = true;
    // The connection ends without its client having taken in the last answer whole (cut off, or
    // past its deadline): what the system holds of it is dropped.
    bool drop = false;
    try {
        for (;;) {
            beast::error_code ec;
            s->now = session::stage::reading;
            if (c->stopping) {
                // No request is read once the server stops: what was sent behind the last answer
                // is not run.
                if (s->answered && more_sent(*s, buf)) co_await linger_closing(*s, buf);
                break;
            }
            if (buf.size() == 0) {
                s->stream.expires_after(first ? first_request_timeout : keep_alive_timeout);
                std::size_t n = co_await s->stream.async_read_some(buf.prepare(16 * 1024),
                                                                   asio::redirect_error(asio::use_awaitable, ec));
                if (ec) break;
                buf.commit(n);
                s->began = true;
                s->between = false;
            }

            http::request_parser<http::string_body> parser;
            limit_header(parser);
            request_budget budget;
            first = false;
            // A header is small: a client that takes longer than this only holds a descriptor.
            s->stream.expires_after(first_request_timeout);
            ec = co_await read_request(*s, buf, parser, budget, true);
            if (ec) {
                if (auto refused = refuse_unreadable(ec, false)) {
                    outgoing out = closing(std::move(*refused));
                    co_await write_answer(*s, out, 11, false, buf, ec);
                }
                break;
            }
            if (!c->take_request(*s)) break;
            if (shows_token(parser, c->state.config.token)) s->token_shown = true;

            auto& req = parser.get();
            // What the answer needs of the request, read before /mcp hands the parser on.
            const unsigned version = req.version();
            const bool wants_keep_alive = req.keep_alive();
            std::string_view target(req.target().data(), req.target().size());
            std::string_view path = target.substr(0, target.find('?'));
            outgoing out;
            bool connection_lost = false;
            bool body_done = parser.is_done();
            if (s->on_probation && !s->token_shown) {
                http_answer busy{503, "", ""};
                busy.retry_after = 1;
                out = closing(std::move(busy));
            } else if (auto refused = refuse_header(req, c->state.config.allow_lan)) {
                out = closing(std::move(*refused));
            } else if (path == "/api/v1/ping") {
                if (req.method() == http::verb::get || req.method() == http::verb::head) {
                    out = outgoing{ping_answer(), "", req.method() == http::verb::head, false};
                } else {
                    out = empty(405, "GET,HEAD");
                }
            } else if (path == "/mcp") {
                if (req.method() == http::verb::post)
                    out = co_await serve_mcp(c, *s, buf, parser, budget, connection_lost, body_done);
                else
                    out = empty(405, "POST");
            } else {
                out = empty(404);
            }
            s->on_probation = false;
            if (connection_lost) break;
            // A body that was never read leaves the connection unusable for another request.
            bool keep = wants_keep_alive && !out.close && body_done && !c->stopping;
            // A reply held beyond its client's part, or taken in too slowly, gives way when others
            // need the room: its connection is closed.
            // (and so does the system's copy of it: see close_dropping).
            out.answer.share.sending([weak = std::weak_ptr<session>(s)] {
                auto held = weak.lock();
                if (!held) return;
                asio::post(held->stream.get_executor(), [held] { close_dropping(held->stream.socket()); });
            });
            co_await write_answer(*s, out, version, keep, buf, ec);
            stop_watching(*s);
            // The texts have gone with the write, and the client has taken them in: their room in
            // the reply budget is free again.
            out.answer.share.release();
            if (ec) {
                drop = true;
                break;
            }
            if (!keep) {
                // The client may still be sending the body it was refused, or more requests behind
                // the last answer.
                if (!body_done || out.drain || more_sent(*s, buf)) co_await linger_closing(*s, buf);
                break;
            }
            s->waiting_since = steady_ns();
            s->between = buf.size() == 0;
        }
    } catch (const std::exception& e) {
        log_stderr(std::string("[agent] connection closed after an internal error: ") + e.what());
    } catch (...) {
        log_stderr("[agent] connection closed after an internal error");
    }
    if (drop) {
        close_dropping(s->stream.socket());
    } else {
        beast::error_code ignored;
        s->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        s->stream.socket().close(ignored);
    }
    let_go(c, buf);
    c->task_ended(s);
}

// A connection turned away: the 503 is written at once, then what the client still sends is
// read and dropped until it stops, the bounds are reached, or the time is up.
asio::awaitable<void> linger_refused(core_ptr c, std::shared_ptr<beast::tcp_stream> stream) {
    std::vector<char> scratch(16 * 1024);
    beast::error_code ec;
    stream->expires_after(c->stopping ? std::chrono::seconds(stop_grace) : refusal_linger);
    std::size_t drained = 0;
    while (drained < refusal_linger_limit) {
        std::size_t n =
            co_await stream->async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        drained += n;
    }
    stream->socket().close(ec);
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        c->refused.erase(stream);
    }
    --c->lingering;
    c->task_ended(nullptr);
}

void refuse_connection(const core_ptr& c, tcp::socket socket) {
    static constexpr std::string_view busy =
        "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    beast::error_code ec;
    socket.non_blocking(true, ec);
    socket.write_some(asio::buffer(busy.data(), busy.size()), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec || c->lingering.fetch_add(1) >= max_lingering_refusals) {
        if (!ec) --c->lingering;
        socket.close(ec);
        return;
    }
    c->task_started();
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        c->refused.insert(stream);
    }
    auto ex = stream->get_executor();
    asio::co_spawn(ex, linger_refused(c, std::move(stream)), asio::detached);
}

// The next connection on the listener, close-on-exec from the start (a program that replaces
// its image passes none of them on), or the failure.
int accept_connection(tcp::acceptor& acceptor, beast::error_code& ec) {
    for (;;) {
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) return fd;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        ec = beast::error_code(errno, boost::system::system_category());
        return -1;
    }
}

asio::awaitable<void> accept_loop(core_ptr c) {
    try {
        for (;;) {
            beast::error_code ec;
            co_await c->acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            if (c->stopping) break;
            int fd = -1;
            if (!ec) fd = accept_connection(c->acceptor, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
            if (ec) {
                if (ec == asio::error::operation_aborted) break;
                // Out of descriptors and the like: wait a little and accept again.
                asio::steady_timer pause(c->strand, std::chrono::milliseconds(50));
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            tcp::socket socket(asio::make_strand(io()));
            socket.assign(tcp::v4(), fd, ec);
            if (ec) {
                ::close(fd);
                continue;
            }
            socket.set_option(tcp::no_delay(true), ec);
            auto s = std::make_shared<session>(std::move(socket));
            s->server_stopping = c->stop_flag;
            std::shared_ptr<session> to_close;
            bool drop = false;
            if (c->admit(s, to_close, drop) == server_handle::core::admission::refused) {
                refuse_connection(c, std::move(s->stream.socket()));
                continue;
            }
            if (to_close && agent_test_hooks::place_taken) agent_test_hooks::place_taken();
            if (to_close)
                asio::post(to_close->stream.get_executor(), [to_close, drop] {
                    if (drop) {
                        close_dropping(to_close->stream.socket());
                        return;
                    }
                    beast::error_code ignored;
                    to_close->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                    to_close->stream.socket().close(ignored);
                });
            asio::co_spawn(s->stream.get_executor(), run_session(c, s), asio::detached);
        }
    } catch (...) {}
    c->task_ended(nullptr);
}

}  // namespace

// PRAGMA user_version of the file as the pages read it (runtime/store/database_file.hpp), read without
// changing anything: the file is opened for reading only, so nothing is written to it, and a
// write-ahead log beside it (left by a newer version, say) is read but never copied into it.
// Nothing when it cannot be read (opening the pool then reports why).
std::optional<int> schema_version_of(const std::filesystem::path& file) { return database_user_version(file); }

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

int server_handle::requests_in_flight() const {
    if (!core_) return 0;
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->in_flight;
}

bool server_handle::wait_requests_in_flight(int n, std::chrono::milliseconds timeout) const {
    if (!core_) return n == 0;
    std::unique_lock<std::mutex> lock(core_->mutex);
    return core_->flight_cv.wait_for(lock, timeout, [&] { return core_->in_flight == n; });
}

int server_handle::replies_stalled() const { return core_ ? core_->stalled_replies() : 0; }

bool server_handle::wait_replies_stalled(int n, std::chrono::milliseconds timeout) const {
    // Stalling is a matter of time passing: looked at again every few milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (replies_stalled() == n) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int server_handle::connections_idle() const { return core_ ? core_->idle_connections() : 0; }

bool server_handle::wait_connections_idle(int n, std::chrono::milliseconds timeout) const {
    // Idleness is a matter of time passing: looked at again every few milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (connections_idle() == n) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool server_handle::wait_ended(std::chrono::milliseconds timeout) const {
    if (!core_) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    {
        std::unique_lock<std::mutex> lock(core_->mutex);
        if (!core_->ended_cv.wait_until(lock, deadline, [this] { return core_->stopping && core_->live == 0; }))
            return false;
    }
    // And its database connections have closed (the pool never goes while the handle is kept).
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return !core_->state.pool || core_->state.pool->wait_closed(std::max(left, std::chrono::milliseconds(0)));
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
    db_pool_settings settings;
    if (agent_test_hooks::store_busy_timeout)
        settings.busy_timeout_ms = static_cast<int>(agent_test_hooks::store_busy_timeout().count());
    auto pool = db_pool::open(db_path, settings);
    if (!pool) return pool.err();

    auto c = std::make_shared<server_handle::core>();
    c->state.application = application;
    c->state.config = std::move(config);
    c->state.pool = std::move(*pool);
    c->state.replies = std::make_shared<reply_budget>();
    c->state.stopping = c->stop_flag;

    const std::string addr = host + ":" + std::to_string(port);
    beast::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address_v4(host, ec), port);
    // Close-on-exec from the start, as every connection it accepts (see accept_connection).
    if (!ec) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            ec = beast::error_code(errno, boost::system::system_category());
        else
            c->acceptor.assign(endpoint.protocol(), fd, ec);
        if (ec && fd >= 0) ::close(fd);
    }
    if (!ec) c->acceptor.non_blocking(true, ec);
    if (!ec) c->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) c->acceptor.bind(endpoint, ec);
    if (!ec) c->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("绑定 " + addr + " 失败：" + ec.message());
    c->port = c->acceptor.local_endpoint(ec).port();

    // The port the listener got: the one asked for (port 0, for a test program, gets one of the
    // system's choosing).
    log_stderr("[agent] listening on " + host + ":" + std::to_string(c->port));
    c->listening = true;
    c->task_started();
    asio::co_spawn(c->strand, accept_loop(c), asio::detached);
    return std::make_unique<server_handle>(c);
}

}  // namespace mirv::agent
