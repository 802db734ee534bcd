#include "shell/crash_log.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>

#include "config/identity.hpp"
#include "runtime/calendar.hpp"
#include "runtime/file_io.hpp"
#include "runtime/paths.hpp"
#include "runtime/posix_io.hpp"
#include "runtime/text.hpp"

namespace mirv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view crash_prefix = "crash-";
constexpr std::string_view crash_suffix = ".json";
constexpr const char* unknown_location = "<unknown>";

std::string local_stamp(std::chrono::system_clock::time_point at) {
    std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(at));
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

std::int64_t epoch_ms(std::chrono::system_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// Writes one record into `dir` (which exists) and prunes after a successful write.
result<void> write_record_file(const fs::path& dir, std::string_view kind, std::string_view message,
                               std::string_view stack, std::string_view context) {
    auto now = std::chrono::system_clock::now();
    std::uint32_t counter = crash_record_counter().fetch_add(1);
    std::string record = write_crash_record(identity::version, os_version_text(), device_name(), epoch_ms(now), kind,
                                            message, stack, context);
    if (auto written = write_file(dir / crash_file_name(now, counter), record); !written) return written;
    prune_crash_logs(dir);
    return {};
}

// ---- the fault hook -------------------------------------------------------------------------

std::mutex hook_mutex;
std::atomic<bool> hook_installed{false};
fs::path* hook_dir = nullptr;  // set once, never freed

// Set when the process is going down through one of our fault paths, so that the abort that
// follows a recorded fault is not recorded a second time.
std::atomic<bool> fatal_in_progress{false};

std::string fault_description(std::string_view location, const std::string* message) {
    std::string d = "panicked at ";
    d += location;
    if (message) {
        d += ":\n";
        d += *message;
    }
    return d;
}

void write_stderr(const std::string& text) { (void)write_all(STDERR_FILENO, text); }

// ---- fatal signals: everything the handler needs is prepared at install time -----------------

// Local time without calling into the C library from a signal handler: the UTC offsets from
// shortly before install time for the next two years, with the exact instants they change.
struct offset_span {
    std::int64_t from;  // first second (UTC) the offset applies
    std::int32_t offset;
};
constexpr int max_offset_spans = 32;
offset_span offset_spans[max_offset_spans];
int offset_span_count = 0;

std::int32_t local_offset_libc(std::int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return static_cast<std::int32_t>(tm.tm_gmtoff);
}

void prepare_offset_table_impl() {
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t start = now - 86400, end = now + 2 * 366 * 86400;
    const std::int64_t step = 3 * 3600;
    offset_span_count = 0;
    offset_spans[offset_span_count++] = {INT64_MIN, local_offset_libc(start)};
    for (std::int64_t t = start + step; t <= end && offset_span_count < max_offset_spans; t += step) {
        std::int32_t off = local_offset_libc(t);
        if (off == offset_spans[offset_span_count - 1].offset) continue;
        // The change lies in (t - step, t]: find its first second.
        std::int64_t lo = t - step, hi = t;
        while (hi - lo > 1) {
            std::int64_t mid = lo + (hi - lo) / 2;
            if (local_offset_libc(mid) == off) hi = mid;
            else lo = mid;
        }
        offset_spans[offset_span_count++] = {hi, off};
    }
}

std::int32_t local_offset_at_impl(std::int64_t t) {
    std::int32_t off = offset_spans[0].offset;
    for (int i = 1; i < offset_span_count && t >= offset_spans[i].from; ++i) off = offset_spans[i].offset;
    return off;
}

// A fixed buffer filled without allocation.
struct fixed_text {
    char* data;
    std::size_t cap;
    std::size_t len = 0;
    void put(const char* s, std::size_t n) {
        for (std::size_t i = 0; i < n && len < cap; ++i) data[len++] = s[i];
    }
    void put_digits(std::uint64_t v, int width) {
        char tmp[24];
        int n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v && n < 24);
        while (n < width && n < 24) tmp[n++] = '0';
        while (n > 0 && len < cap) data[len++] = tmp[--n];
    }
    void put_int(std::int64_t v) {
        if (v < 0) {
            put("-", 1);
            put_digits(static_cast<std::uint64_t>(-(v + 1)) + 1, 1);
        } else {
            put_digits(static_cast<std::uint64_t>(v), 1);
        }
    }
};

