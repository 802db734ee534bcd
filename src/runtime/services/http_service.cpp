/*
 * Carries out HTTP requests for pages through libcurl and answers each in two steps: first the
 * head of the response, later its body. Calls are checked on the calling thread, then queued as
 * closures for a single engine thread, which owns the multi handle and the table of open
 * transfers. A fetch puts a transfer in that table under its window and id; libcurl's callbacks
 * fill it, and a later read_body takes the collected body and removes the entry. An abort, a
 * failure before the head, or a body left unread too long also removes it. Only the command queue
 * and the stop flag are shared between threads, under the engine's mutex.
 */
#include "runtime/services/http_service.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/services/curl_sockets.hpp"
#include "runtime/text.hpp"
#include "runtime/threads.hpp"

namespace mirv {

namespace {

using clock_type = std::chrono::steady_clock;
using header_list = std::vector<std::pair<std::string, std::string>>;

// Given as the whole failure text, without a detail after it, unlike the "timeout: ", "tls: " and
// "network: " texts.
constexpr const char* aborted_text = "aborted";

// ---- the request as the page gives it ---------------------------------------------------------

struct request {
    std::string url;
    // Upper case for the six methods read_request normalises, otherwise spelled as the page gave
    // it.
    std::string method;
    header_list headers;
    // Empty optional when the page gave no body or null; start() chooses the libcurl options by
    // this, not by the length of the text.
    std::optional<std::string> body;
};

// Setting bit 0x20 folds ASCII capitals onto small letters, so one range test covers both: 'A'
// (0x41) becomes 'a' (0x61). Neighbours stay out: '@' becomes '`', just below 'a', and '[' becomes
// '{', just above 'z'.
bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The empty string is no token. A token holds no colon, blank or line break, so a checked name
// cannot spill into the value or the next line when start() joins "name: value".
bool is_token(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// Changes ASCII letters only and does not depend on the process locale; other bytes pass through
// unchanged.
std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The request headers a browser sets itself and never takes from a page.
bool is_forbidden_header(const std::string& name) {
    static const std::set<std::string> names = {"accept-charset",
                                                "accept-encoding",
                                                "access-control-request-headers",
                                                "access-control-request-method",
                                                "connection",
                                                "content-length",
                                                "cookie",
                                                "cookie2",
                                                "date",
                                                "dnt",
                                                "expect",
                                                "host",
                                                "keep-alive",
                                                "origin",
                                                "referer",
                                                "set-cookie",
                                                "te",
                                                "trailer",
                                                "transfer-encoding",
                                                "upgrade",
                                                "via"};
    std::string n = lower(name);
    // rfind with position 0 can only match at the start, so this is a prefix test:
    // "Sec-Fetch-Mode" is caught by "sec-", while "x-sec-" is not.
    return names.count(n) > 0 || n.rfind("proxy-", 0) == 0 || n.rfind("sec-", 0) == 0;
}

// HTTP white space (tab and blank) removed at both ends, as a header value is normalised.
std::string trim_http_space(std::string_view v) {
    // b and e close in on the text from both ends and never cross; a value of blanks alone ends
    // with b == e and gives an empty string.
    std::size_t b = 0, e = v.size();
    while (b < e && (v[b] == ' ' || v[b] == '\t')) ++b;
    while (e > b && (v[e - 1] == ' ' || v[e - 1] == '\t')) --e;
    return std::string(v.substr(b, e - b));
}

mirv::error invalid(const std::string& detail) { return fail("invalid: " + detail); }

// Turns the call's arguments into a request or the first "invalid: " error found. It runs on the
// calling thread before anything is queued, so a refused request never occupies an id.
result<request> read_request(const ipc_call& call) {
    args_reader r(call);
    request out;
    auto url = r.text("url");
    if (!url) return url.err();
    // Without a colon, find gives npos and the whole text is taken as the scheme, so
    // "example.com/a" is refused here, before libcurl could guess a scheme for it.
    std::string scheme = lower(url->substr(0, url->find(':')));
    if (scheme != "http" && scheme != "https") return invalid("only http and https addresses can be fetched");
    CURLU* parsed = curl_url();
    CURLUcode uc = curl_url_set(parsed, CURLUPART_URL, url->c_str(), 0);
    char* user = nullptr;
    // curl_url_get succeeds for the user part only if the address has one, so success itself is
    // the answer. The text it allocates is not needed and is freed at once.
    bool has_user = uc == CURLUE_OK && curl_url_get(parsed, CURLUPART_USER, &user, 0) == CURLUE_OK;
    curl_free(user);
    curl_url_cleanup(parsed);
    if (uc != CURLUE_OK) return invalid(std::string("bad address: ") + curl_url_strerror(uc));
    if (has_user) return invalid("an address with credentials cannot be fetched");
    out.url = *url;

    out.method = "GET";
    if (call.args.is_object() && call.args.contains("method") && !call.args["method"].is_null()) {
        auto m = r.text("method");
        if (!m) return m.err();
        // Checked before the method is used anywhere: it goes into the request line, where a blank
        // or line break would change the request.
        if (!is_token(*m)) return invalid("bad method `" + *m + "`");
        std::string u = upper(*m);
        if (u == "CONNECT" || u == "TRACE" || u == "TRACK") return invalid("method " + u + " is not allowed");
        static const std::set<std::string> normalised = {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT"};
        // "post" becomes "POST", but "patch" stays "patch", because methods outside the list are
        // case-sensitive and sent as written. The comparisons with "GET", "HEAD" and "POST"
        // further on rely on this step.
        out.method = normalised.count(u) ? u : *m;
    }

    if (call.args.is_object() && call.args.contains("headers") && !call.args["headers"].is_null()) {
        const json& h = call.args["headers"];
        if (!h.is_array()) return invalid("headers must be a list of [name, value] pairs");
        for (const auto& pair : h) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                return invalid("headers must be a list of [name, value] pairs");
            std::string name = pair[0].get<std::string>();
            // Trimming comes before the check below and removes only tabs and blanks, so a line
            // break at the end of a value is still found and refused.
            std::string value = trim_http_space(pair[1].get_ref<const std::string&>());
            if (!is_token(name)) return invalid("bad header name `" + name + "`");
            // The length 3 is given because the set contains a NUL, which would otherwise end the
            // string after "\r\n".
            if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
                return invalid("bad value for header `" + name + "`");
            // Dropped without an error, so the rest of the request still goes out. The test comes
            // after the checks above, so a malformed pair fails the call even under a forbidden
            // name.
            if (is_forbidden_header(name)) continue;
            out.headers.emplace_back(std::move(name), std::move(value));
        }
    }

    if (call.args.is_object() && call.args.contains("body") && !call.args["body"].is_null()) {
        auto b = r.text("body");
        if (!b) return b.err();
        // Must follow the method's normalisation: "get" with a body is refused as "GET" is.
        if (out.method == "GET" || out.method == "HEAD") return invalid("a " + out.method + " request has no body");
        out.body = std::move(*b);
    }
    return out;
}

// ---- failures ---------------------------------------------------------------------------------

std::string describe_failure(CURLcode code, const char* errbuf) {
    // libcurl's error buffer names the particular case (host, port, certificate) when it was
    // filled; the general text for the code is the fallback.
    std::string detail = errbuf && *errbuf ? errbuf : curl_easy_strerror(code);
    switch (code) {
        case CURLE_ABORTED_BY_CALLBACK: return aborted_text;
        case CURLE_OPERATION_TIMEDOUT: return "timeout: " + detail;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_BAD_FUNCTION_ARGUMENT: return "invalid: " + detail;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED: return "tls: " + detail;
        default: return "network: " + detail;
    }
}

// Loopback never goes through a proxy (as in a browser); the environment's own list is kept.
std::string no_proxy_list() {
    std::string list = "localhost,127.0.0.1,::1";
    for (const char* var : {"no_proxy", "NO_PROXY"}) {
        const char* v = std::getenv(var);
        if (v && *v) {
            list += ",";
            list += v;
            break;
        }
    }
    return list;
}

// "12 s", "0.3 s".
std::string seconds_text(std::chrono::milliseconds ms) {
    auto n = ms.count();
    std::string text = std::to_string(n / 1000);
    // Cuts to tenths and does not round: 1290 ms gives "1.2 s", and 1050 ms gives "1.0 s".
    if (n % 1000) text += "." + std::to_string((n % 1000) / 100);
    return text + " s";
}

void global_init() {
    // Services may create engines on different threads; call_once lets one of them initialise
    // libcurl while the others wait until it is done.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// ---- the engine: one thread drives every open request through one multi handle ----------------

class http_service::engine {
public:
    // The order matters: libcurl is initialised before the multi handle is made, and the thread
    // starts last because run() uses the handle at once.
    engine(http_limits limits, byte_offer offer)
        : limits_(std::move(limits)), offer_(std::move(offer)), no_proxy_(no_proxy_list()) {
        global_init();
        multi_ = curl_multi_init();
        thread_ = start_thread([this] { run(); });
    }

    ~engine() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        // Ends a wait in curl_multi_poll, which could otherwise last up to ten seconds. The multi
        // handle is cleaned up only after the join, when run() has already removed every transfer
        // from it.
        curl_multi_wakeup(multi_);
        thread_.join();
        curl_multi_cleanup(multi_);
    }

    void fetch(const std::string& window, std::int64_t id, request r, ipc_reply reply) {
        // The window is part of the key, so two windows may use the same id, and a window can
        // neither read nor abort the other's request.
        post([this, key = key_type{window, id}, r = std::move(r), reply = std::move(reply)]() mutable {
            start(key, std::move(r), std::move(reply));
        });
    }

    void read_body(const std::string& window, std::int64_t id, bool as_stream, ipc_reply reply) {
        post([this, key = key_type{window, id}, as_stream, reply = std::move(reply)]() mutable {
            claim(key, as_stream, std::move(reply));
        });
    }

    void abort(const std::string& window, std::int64_t id) {
        post([this, key = key_type{window, id}] {
            auto it = transfers_.find(key);
            // An id that is not in the table is ignored: the request may have finished and been
            // read before this command ran.
            if (it != transfers_.end()) drop(it, aborted_text);
        });
    }

private:
    using key_type = std::pair<std::string, std::int64_t>;

    // One request from start() until its body is handed over or dropped. It lives behind a
    // unique_ptr because libcurl holds its address for the callbacks and the error buffer; moving
    // the pointer into the map leaves that address unchanged.
    struct transfer {
        engine* owner = nullptr;
        key_type key;
        CURL* easy = nullptr;
        curl_slist* headers = nullptr;
        // The request body. libcurl reads from this buffer and does not copy it, so it must stay
        // unchanged while the request runs.
        std::string upload;
        char errbuf[CURL_ERROR_SIZE] = {};
        // Whether the easy handle is attached to the multi handle; it must be removed from there
        // before it is cleaned up.
        bool in_multi = false;
        ipc_reply head_reply;         // set until the head is answered
        ipc_reply body_reply;         // set while read_body waits
        bool body_as_stream = false;  // that read_body asked for an address
        bool head_sent = false;
        bool done = false;
        // Kept after a failure that came once the head was answered, so that read_body can report
        // it.
        std::string failure;  // when done: empty for success
        // Takes precedence over libcurl's code in finish(), since the code for a callback that
        // stopped the transfer is only a general write error.
        std::string reason;   // our own cause of a stop (too large, stalled)
        long status = 0;
        std::string status_text;
        header_list response_headers;
        std::string body;
        // Set when the head is answered and at each piece of body; the stall limit counts from
        // here.
        clock_type::time_point last_data{};
        clock_type::time_point done_at{};

        ~transfer() {
            // The easy handle goes first, as it still refers to the header list, the upload and
            // the error buffer.
            if (easy) curl_easy_cleanup(easy);
            if (headers) curl_slist_free_all(headers);
        }
    };
    using transfer_map = std::map<key_type, std::unique_ptr<transfer>>;

    void post(std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            commands_.push_back(std::move(fn));
        }
        // A wakeup sent while the engine is not waiting is remembered by libcurl and ends the next
        // poll at once, so a command queued just before the poll is not delayed.
        curl_multi_wakeup(multi_);
    }

    // ---- engine thread from here on ----

    void run() {
        for (;;) {
            std::vector<std::function<void()>> work;
            bool stopping;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Commands are swapped out so that they run without the lock and callers of post()
                // are not held up. The stop flag is read under the same lock, so everything queued
                // before the stop still runs.
                work.swap(commands_);
                stopping = stop_;
            }
            for (auto& fn : work) fn();
            if (stopping) break;
            int running = 0;
            // Runs on_header and on_body on this thread for whatever data is ready, which is why
            // they touch the transfer without a lock.
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                transfer* t = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
                // Copied out before finish() runs, because removing the handle from the multi
                // handle invalidates the message.
                CURLcode code = msg->data.result;
                if (t) finish(t->key, code);
            }
            // Returns the wait until the next deadline of our own; the poll ends earlier on socket
            // activity, libcurl's timers or a wakeup.
            int wait_ms = check_deadlines();
            curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
        }
        while (!transfers_.empty()) drop(transfers_.begin(), aborted_text);
    }

