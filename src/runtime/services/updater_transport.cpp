/*
 * Fetches the update manifest as text and streams a package into an open file descriptor, both as
 * blocking GETs through libcurl. A call builds its own transfer handle, lets `prepare` set the
 * shared options, and gives libcurl callbacks that work on a state struct on the call's stack. A
 * callback that refuses data records the reason there and ends the transfer. The code after
 * `curl_easy_perform` reads that record before it looks at libcurl's own result code, so the
 * caller gets the real cause.
 */
#include "runtime/services/updater_transport.hpp"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include "runtime/posix_io.hpp"
#include "runtime/services/curl_sockets.hpp"

namespace mirv {

namespace {

constexpr long connect_timeout_s = 15;
// Bounds the whole manifest request, connecting included. A package download has no such total,
// since its duration depends on size and line speed.
constexpr long text_timeout_s = 30;
// A download that receives nothing for this long has stalled.
constexpr long stall_time_s = 60;

// libcurl's global setup must be complete before a handle is used; `call_once` makes transfers
// that start on several threads wait for the first one's setup.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { ::curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns one transfer handle and the buffer libcurl writes its error text to. Copying is deleted
// because two owners would clean up the same handle, and because libcurl keeps the address of
// `error`.
struct easy {
    CURL* h = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    easy() {
        global_init();
        h = ::curl_easy_init();
        if (h) make_sockets_close_on_exec(h);
    }
    ~easy() {
        if (h) ::curl_easy_cleanup(h);
    }
    easy(const easy&) = delete;
    easy& operator=(const easy&) = delete;

    // The last response code received, or 0 when no answer has come, which `good_status` turns
    // down.
    long status() const {
        long code = 0;
        ::curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    // The failure of a transfer as a sentence.
    std::string failure(CURLcode code) const {
        // The buffer stays empty when libcurl has no detail to add; the general text for the code
        // is used then.
        std::string detail = error[0] ? std::string(error) : std::string(::curl_easy_strerror(code));
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
        return "the update server cannot be reached: " + detail;
    }
};

bool good_status(long code) { return code >= 200 && code < 300; }

std::string status_text(long code) { return "the update server answered HTTP " + std::to_string(code); }

class curl_transport : public update_transport {
public:
    curl_transport(std::string user_agent, std::string ca_file)
        : user_agent_(std::move(user_agent)), ca_file_(std::move(ca_file)) {}

    result<std::string> fetch_text(const std::string& url, std::size_t limit) override {
        easy e;
        if (!e.h) return fail("the update server cannot be reached: no transfer handle");
        if (auto set = prepare(e, url); !set) return set.err();
        ::curl_easy_setopt(e.h, CURLOPT_TIMEOUT, text_timeout_s);
        struct sink {
            std::string body;
            std::size_t limit;
            bool too_long = false;
        } s{{}, limit};
        ::curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &s);
        ::curl_easy_setopt(
            e.h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* user) -> size_t {
                // libcurl passes the item size as 1, so `n` alone is the byte count. The + before
                // the lambda makes it a plain function pointer, which the variadic
                // `curl_easy_setopt` needs.
                auto* s = static_cast<sink*>(user);
                // Tested before appending, so `body` stays within the limit: with a limit of 10
                // and 8 bytes held, 2 more fit and 3 more are refused.
                if (s->body.size() + n > s->limit) {
                    s->too_long = true;
                    return 0;
                }
                s->body.append(p, n);
                return n;
            });
        CURLcode code = ::curl_easy_perform(e.h);
        // Checked before `code`, because returning 0 from the callback makes libcurl report a mere
        // write error.
        if (s.too_long) return fail("the update manifest is longer than " + std::to_string(limit) + " bytes");
        if (code != CURLE_OK) return fail(e.failure(code));
        if (!good_status(e.status())) return fail(status_text(e.status()));
        return std::move(s.body);
    }

    // Fails when the rate stays below 1 byte per second for `stall_time_s`. After a failure, the
    // bytes already written stay in `fd`.
    result<void> download(const std::string& url, int fd, const download_events& events) override {
        easy e;
        if (!e.h) return fail("the update server cannot be reached: no transfer handle");
        if (auto set = prepare(e, url); !set) return set;
        ::curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        ::curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_TIME, stall_time_s);
        struct state {
            easy* e;
            int fd;
            const download_events* events;
            bool started = false;
            long bad_status = 0;
            int write_errno = 0;
            bool canceled = false;
            bool too_large = false;
            std::uint64_t received = 0;