struct fatal_signal {
    int number;
    const char* name;
    std::string* record_tail = nullptr;  // from ',"kind"' to the closing brace
    std::string* stderr_line = nullptr;
    struct sigaction previous {};
    bool ours = false;
};

fatal_signal fatal_signals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"},
};

std::string* signal_dir = nullptr;     // the crash folder's path
std::string* record_prefix = nullptr;  // from '{' to '"at":'

// mkdir -p with nothing but mkdir.
void make_dirs_signal_safe(const std::string& dir) {
    char path[4096];
    if (dir.size() >= sizeof path) return;
    std::memcpy(path, dir.data(), dir.size());
    path[dir.size()] = '\0';
    for (std::size_t i = 1; i <= dir.size(); ++i) {
        if (path[i] != '/' && path[i] != '\0') continue;
        char saved = path[i];
        path[i] = '\0';
        ::mkdir(path, 0700);
        path[i] = saved;
    }
}

// The kernel's directory record: inode (8 bytes), offset (8), record length (2), type (1), name.
constexpr std::size_t dirent_reclen_at = 16;
constexpr std::size_t dirent_name_at = 19;

// Calls fn(name) for every entry of the open folder, with nothing but getdents64.
template <class F>
void for_each_entry_signal_safe(int fd, F&& fn) {
    alignas(8) char buf[4096];
    for (;;) {
        long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n <= 0) return;
        for (long pos = 0; pos < n;) {
            unsigned short reclen;
            std::memcpy(&reclen, buf + pos + dirent_reclen_at, sizeof reclen);
            fn(static_cast<const char*>(buf + pos + dirent_name_at));
            if (reclen == 0) return;
            pos += reclen;
        }
    }
}

