#include "shell/crash_signal.hpp"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "config/identity.hpp"
#include "runtime/calendar.hpp"
#include "runtime/posix_io.hpp"
#include "shell/crash_record.hpp"

namespace mirv {

namespace {

std::atomic<bool> fatal_in_progress{false};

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
    std::string* record_tail = nullptr;  // from ',"kind"' to the opening quote of the stack's text
    std::string* stderr_line = nullptr;
    struct sigaction previous {};
    bool ours = false;
};

fatal_signal fatal_signals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"},
};

std::string* signal_dir = nullptr;     // the crash folder's path
std::string* record_prefix = nullptr;  // from '{' to '"at":'
std::string* record_end = nullptr;     // from the closing quote of the stack's text to '}'

// The frames of the thread that took the signal, from the one that faulted outward: one line
// each, "module(symbol+0xoffset) [0xaddress]" as backtrace_symbols_fd writes them (the symbol
// as the linker exported it; "module(+0xoffset)" when none is), lines joined by a line feed.
// Written with `put` (a byte and whether it is a line break), so that the record escapes what
// JSON needs and standard error gets the text as it is.
constexpr int max_frames = 48;

const void* faulting_address(void* context) {
    if (!context) return nullptr;
    auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<const void*>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return nullptr;
#endif
}

struct frame_list {
    void* frames[max_frames];
    int count = 0;
    int first = 0;  // the frame that faulted (the handler's own frames come before it)
};

void take_frames(frame_list& out, void* context) {
    out.count = ::backtrace(out.frames, max_frames);
    out.first = 0;
    const void* at = faulting_address(context);
    for (int i = 0; at && i < out.count; ++i)
        if (out.frames[i] == at) {
            out.first = i;
            return;
        }
    // Not found (a signal sent rather than raised by the processor): the handler's frames stay.
}

template <class Put>
void put_hex(Put& put, std::uintptr_t v) {
    char tmp[2 * sizeof v];
    int n = 0;
    do {
        tmp[n++] = "0123456789abcdef"[v & 0xf];
        v >>= 4;
    } while (v && n < static_cast<int>(sizeof tmp));
    put('0');
    put('x');
    while (n > 0) put(tmp[--n]);
}

template <class Put>
void put_text(Put& put, const char* s) {
    for (; s && *s; ++s) put(*s);
}

template <class Put>
void write_frames(const frame_list& list, Put&& put) {
    for (int i = list.first; i < list.count; ++i) {
        if (i > list.first) put('\n');
        Dl_info info{};
        const auto address = reinterpret_cast<std::uintptr_t>(list.frames[i]);
        if (::dladdr(list.frames[i], &info) != 0 && info.dli_fname) {
            const char* module = info.dli_fname;
            for (const char* c = info.dli_fname; *c; ++c)
                if (*c == '/') module = c + 1;
            put_text(put, module);
            put('(');
            if (info.dli_sname && info.dli_saddr) {
                put_text(put, info.dli_sname);
                put('+');
                put_hex(put, address - reinterpret_cast<std::uintptr_t>(info.dli_saddr));
            } else {
                put('+');
                put_hex(put, address - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
            }
            put(')');
            put(' ');
        }
        put('[');
        put_hex(put, address);
        put(']');
    }
}

// Bytes out to a descriptor through a small buffer.
struct fd_out {
    int fd;
    char buf[512];
    std::size_t len = 0;
    void flush() {
        if (len) (void)write_all(fd, std::string_view(buf, len));
        len = 0;
    }
    void byte(char c) {
        if (len == sizeof buf) flush();
        buf[len++] = c;
    }
};

// The frames as the text of a JSON string: quotation marks, backslashes and control characters
// escaped, and any byte outside ASCII (a module's name in another encoding) as '?', so that the
// record stays valid UTF-8 whatever the names hold.
void write_frames_json(fd_out& out, const frame_list& list) {
    write_frames(list, [&out](char c) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            out.byte('\\');
            out.byte('n');
        } else if (c == '"' || c == '\\') {
            out.byte('\\');
            out.byte(c);
        } else if (u < 0x20) {
            const char* hex = "0123456789abcdef";
            for (char e : {'\\', 'u', '0', '0', hex[u >> 4], hex[u & 0xf]}) out.byte(e);
        } else {
            out.byte(u >= 0x80 ? '?' : c);
        }
    });
    out.flush();
}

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