            // The body of the final (non-redirect) answer begins: its length is known now.
            bool begin() {
                // Both the header and the write callback come here, so this test keeps `started`
                // to one report.
                if (started) return true;
                if (too_large) return false;
                long code = e->status();
                // Refusing here keeps the body of an error page out of the file.
                if (!good_status(code)) {
                    bad_status = code;
                    return false;
                }
                curl_off_t length = -1;
                ::curl_easy_getinfo(e->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
                // A length of -1 means none was announced; testing `length > 0` before the cast
                // keeps it from becoming a huge unsigned number. A length equal to the bound
                // passes.
                if (events->max_bytes > 0 && length > 0 && static_cast<std::uint64_t>(length) > events->max_bytes) {
                    too_large = true;
                    return false;
                }
                started = true;
                if (events->started)
                    events->started(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                                : std::nullopt);
                return true;
            }
        } st{&e, fd, &events};
        ::curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &st);
        ::curl_easy_setopt(
            e.h, CURLOPT_HEADERFUNCTION, +[](char*, size_t, size_t n, void* user) -> size_t {
                auto* st = static_cast<state*>(user);
                // A blank line ends a header block; redirects and interim answers have their own.
                long code = st->e->status();
                if (n <= 2 && code >= 200 && code < 300) st->begin();
                // A refusal by `begin` does not end the transfer here; the first piece of the body
                // asks again and gets the same answer.
                return n;
            });
        ::curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &st);
        ::curl_easy_setopt(
            e.h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* user) -> size_t {
                auto* st = static_cast<state*>(user);
                if (!st->begin()) return 0;
                // Counted before writing, so the piece that crosses the bound is not written. This
                // holds the bound when the server announced no length.
                st->received += n;
                if (st->events->max_bytes > 0 && st->received > st->events->max_bytes) {
                    st->too_large = true;
                    return 0;
                }
                if (int err = write_all(st->fd, std::string_view(p, n)); err != 0) {
                    st->write_errno = err;
                    return 0;
                }
                if (st->events->chunk) st->events->chunk(n);
                return n;
            });
        ::curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
        ::curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, &st);
        ::curl_easy_setopt(
            e.h, CURLOPT_XFERINFOFUNCTION, +[](void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                auto* st = static_cast<state*>(user);
                // libcurl also runs this callback while no data arrives, so a cancel takes effect
                // during a stall. A nonzero return aborts the transfer.
                if (st->events->cancel && st->events->cancel->load()) {
                    st->canceled = true;
                    return 1;
                }
                // Held back until `started` was reported, so that the receiver sees that event
                // before any chunk.
                if (st->started && st->events->chunk) st->events->chunk(0);
                return 0;
            });
        if (events.max_bytes > 0)
            ::curl_easy_setopt(e.h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(events.max_bytes));
        CURLcode code = ::curl_easy_perform(e.h);
        // The recorded reasons come first, since `code` would only say that a callback stopped the
        // transfer. libcurl's own size refusal gets the same message as the one made in `begin`.
        if (st.too_large || code == CURLE_FILESIZE_EXCEEDED) return fail(package_too_large(events.max_bytes));
        if (st.canceled) return fail("the download of the update was canceled");
        if (st.write_errno) return fail(std::string("the update cannot be written: ") + std::strerror(st.write_errno));
        if (st.bad_status) return fail(status_text(st.bad_status));
        if (code != CURLE_OK) return fail(e.failure(code));
        // An error answer without a body, such as an empty 404, does not reach the write callback
        // and is caught here.
        if (!good_status(e.status())) return fail(status_text(e.status()));
        if (!st.begin()) return fail(status_text(st.bad_status));  // an empty body: started still
        return {};
    }

private:
    result<void> prepare(easy& e, const std::string& url) {
        ::curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
        ::curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, e.error);
        // Redirects have a protocol list of their own, so both are narrowed. A libcurl built
        // without HTTPS rejects the option, and the request then fails before it is sent.
        if (::curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "https") != CURLE_OK ||
            ::curl_easy_setopt(e.h, CURLOPT_REDIR_PROTOCOLS_STR, "https") != CURLE_OK)
            return fail("the update server cannot be reached: HTTPS is not available");
        ::curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 1L);
        ::curl_easy_setopt(e.h, CURLOPT_MAXREDIRS, 5L);
        ::curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
        ::curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT, connect_timeout_s);
        ::curl_easy_setopt(e.h, CURLOPT_USERAGENT, user_agent_.c_str());
        ::curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYPEER, 1L);
        ::curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!ca_file_.empty()) ::curl_easy_setopt(e.h, CURLOPT_CAINFO, ca_file_.c_str());
        return {};
    }

    std::string user_agent_;
    std::string ca_file_;
};

}  // namespace

std::string package_too_large(std::uint64_t max_bytes) {
    return "the update was refused: the package is larger than " + std::to_string(max_bytes) + " bytes";
}

std::shared_ptr<update_transport> make_curl_update_transport(std::string user_agent, std::string ca_file) {
    return std::make_shared<curl_transport>(std::move(user_agent), std::move(ca_file));
}

}  // namespace mirv