std::size_t c_length(const char* s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// The prune of `prune_crash_logs`, for a signal handler: one pass finds the 20 greatest valid
// names, a second removes every valid name below the smallest of them.
void prune_signal_safe(const char* dir) {
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    constexpr std::size_t name_len = 30;
    char keep[crash_records_kept][name_len];  // ascending
    std::size_t kept = 0, valid = 0;
    for_each_entry_signal_safe(fd, [&](const char* name) {
        std::size_t len = c_length(name);
        if (!is_crash_file_name(std::string_view(name, len))) return;
        ++valid;
        if (kept == crash_records_kept) {
            if (std::memcmp(name, keep[0], name_len) <= 0) return;
            std::memmove(keep[0], keep[1], (kept - 1) * name_len);
            --kept;
        }
        std::size_t at = kept;
        while (at > 0 && std::memcmp(keep[at - 1], name, name_len) > 0) --at;
        std::memmove(keep[at + 1], keep[at], (kept - at) * name_len);
        std::memcpy(keep[at], name, name_len);
        ++kept;
    });
    if (valid > crash_records_kept && ::lseek(fd, 0, SEEK_SET) == 0) {
        for_each_entry_signal_safe(fd, [&](const char* name) {
            std::size_t len = c_length(name);
            if (is_crash_file_name(std::string_view(name, len)) && std::memcmp(name, keep[0], name_len) < 0)
                ::unlinkat(fd, name, 0);
        });
    }
    ::close(fd);
}

void write_signal_record(const fatal_signal& s) {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const std::int64_t secs = ts.tv_sec;
    const std::int64_t at_ms = secs * 1000 + ts.tv_nsec / 1000000;
    const std::int64_t local = secs + local_offset_at_impl(secs);
    std::int64_t days = local / 86400, rem = local % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    const civil_date date = civil_from_days(days);
    const std::int64_t year = date.y;
    const unsigned month = date.m, day = date.d;
    const std::uint32_t counter = crash_record_counter().fetch_add(1);

    char path_buf[4200];
    fixed_text path{path_buf, sizeof path_buf - 1};
    path.put(signal_dir->data(), signal_dir->size());
    path.put("/crash-", 7);
    path.put_digits(static_cast<std::uint64_t>(year < 0 ? 0 : year), 4);
    path.put_digits(month, 2);
    path.put_digits(day, 2);
    path.put("-", 1);
    path.put_digits(static_cast<std::uint64_t>(rem / 3600), 2);
    path.put_digits(static_cast<std::uint64_t>(rem / 60 % 60), 2);
    path.put_digits(static_cast<std::uint64_t>(rem % 60), 2);
    path.put("-", 1);
    path.put_digits(counter % 1000, 3);
    path.put(".json", 5);
    path_buf[path.len] = '\0';

    char at_buf[24];
    fixed_text at{at_buf, sizeof at_buf};
    at.put_int(at_ms);

    make_dirs_signal_safe(*signal_dir);
    int fd = ::open(path_buf, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    bool ok = write_all(fd, *record_prefix) == 0 && write_all(fd, std::string_view(at_buf, at.len)) == 0 &&
              write_all(fd, *s.record_tail) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok) prune_signal_safe(signal_dir->c_str());
}

void on_fatal_signal(int number, siginfo_t* info, void*) {
    const int saved_errno = errno;
    fatal_signal* s = nullptr;
    for (auto& f : fatal_signals)
        if (f.number == number) s = &f;
    if (!s) return;
    if (!fatal_in_progress.exchange(true)) {
        write_signal_record(*s);
        (void)write_all(STDERR_FILENO, *s->stderr_line);
    }
    // Hand the signal back to the action it had before us (normally the default: the process
    // ends). A fault raised by the processor happens again when we return; a sent one is raised.
    ::sigaction(number, &s->previous, nullptr);
    if (info == nullptr || info->si_code <= 0) ::raise(number);
    errno = saved_errno;
}

void install_signal_handlers(const fs::path& dir) {
    if (dir.native().size() >= 4000) return;  // the handler's fixed buffers hold the path
    prepare_offset_table_impl();
    signal_dir = new std::string(dir.native());
    std::string prefix = "{\"v\":1,\"app\":\"mirv\",\"version\":";
    append_json_string(prefix, identity::version);
    prefix += ",\"platform\":\"desktop\",\"osVersion\":";
    append_json_string(prefix, os_version_text());
    prefix += ",\"device\":";
    append_json_string(prefix, device_name());
    prefix += ",\"at\":";
    record_prefix = new std::string(std::move(prefix));
    for (auto& s : fatal_signals) {
        std::string message = std::string("fatal signal ") + s.name + " (" + std::to_string(s.number) + ")";
        std::string description = fault_description(unknown_location, &message);
        std::string tail = ",\"kind\":\"panic\",\"message\":";
        append_json_string(tail, description);
        tail += ",\"stack\":";
        append_json_string(tail, unknown_location);
        tail += ",\"context\":\"\"}";
        s.record_tail = new std::string(std::move(tail));
        s.stderr_line = new std::string("[mirv] panic: " + description + "\n");
    }

    // An alternate stack, so that a stack overflow on this thread can still be recorded.
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        constexpr std::size_t size = 128 * 1024;
        stack_t alt{};
        alt.ss_sp = new char[size];
        alt.ss_size = size;
        ::sigaltstack(&alt, nullptr);
    }

    for (auto& s : fatal_signals) {
        struct sigaction previous {};
        if (::sigaction(s.number, nullptr, &previous) != 0) continue;
        // A handler that is already there (someone else's) stays in charge of its signal, and
        // an ignored signal stays ignored.
        if (previous.sa_handler != SIG_DFL) continue;
        s.previous = previous;
        struct sigaction action {};
        action.sa_sigaction = &on_fatal_signal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        if (::sigaction(s.number, &action, nullptr) == 0) s.ours = true;
    }
}