    void start(const key_type& key, request r, ipc_reply reply) {
        // An id stays in use after the response has ended, until its body is read, dropped unread
        // or aborted.
        if (transfers_.count(key)) return reply(invalid("request id " + std::to_string(key.second) + " is in use"));
        auto t = std::make_unique<transfer>();
        t->owner = this;
        t->key = key;
        t->head_reply = std::move(reply);
        t->easy = curl_easy_init();
        if (!t->easy) return t->head_reply(fail("network: cannot start a request"));
        CURL* e = t->easy;
        make_sockets_close_on_exec(e);
        // libcurl copies string options such as this one, so r may end with this method; the
        // posted body and the header list are not copied and live in the transfer.
        curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirect targets are limited too, as read_request checked only the first address.
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, limits_.max_redirects);
        // Without it libcurl may use signals for timeouts in name resolution, which does not work
        // in a program with several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
        // Covers the whole transfer including redirects and body, while the stall limit in
        // check_deadlines() covers only pauses after the head.
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total.count()));
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
        // Lets run() get from a finished easy handle back to its transfer.
        curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy_.c_str());
        if (!limits_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, limits_.ca_file.c_str());
        if (!limits_.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, limits_.user_agent.c_str());

        bool has_type = false;
        for (const auto& [name, value] : r.headers) {
            if (lower(name) == "content-type") has_type = true;
            // "Name;" is how libcurl sends a header with an empty value.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            t->headers = curl_slist_append(t->headers, line.c_str());
        }
        // Mirrors fetch's type for a text body. It is added only if the page named none, or the
        // request would carry two.
        if (r.body && !has_type) t->headers = curl_slist_append(t->headers, "Content-Type: text/plain;charset=UTF-8");
        // No "Expect: 100-continue" wait before a larger body.
        t->headers = curl_slist_append(t->headers, "Expect:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

        if (r.method == "HEAD") {
            // Tells libcurl that no body will follow; merely sending the word HEAD as a custom
            // method would leave it waiting for the length the server announces.
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (r.body) {
            t->upload = std::move(*r.body);
            // The size is given explicitly so that a body with NUL bytes is sent whole and not cut
            // at the first one.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->upload.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->upload.data());
            if (r.method != "POST") {
                curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
                // As fetch: only a POST turns into a GET on a 301 or 302; other methods keep their body.
                curl_easy_setopt(e, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
            }
        } else if (r.method != "GET") {
            // Changes only the method word and sends no body. A POST without a body comes through
            // here as well.
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        }

        // On failure t is still local and not in the map, so its destructor frees the handle and
        // the id remains unused.
        if (curl_multi_add_handle(multi_, e) != CURLM_OK) return t->head_reply(fail("network: cannot start a request"));
        t->in_multi = true;
        transfers_.emplace(key, std::move(t));
    }

    // Registers the one reader of a body. If the response is still arriving, the reply waits in
    // the transfer and finish() delivers it; if it has already ended, it is delivered now.
    void claim(const key_type& key, bool as_stream, ipc_reply reply) {
        auto it = transfers_.find(key);
        if (it == transfers_.end())
            return reply(
                invalid("no open request " + std::to_string(key.second) + " (aborted, read, or dropped unread)"));
        transfer& t = *it->second;
        if (t.body_reply)
            return reply(invalid("the body of request " + std::to_string(key.second) + " is already being read"));
        t.body_reply = std::move(reply);
        t.body_as_stream = as_stream;
        if (t.done) deliver(it);
    }

    // The head of the final response, answered once.
    static void send_head(transfer& t) {
        if (t.head_sent) return;
        // Set before the reply goes out. on_header, on_body and finish() may each get here, and
        // only the first call answers.
        t.head_sent = true;
        t.last_data = clock_type::now();
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        if (code > 0) t.status = code;
        char* url = nullptr;
        // The address after any redirects. The text belongs to the easy handle, so it is copied
        // into the JSON and not freed.
        curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
        json headers = json::array();
        for (const auto& [n, v] : t.response_headers) headers.push_back(json::array({n, v}));
        json head = {{"status", t.status},
                     {"statusText", utf8_lossy(t.status_text)},
                     {"url", url ? url : ""},
                     {"headers", std::move(headers)}};
        auto reply = std::move(t.head_reply);
        // A moved-from function has no specified state; clearing it makes sure that drop() does
        // not answer the head a second time.
        t.head_reply = nullptr;
        if (reply) reply(std::move(head));
    }

    // One header line of a response block ("HTTP/1.1 200 OK", "Name: value", the empty line).
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto& t = *static_cast<transfer*>(user);
        std::size_t n = size * count;
        std::string_view line(data, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new block: an interim answer or a redirect is replaced by what follows.
            t.response_headers.clear();
            t.status = 0;
            t.status_text.clear();
            auto sp = line.find(' ');
            if (sp != std::string_view::npos) {
                auto rest = line.substr(sp + 1);
                auto sp2 = rest.find(' ');
                // "HTTP/1.1 404 Not Found" gives status 404 and text "Not Found". A line without a
                // reason phrase gives an empty text.
                t.status = std::strtol(std::string(rest.substr(0, sp2)).c_str(), nullptr, 10);
                if (sp2 != std::string_view::npos) t.status_text = std::string(rest.substr(sp2 + 1));
            }
            return n;
        }
        if (line.empty()) {
            if (is_final(t)) send_head(t);
            return n;
        }
        if ((line.front() == ' ' || line.front() == '\t') && !t.response_headers.empty()) {
            t.response_headers.back().second += " " + trim_http_space(line);  // folded line
            return n;
        }
        auto colon = line.find(':');
        // Lines that are skipped still return n: any other count makes libcurl end the transfer
        // with an error.
        if (colon == std::string_view::npos) return n;
        std::string name = lower(std::string(line.substr(0, colon)));
        if (name == "set-cookie" || name == "set-cookie2") return n;  // never shown to a page, as with fetch
        t.response_headers.emplace_back(utf8_lossy(line.substr(0, colon)),
                                        utf8_lossy(trim_http_space(line.substr(colon + 1))));
        return n;
    }

    // Whether the block that just ended is the response the page gets: not an interim answer
    // and not a redirect that is about to be followed.
    static bool is_final(const transfer& t) {
        if (t.status < 200) return false;
        if (t.status >= 300 && t.status < 400 && t.status != 304) {
            bool has_location = std::any_of(t.response_headers.begin(), t.response_headers.end(),
                                            [](const auto& h) { return lower(h.first) == "location"; });
            long followed = 0;
            curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &followed);
            // With a limit of 5, redirects seen after 0 to 4 followed ones are held back; after 5
            // no more is followed and the redirect's own head counts as final. A 3xx without a
            // Location is final at once.
            if (has_location && followed < t.owner->limits_.max_redirects) return false;
        }
        return true;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto& t = *static_cast<transfer*>(user);
        std::size_t n = size * count;
        // The head goes out before the first byte is stored, so the page has its answer while the
        // body is still arriving.
        send_head(t);
        if (t.body.size() + n > t.owner->limits_.max_body) {
            // The shift by 20 turns bytes into whole MiB: 67108864 becomes 64. finish() prefers
            // this text to the write error that follows.
            t.reason =
                "too-large: the response is larger than " + std::to_string(t.owner->limits_.max_body >> 20) + " MiB";
            return 0;  // ends the transfer with a write error
        }
        t.body.append(data, n);
        t.last_data = clock_type::now();
        return n;
    }

    // Ends a transfer, whether libcurl reported it or check_deadlines() stopped it. The key is
    // taken by value because run() passes the one inside the transfer, which may be erased here. A
    // failure before the head answers the fetch and removes the entry; after the head the entry
    // waits for read_body.
    void finish(key_type key, CURLcode code, std::string reason = {}) {
        auto it = transfers_.find(key);
        if (it == transfers_.end()) return;
        transfer& t = *it->second;
        if (t.in_multi) {
            // Only detaches the handle; send_head below can still query it, as it is freed with
            // the transfer.
            curl_multi_remove_handle(multi_, t.easy);
            t.in_multi = false;
        }
        t.done = true;
        t.done_at = clock_type::now();
        if (!reason.empty()) t.reason = std::move(reason);
        if (code != CURLE_OK || !t.reason.empty())
            t.failure = !t.reason.empty() ? t.reason : describe_failure(code, t.errbuf);
        if (!t.head_sent) {
            if (!t.failure.empty()) {
                auto reply = std::move(t.head_reply);
                std::string failure = t.failure;
                transfers_.erase(it);
                if (reply) reply(fail(failure));
                return;
            }
            // The transfer succeeded but no header block had counted as final, so the fetch is
            // answered here.
            send_head(t);
        }
        if (t.body_reply) deliver(it);
    }

    // Answers the waiting read_body and removes the entry, also on failure, so a body can be read
    // once. The iterator and the transfer are invalid afterwards.
    void deliver(transfer_map::iterator it) {
        transfer& t = *it->second;
        auto reply = std::move(t.body_reply);
        result<json> answer = fail(t.failure);
        if (t.failure.empty() && !t.body_as_stream) {
            answer = json(utf8_lossy(t.body));
        } else if (t.failure.empty()) {
            // Taken before the body is moved into the offer, after which its size is no longer
            // known.
            auto size = static_cast<std::int64_t>(t.body.size());
            auto url = offer_ ? offer_(t.key.first, std::move(t.body)) : result<std::string>(fail("no stream service"));
            answer = url ? result<json>(json{{"url", *url}, {"size", size}, {"encoding", "gzip"}})
                         : result<json>(fail("the body cannot be handed over: " + url.error_text()));
        }
        // Erased before the reply, so the id is free again by the time the page hears of it. The
        // answer holds its own copy of the failure text.
        transfers_.erase(it);
        reply(std::move(answer));
    }

    // Ends a request at once; whatever of it still waits gets `why`.
    void drop(transfer_map::iterator it, const std::string& why) {
        transfer& t = *it->second;
        if (t.in_multi) curl_multi_remove_handle(multi_, t.easy);
        t.in_multi = false;
        // Both replies are moved out first, because erasing the entry destroys them. Head and body
        // can both be waiting if read_body came before the response.
        auto head = std::move(t.head_reply);
        auto body = std::move(t.body_reply);
        transfers_.erase(it);
        if (head) head(fail(why));
        if (body) body(fail(why));
    }

    // Stops bodies that stalled and forgets finished ones nobody read; answers how long the
    // loop may wait before the next of these is due.
    int check_deadlines() {
        auto now = clock_type::now();
        auto next = now + std::chrono::seconds(10);
        // Keys are collected first and handled after the loop, since finish() may erase entries of
        // the map being walked.
        std::vector<key_type> stalled, unread;
        for (auto& [key, t] : transfers_) {
            // A transfer whose head is still due is left to libcurl's connect and total timeouts.
            if (!t->done && t->head_sent) {
                auto due = t->last_data + limits_.stall;
                if (due <= now)
                    stalled.push_back(key);
                else
                    next = std::min(next, due);
            } else if (t->done && !t->body_reply) {
                auto due = t->done_at + limits_.unclaimed;
                if (due <= now)
                    unread.push_back(key);
                else
                    next = std::min(next, due);
            }
        }
        for (const auto& key : stalled)
            finish(key, CURLE_OPERATION_TIMEDOUT,
                   "timeout: no data from the server for " + seconds_text(limits_.stall));
        for (const auto& key : unread) transfers_.erase(key);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        // The cast cuts fractions, so one is added to avoid waking just before the deadline and
        // looping: 1.4 ms left gives 1, then a wait of 2. The result stays between 1 ms and 10 s.
        return static_cast<int>(std::clamp<long long>(ms + 1, 1, 10'000));
    }

    http_limits limits_;
    byte_offer offer_;
    std::string no_proxy_;
    CURLM* multi_ = nullptr;
    // Guards commands_ and stop_ only. The limits, the offer and the proxy list are set before the
    // thread starts and not changed later.
    std::mutex mutex_;
    std::vector<std::function<void()>> commands_;
    bool stop_ = false;
    transfer_map transfers_;  // engine thread only
    std::thread thread_;      // last: starts once the members above exist
};

http_service::http_service(http_limits limits, byte_offer offer)
    : limits_(std::move(limits)), offer_(std::move(offer)) {}

http_service::engine& http_service::started() {
    std::lock_guard<std::mutex> lock(engine_mutex_);
    // The engine and its thread are created on first use, under the lock so that two simultaneous
    // calls share one. It then stays until the service ends, so the reference remains valid after
    // the lock is released.
    if (!engine_) engine_ = std::make_unique<engine>(limits_, offer_);
    return *engine_;
}

// Defined here, where engine is a complete type, as destroying the owned engine requires.
http_service::~http_service() = default;

std::vector<std::string> http_service::commands() const { return {"fetch", "read_body", "abort"}; }

void http_service::call(app&, const ipc_call& call, const std::string& command, ipc_reply reply) {
    if (command != "fetch" && command != "read_body" && command != "abort")
        return reply(fail("Command plugin:http|" + command + " not found"));
    // All three commands need the id, chosen by the page, so it is read before they part ways.
    auto id = args_reader(call).i64("id");
    if (!id) return reply(id.err());
    if (command == "fetch") {
        auto r = read_request(call);
        if (!r) return reply(r.err());
        return started().fetch(call.window, *id, std::move(*r), std::move(reply));
    }
    if (command == "read_body") {
        bool as_stream = false;
        if (call.args.is_object() && call.args.contains("stream") && !call.args["stream"].is_null()) {
            auto flag = args_reader(call).boolean("stream");
            if (!flag) return reply(flag.err());
            as_stream = *flag;
        }
        return started().read_body(call.window, *id, as_stream, std::move(reply));
    }
    // Nothing was ever fetched: nothing to abort.
    {
        std::lock_guard<std::mutex> lock(engine_mutex_);
        // Uses the engine directly and not started(), which would launch a thread for nothing. The
        // abort is only queued, so the null below may reach the page before the fetch's "aborted"
        // does.
        if (engine_) engine_->abort(call.window, *id);
    }
    reply(json(nullptr));
}

}  // namespace mirv