// Writes the record, then the frames of the faulting thread into it and on standard error
// (after the line the caller writes there).
void write_signal_record(const fatal_signal& s, void* context) {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const std::int64_t secs = ts.tv_sec;
    const std::int64_t at_ms = secs * 1000 + ts.tv_nsec / 1000000;
    const std::int64_t local = secs + fault_clock_offset(secs);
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
    // First the record without the frames: reading a damaged stack may fault again, and a
    // fault inside the handler ends the process at once. The record with its frames then takes
    // its place whole.
    auto write_record = [&](const char* to, const frame_list* with) {
        int fd = ::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        bool ok = write_all(fd, *record_prefix) == 0 && write_all(fd, std::string_view(at_buf, at.len)) == 0 &&
                  write_all(fd, *s.record_tail) == 0;
        if (ok && with) {
            fd_out out{fd};
            write_frames_json(out, *with);
        } else if (ok) {
            ok = write_all(fd, unknown_fault_location) == 0;
        }
        ok = ok && write_all(fd, *record_end) == 0;
        return ::close(fd) == 0 && ok;
    };
    const bool written = write_record(path_buf, nullptr);
    if (written) prune_signal_safe(signal_dir->c_str());
    frame_list frames;
    take_frames(frames, context);
    char whole[sizeof path_buf + 8];
    fixed_text whole_path{whole, sizeof whole - 1};
    whole_path.put(path_buf, path.len);
    whole_path.put(".part", 5);
    whole[whole_path.len] = '\0';
    if (written && write_record(whole, &frames))
        ::rename(whole, path_buf);
    else if (written)
        ::unlink(whole);
    fd_out err{STDERR_FILENO};
    write_frames(frames, [&err](char c) { err.byte(c); });
    err.byte('\n');
    err.flush();
}

void on_fatal_signal(int number, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    fatal_signal* s = nullptr;
    for (auto& f : fatal_signals)
        if (f.number == number) s = &f;
    if (!s) return;
    if (!mark_fatal_in_progress()) {
        (void)write_all(STDERR_FILENO, *s->stderr_line);
        write_signal_record(*s, context);
    }
    // Hand the signal back to the action it had before us (normally the default: the process
    // ends). A fault raised by the processor happens again when we return; a sent one is raised.
    ::sigaction(number, &s->previous, nullptr);
    if (info == nullptr || info->si_code <= 0) ::raise(number);
    errno = saved_errno;
}

}  // namespace

void prepare_fault_clock() {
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
            if (local_offset_libc(mid) == off)
                hi = mid;
            else
                lo = mid;
        }
        offset_spans[offset_span_count++] = {hi, off};
    }
}

std::int32_t fault_clock_offset(std::int64_t t) {
    std::int32_t off = offset_spans[0].offset;
    for (int i = 1; i < offset_span_count && t >= offset_spans[i].from; ++i) off = offset_spans[i].offset;
    return off;
}

void install_fatal_signal_writer(const std::filesystem::path& dir) {
    if (dir.native().size() >= 4000) return;  // the handler's fixed buffers hold the path
    prepare_fault_clock();
    signal_dir = new std::string(dir.native());
    for (auto& s : fatal_signals) {
        std::string message = std::string("fatal signal ") + s.name + " (" + std::to_string(s.number) + ")";
        std::string description = fault_description(unknown_fault_location, &message);
        // The record as every writer writes it, cut where the time goes in (its strings escape
        // their quotation marks, so the field's text is found only where the field is).
        // The stack's text is written by the handler between the tail and the end.
        constexpr const char* stack_mark = "@stack@";
        std::string record = write_crash_record(identity::version, os_version_text(), device_name(), 0, "panic",
                                                description, stack_mark, "");
        const std::string at_field = ",\"at\":";
        const std::size_t at = record.find(at_field + "0,") + at_field.size();
        const std::string stack_field = std::string(",\"stack\":\"") + stack_mark + "\"";
        const std::size_t stack = record.rfind(stack_field);
        const std::size_t stack_text = stack + stack_field.size() - std::strlen(stack_mark) - 1;
        if (!record_prefix) record_prefix = new std::string(record.substr(0, at));
        if (!record_end) record_end = new std::string(record.substr(stack_text + std::strlen(stack_mark)));
        s.record_tail = new std::string(record.substr(at + 1, stack_text - at - 1));
        s.stderr_line = new std::string("[mirv] panic: " + description + "\n");
    }

    // The first backtrace loads the unwinder, which a signal handler may not do.
    void* warm[1];
    (void)::backtrace(warm, 1);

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

bool mark_fatal_in_progress() { return fatal_in_progress.exchange(true); }

}  // namespace mirv