std::optional<std::string> exception_text(std::exception_ptr ep) {
    if (!ep) return std::nullopt;
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return std::string(s ? s : "");
    } catch (...) {
    }
    return std::nullopt;
}

[[noreturn]] void abort_without_record() {
    fatal_in_progress = true;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGABRT, &dfl, nullptr);
    std::abort();
}

[[noreturn]] void on_terminate() {
    static std::atomic<bool> entered{false};
    if (entered.exchange(true)) abort_without_record();
    fatal_in_progress = true;
    try {
        auto message = exception_text(std::current_exception());
        write_panic_crash_log(unknown_location, message ? &*message : nullptr);
    } catch (...) {
    }
    abort_without_record();
}

}  // namespace

// ---- names, listing, records ----------------------------------------------------------------

result<fs::path> crash_dir() {
    auto base = app_data_dir();
    if (!base) return base.err();
    return *base / "crash";
}

bool all_ascii_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_crash_file_name(std::string_view name) {
    if (name.size() < crash_prefix.size() + crash_suffix.size()) return false;
    if (name.substr(0, crash_prefix.size()) != crash_prefix) return false;
    if (name.substr(name.size() - crash_suffix.size()) != crash_suffix) return false;
    std::string_view mid = name.substr(crash_prefix.size(), name.size() - crash_prefix.size() - crash_suffix.size());
    constexpr std::size_t widths[] = {8, 6, 3};
    std::size_t piece = 0;
    for (;;) {
        std::size_t dash = mid.find('-');
        std::string_view part = mid.substr(0, dash);
        if (piece >= 3 || part.size() != widths[piece] || !all_ascii_digits(part)) return false;
        ++piece;
        if (dash == std::string_view::npos) break;
        mid.remove_prefix(dash + 1);
    }
    return piece == 3;
}

std::optional<std::string> latest_crash_file(const std::vector<std::string>& names) {
    std::optional<std::string> best;
    for (const auto& n : names)
        if (is_crash_file_name(n) && (!best || n > *best)) best = n;
    return best;
}

std::vector<std::string> list_crash_dir(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().native();
        if (utf8_valid(name)) out.push_back(std::move(name));
    }
    return out;
}

std::string crash_file_name(std::chrono::system_clock::time_point at, std::uint32_t counter) {
    char seq[8];
    std::snprintf(seq, sizeof seq, "%03u", static_cast<unsigned>(counter % 1000));
    return std::string(crash_prefix) + local_stamp(at) + "-" + seq + std::string(crash_suffix);
}

std::string device_name() {
    for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
        const char* v = std::getenv(var);
        if (v && utf8_valid(v)) return v;
    }
    return "unknown";
}

std::string os_version_text() {
#if defined(__x86_64__)
    const char* arch = "x86_64";
#elif defined(__aarch64__)
    const char* arch = "aarch64";
#elif defined(__i386__)
    const char* arch = "x86";
#elif defined(__arm__)
    const char* arch = "arm";
#elif defined(__riscv)
    const char* arch = "riscv64";
#else
    const char* arch = "unknown";
#endif
    return std::string("linux ") + arch;
}

std::string write_crash_record(std::string_view version, std::string_view os_version, std::string_view device,
                               std::int64_t at_ms, std::string_view kind, std::string_view message,
                               std::string_view stack, std::string_view context) {
    std::string r = "{\"v\":1,\"app\":\"mirv\",\"version\":";
    append_json_string(r, version);
    r += ",\"platform\":\"desktop\",\"osVersion\":";
    append_json_string(r, os_version);
    r += ",\"device\":";
    append_json_string(r, device);
    r += ",\"at\":";
    r += std::to_string(at_ms);
    r += ",\"kind\":";
    append_json_string(r, kind);
    r += ",\"message\":";
    append_json_string(r, message);
    r += ",\"stack\":";
    append_json_string(r, stack);
    r += ",\"context\":";
    append_json_string(r, context);
    r += '}';
    return r;
}

void prune_crash_logs(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return;
    std::vector<std::string> names;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().native();
        if (is_crash_file_name(name)) names.push_back(std::move(name));
    }
    if (names.size() <= crash_records_kept) return;
    std::stable_sort(names.begin(), names.end());
    std::reverse(names.begin(), names.end());
    for (std::size_t i = crash_records_kept; i < names.size(); ++i) ::unlink((dir / names[i]).c_str());
}

std::atomic<std::uint32_t>& crash_record_counter() {
    static std::atomic<std::uint32_t> counter{0};
    return counter;
}

// ---- the commands ---------------------------------------------------------------------------

result<void> log_crash(std::string_view kind, std::string_view message, std::string_view stack,
                       std::string_view context) {
    auto dir = crash_dir();
    if (!dir) return dir.err();
    if (auto made = create_dir_all(*dir); !made) return made;
    return write_record_file(*dir, kind, message, stack, context);
}

result<json> crash_status() {
    auto dir = crash_dir();
    if (!dir) return dir.err();
    auto names = list_crash_dir(*dir);
    std::uint64_t count = static_cast<std::uint64_t>(std::count_if(names.begin(), names.end(), [](const std::string& n) {
        return is_crash_file_name(n);
    }));
    auto latest = latest_crash_file(names);
    json out = json::object();
    out["count"] = count;
    out["latest"] = latest ? json(*latest) : json(nullptr);
    return out;
}

result<std::string> crash_export(const std::string& dest, const fs_path_check& allowed) {
    auto dir = crash_dir();
    if (!dir) return dir.err();
    auto latest = latest_crash_file(list_crash_dir(*dir));
    if (!latest) return fail("no crash log");
    auto text = read_file(*dir / *latest);
    if (!text) return text.err();
    if (!utf8_valid(*text)) return fail("stream did not contain valid UTF-8");
    if (!allowed) return fail("forbidden path: " + dest);
    if (auto ok = allowed(dest); !ok) return ok.err();
    if (auto written = write_file_replacing(dest, *text); !written) return written.err();
    return *latest;
}

void set_crash_export_check(app& a, fs_path_check check) {
    a.manage(std::make_shared<crash_export_policy>(crash_export_policy{std::move(check)}));
}

result<void> crash_export_allowed(app& a, const std::string& path) {
    auto* policy = a.try_state<crash_export_policy>();
    if (!policy || !policy->check) return fail("forbidden path: " + path);
    return policy->check(path);
}

// ---- the fault hook ------------------------------------------------------------------------

void install_panic_hook(app&) {
    std::lock_guard<std::mutex> lock(hook_mutex);
    if (hook_installed) return;
    auto dir = crash_dir();
    if (!dir) return;
    hook_dir = new fs::path(*dir);
    install_signal_handlers(*dir);
    std::set_terminate(&on_terminate);
    hook_installed = true;
}

bool panic_hook_installed() { return hook_installed; }

void prepare_fault_clock() { prepare_offset_table_impl(); }

std::int32_t fault_clock_offset(std::int64_t utc_seconds) { return local_offset_at_impl(utc_seconds); }

void write_panic_crash_log(std::string_view location, const std::string* message) {
    try {
        const std::string description = fault_description(location, message);
        if (!hook_installed) {
            write_stderr("thread " + description + "\n");
            return;
        }
        if (create_dir_all(*hook_dir)) (void)write_record_file(*hook_dir, "panic", description, location, "");
        write_stderr("[mirv] panic: " + description + "\n");
    } catch (...) {
        // Out of memory while reporting a fault: nothing more can be done.
    }
}

void panic(std::string_view message, std::source_location where) {
    fatal_in_progress = true;
    const std::string location =
        std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
    const std::string text(message);
    write_panic_crash_log(location, &text);
    std::fflush(nullptr);
    std::_Exit(101);
}

}  // namespace mirv
