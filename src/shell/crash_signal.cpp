#include "shell/crash_signal.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <link.h>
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
#include "runtime/threads.hpp"
#include "shell/crash_record.hpp"

namespace mirv {

namespace {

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
    // The record after its time, cut where the variable parts go: [0] up to the location in the
    // message, [1] from there to the stack's text, [2] from there to the context's text, [3] the
    // rest. Each as write_crash_record escapes it.
    const std::string* tail[4] = {};
    const std::string* stderr_tail = nullptr;  // ":\nfatal signal NAME (N)\n"
    // The action the process ends by once the record is written (the default one).
    struct sigaction previous {};
    // What another part of the process put on top of the writer's handler, to which the handler
    // on top passes on what is not a program thread's stack overflow (reclaim_fatal_signals).
    struct sigaction above {};
    // `above` asked to be reset to the default action once used (SA_RESETHAND), and was used.
    std::atomic<bool> above_spent{false};
    // none: not the writer's (ignored, or the installation failed); writer: the writer's handler
    // is the signal's action; over: the handler on top of `above` is.
    enum class held { none, writer, over };
    held how = held::none;
};

fatal_signal fatal_signals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"},
};

fatal_signal* fatal_signal_of(int number) {
    for (auto& f : fatal_signals)
        if (f.number == number) return &f;
    return nullptr;
}

const std::string* signal_dir = nullptr;     // the crash folder's path
const std::string* record_prefix = nullptr;  // from '{' to '"at":'
char program_path[4096];                     // the running program's file (the loader names it "")

std::atomic<long> fatal_owner{0};  // the thread that writes the record; 0 while none

long this_thread_id() { return ::syscall(SYS_gettid); }

// ---- where an address lies ---------------------------------------------------------------------

// A step of the handler that reads memory it does not own: the test programs' hook may fault there.
void reading(fault_handler_step step) {
    if (crash_test_hooks::handler_step) crash_test_hooks::handler_step(step);
}

// The module an address lies in, as the loader knows it (lock-free and safe in a signal
// handler: _dl_find_object), with its path, build id and code segments copied into the
// handler's own memory: a record is written from that alone, never from the loader's or the
// module's.
struct module_at {
    const void* key = nullptr;                  // the loader's record of the module
    std::uintptr_t base = 0;                    // load address: what the module's own addresses are offset by
    std::uintptr_t map_start = 0, map_end = 0;  // where it is mapped
    char path[4096] = {};
    unsigned char build_id[64];
    std::size_t build_id_len = 0;
    // Where its code lies: the loaded segments its program headers let run, [from, to) each.
    // Unknown (its headers not read, or more segments than kept) until `code_known`.
    struct span {
        std::uintptr_t from, to;
    };
    span code[8];
    int code_count = 0;
    bool code_known = false;

    // Whether no code of the module lies at `address` (its data, its read-only data, its
    // headers): false where that is not known.
    bool no_code_at(std::uintptr_t address) const {
        if (!code_known) return false;
        for (int i = 0; i < code_count; ++i)
            if (address >= code[i].from && address < code[i].to) return false;
        return true;
    }
};

const char* base_name(const char* path) {
    const char* name = path;
    for (const char* c = path; *c; ++c)
        if (*c == '/') name = c + 1;
    return name;
}

// What the headers of the module mapped at [start, end) with load address `base` say: where
// its code lies (its loaded segments that may run), and its GNU build id among its notes, read
// only where its program headers say a loaded segment holds file bytes.
void read_headers(std::uintptr_t start, std::uintptr_t end, std::uintptr_t base, module_at& out) {
    const auto in = [&](std::uintptr_t at, std::size_t n) { return at >= start && at <= end && n <= end - at; };
    if (!in(start, sizeof(ElfW(Ehdr)))) return;
    const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(start);
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_phentsize != sizeof(ElfW(Phdr)) || eh->e_phnum > 64)
        return;
    const std::uintptr_t ph_at = start + eh->e_phoff;
    if (eh->e_phoff > 4096 || !in(ph_at, std::size_t{eh->e_phnum} * sizeof(ElfW(Phdr)))) return;
    const auto* ph = reinterpret_cast<const ElfW(Phdr)*>(ph_at);
    constexpr int code_kept = sizeof out.code / sizeof out.code[0];
    bool all_code = true;
    for (int i = 0; i < eh->e_phnum && all_code; ++i) {
        if (ph[i].p_type != PT_LOAD || !(ph[i].p_flags & PF_X)) continue;
        if (out.code_count == code_kept)
            all_code = false;
        else
            out.code[out.code_count++] = {base + ph[i].p_vaddr, base + ph[i].p_vaddr + ph[i].p_memsz};
    }
    out.code_known = all_code;
    auto loaded = [&](std::uintptr_t at, std::size_t n) {
        for (int i = 0; i < eh->e_phnum; ++i)
            if (ph[i].p_type == PT_LOAD && (ph[i].p_flags & PF_R) && at >= base + ph[i].p_vaddr &&
                at + n <= base + ph[i].p_vaddr + ph[i].p_filesz)
                return in(at, n);
        return false;
    };
    for (int i = 0; i < eh->e_phnum; ++i) {
        if (ph[i].p_type != PT_NOTE) continue;
        std::uintptr_t at = base + ph[i].p_vaddr;
        const std::uintptr_t stop = at + ph[i].p_filesz;
        if (!loaded(at, ph[i].p_filesz)) continue;
        while (at + sizeof(ElfW(Nhdr)) <= stop) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
            const std::uintptr_t name = at + sizeof(ElfW(Nhdr));
            const std::uintptr_t desc = name + ((note->n_namesz + 3) & ~3u);
            const std::uintptr_t next = desc + ((note->n_descsz + 3) & ~3u);
            if (next > stop || next <= at) break;
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
                std::memcmp(reinterpret_cast<const char*>(name), "GNU", 4) == 0 &&
                note->n_descsz <= sizeof out.build_id) {
                std::memcpy(out.build_id, reinterpret_cast<const void*>(desc), note->n_descsz);
                out.build_id_len = note->n_descsz;
                return;
            }
            at = next;
        }
    }
}

// The frames of the thread that took the signal, from the one that faulted outward, and the
// modules they lie in (each once, in the order first met).
constexpr int max_frames = 64;

struct module_list {
    module_at modules[max_frames + 2];
    int count = 0;
    // The module of `address` (looked up and added when new), or -1 when no module holds it.
    int of(std::uintptr_t address) {
        if (address == 0) return -1;
        reading(fault_handler_step::module);
        struct dl_find_object found {};
        if (::_dl_find_object(reinterpret_cast<void*>(address), &found) != 0 || !found.dlfo_link_map) return -1;
        const link_map* map = found.dlfo_link_map;
        for (int i = 0; i < count; ++i)
            if (modules[i].key == map) return i;
        if (count == max_frames + 2) return -1;
        module_at& m = modules[count];
        m.key = map;
        m.base = map->l_addr;
        m.map_start = reinterpret_cast<std::uintptr_t>(found.dlfo_map_start);
        m.map_end = reinterpret_cast<std::uintptr_t>(found.dlfo_map_end);
        const char* path = map->l_name && map->l_name[0] ? map->l_name : program_path;
        std::size_t n = 0;
        for (; path[n] && n + 1 < sizeof m.path; ++n) m.path[n] = path[n];
        m.path[n] = '\0';
        m.build_id_len = 0;
        m.code_count = 0;
        m.code_known = false;
        // Counted once its path is: what the read of its headers finds comes on top.
        ++count;
        reading(fault_handler_step::build_id);
        read_headers(m.map_start, m.map_end, m.base, m);
        return count - 1;
    }
};

struct frame_list {
    void* frames[max_frames];
    int module[max_frames];  // the module of each frame (module_list), -1 for none
    int count = 0;
    int first = 0;  // the frame that faulted (the handler's own frames come before it)
};

// Where the interrupted thread was: its instruction and its stack pointer (0 where unknown).
struct interrupted_at {
    std::uintptr_t pc = 0, sp = 0;
};

interrupted_at interrupted(const void* context) {
    interrupted_at at;
    if (!context) return at;
    auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    at.pc = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    at.sp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__i386__)
    at.pc = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
    at.sp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_ESP]);
#elif defined(__aarch64__)
    at.pc = static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
    at.sp = static_cast<std::uintptr_t>(uc->uc_mcontext.sp);
#else
    (void)uc;
#endif
    return at;
}

// ---- a call to an address where no code is ------------------------------------------------------

// How far back from its return address a call instruction begins at least: the instruction
// address given to the unwinder for the caller lies inside the call.
#if defined(__x86_64__)
constexpr std::uintptr_t into_the_call = 1;
#elif defined(__aarch64__)
constexpr std::uintptr_t into_the_call = 4;
#else
constexpr std::uintptr_t into_the_call = 0;
#endif

// Whether a call instruction ends right before `ret`, in the mapped module `m`.
bool call_ends_before(std::uintptr_t ret, const module_at& m) {
#if defined(__x86_64__)
    // "call rel32" (e8 and four bytes) or "call r/m64" (ff /2: two to seven bytes, a REX
    // prefix before it or not).
    if (ret < m.map_start + 8 || ret > m.map_end) return false;
    reading(fault_handler_step::caller);
    const auto* code = reinterpret_cast<const unsigned char*>(ret);
    if (code[-5] == 0xe8) return true;
    for (int length = 2; length <= 7; ++length)
        if (code[-length] == 0xff && ((code[-length + 1] >> 3) & 7) == 2) return true;
    return false;
#elif defined(__aarch64__)
    // BL or BLR.
    if (ret % 4 != 0 || ret < m.map_start + 4 || ret > m.map_end) return false;
    reading(fault_handler_step::caller);
    std::uint32_t insn;
    std::memcpy(&insn, reinterpret_cast<const void*>(ret - 4), sizeof insn);
    return (insn & 0xfc000000u) == 0x94000000u || (insn & 0xfffffc1fu) == 0xd63f0000u;
#else
    (void)ret;
    (void)m;
    return false;
#endif
}

// The return address of a call to an address where no code is (a null function pointer, or
// one to data: of the heap, a stack, or a module's own): the processor faulted fetching the
// instruction at `pc`, outside every module's code, and a call put its return address where
// the calling convention keeps it (on the stack, or in the link register), right after a call
// instruction. 0 when the fault was no such call.
// (`pc_module`: the module of the interrupted instruction, looked up already.)
std::uintptr_t caller_of_call_to_nowhere(const siginfo_t* info, const void* context, int pc_module,
                                         module_list& modules, int& caller_module) {
    caller_module = -1;
    if (!info || !context || info->si_code <= 0 || (info->si_signo != SIGSEGV && info->si_signo != SIGBUS)) return 0;
    const interrupted_at at = interrupted(context);
    if (reinterpret_cast<std::uintptr_t>(info->si_addr) != at.pc) return 0;
    if (pc_module >= 0 && !modules.modules[pc_module].no_code_at(at.pc)) return 0;
    std::uintptr_t ret = 0;
#if defined(__x86_64__)
    if (at.sp == 0 || at.sp % 8 != 0) return 0;
    reading(fault_handler_step::caller);
    ret = *reinterpret_cast<const std::uintptr_t*>(at.sp);
#elif defined(__aarch64__)
    ret = static_cast<std::uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.regs[30]);
#endif
    const int m = modules.of(ret);
    if (m < 0 || !call_ends_before(ret, modules.modules[m])) return 0;
    caller_module = m;
    return ret;
}

// The thread's registers, as the unwinder reads them from the signal's frame, set as they were
// at a call that has not happened yet: in the call instruction (at `ret` less into_the_call),
// its return address not pushed. Restored by the object's end (the process goes on with them
// where the fault is passed on, or the fault happens again).
class registers_at_the_call {
public:
    registers_at_the_call(void* context, std::uintptr_t ret) : uc_(ret ? static_cast<ucontext_t*>(context) : nullptr) {
        if (!uc_) return;
#if defined(__x86_64__)
        saved_pc_ = uc_->uc_mcontext.gregs[REG_RIP];
        saved_sp_ = uc_->uc_mcontext.gregs[REG_RSP];
        uc_->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(ret - into_the_call);
        uc_->uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(saved_sp_ + 8);
#elif defined(__aarch64__)
        saved_pc_ = uc_->uc_mcontext.pc;
        uc_->uc_mcontext.pc = ret - into_the_call;
#endif
    }
    ~registers_at_the_call() {
        if (!uc_) return;
#if defined(__x86_64__)
        uc_->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(saved_pc_);
        uc_->uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(saved_sp_);
#elif defined(__aarch64__)
        uc_->uc_mcontext.pc = saved_pc_;
#endif
    }
    registers_at_the_call(const registers_at_the_call&) = delete;
    registers_at_the_call& operator=(const registers_at_the_call&) = delete;

private:
    ucontext_t* uc_;
    std::uint64_t saved_pc_ = 0, saved_sp_ = 0;
};

// The frames from the one at `at` outward (where the unwinder finds it), and their modules.
void take_frames(frame_list& out, module_list& modules, std::uintptr_t at) {
    reading(fault_handler_step::frames);
    out.count = ::backtrace(out.frames, max_frames);
    out.first = 0;
    for (int i = 0; at && i < out.count; ++i)
        if (reinterpret_cast<std::uintptr_t>(out.frames[i]) == at) {
            out.first = i;
            break;
        }
    // Not found (a signal sent rather than raised by the processor): the handler's frames stay.
    for (int i = out.first; i < out.count; ++i)
        out.module[i] = modules.of(reinterpret_cast<std::uintptr_t>(out.frames[i]));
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

// Where an address lies: "module+0xoffset" in module `m` (module_list), or the bare address.
template <class Put>
void put_location(Put& put, const module_list& modules, int m, std::uintptr_t address) {
    if (m >= 0) {
        put_text(put, base_name(modules.modules[m].path));
        put('+');
        put_hex(put, address - modules.modules[m].base);
    } else {
        put_hex(put, address);
    }
}

// One line a frame: "module(+0xoffset) [0xaddress]", or "[0xaddress]" outside every module;
// first the address called (`called`, null but for a call to where no code is).
template <class Put>
void write_frames(const frame_list& list, const module_list& modules, const std::uintptr_t* called, Put&& put) {
    for (int i = list.first; i < list.count; ++i) {
        if (i > list.first) put('\n');
        const auto address = reinterpret_cast<std::uintptr_t>(list.frames[i]);
        if (i == list.first && called) {
            put('[');
            put_hex(put, *called);
            put(']');
            put('\n');
        }
        if (const int m = list.module[i]; m >= 0) {
            put_text(put, base_name(modules.modules[m].path));
            put('(');
            put('+');
            put_hex(put, address - modules.modules[m].base);
            put(')');
            put(' ');
        }
        put('[');
        put_hex(put, address);
        put(']');
    }
}

// Whether the text is valid UTF-8 (a path is written as it is only then).
bool utf8_text(const char* s) {
    for (auto* p = reinterpret_cast<const unsigned char*>(s); *p;) {
        int more = *p < 0x80 ? 0 : (*p >> 5) == 0x6 ? 1 : (*p >> 4) == 0xe ? 2 : (*p >> 3) == 0x1e ? 3 : -1;
        if (more < 0) return false;
        ++p;
        for (; more > 0; --more, ++p)
            if ((*p >> 6) != 0x2) return false;
    }
    return true;
}

// The context: the header, then each module "0x{load address} {build id or -} {path}".
template <class Put>
void write_modules(const module_list& modules, Put&& put) {
    put_text(put, unnamed_modules_header);
    for (int i = 0; i < modules.count; ++i) {
        const module_at& m = modules.modules[i];
        put('\n');
        put_hex(put, m.base);
        put(' ');
        for (std::size_t b = 0; b < m.build_id_len; ++b) {
            put("0123456789abcdef"[m.build_id[b] >> 4]);
            put("0123456789abcdef"[m.build_id[b] & 0xf]);
        }
        if (m.build_id_len == 0) put('-');
        put(' ');
        if (utf8_text(m.path)) {
            put_text(put, m.path);
        } else {
            for (const char* c = m.path; *c; ++c) put(static_cast<unsigned char>(*c) >= 0x80 ? '?' : *c);
        }
    }
}

// The one writer's (claim_fatal) lists: too large for a small stack, and no lock to make them.
module_list fault_modules;
frame_list fault_frames;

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
    // A view, never a std::string: a literal made into one would allocate, and the heap's lock
    // may be held by the very fault this writes about.
    void text(std::string_view s) {
        for (char c : s) byte(c);
    }
};

// A byte as the text of a JSON string: quotation marks, backslashes and control characters
// escaped. Bytes outside ASCII pass (what is written is valid UTF-8 or made so before).
struct json_out {
    fd_out& out;
    void operator()(char c) {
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
            out.byte(c);
        }
    }
};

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

// ---- ending the process ----------------------------------------------------------------------

// Sets the thread's signal mask with the system call itself: exactly the set given (the C
// library's wrapper keeps its own signals out of it).
void set_thread_mask(const sigset_t& mask, sigset_t* before) {
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, before, _NSIG / 8);
}

// Takes `number` out of the thread's signal mask, the rest as it is.
void let_through(int number) {
    sigset_t mask;
    sigemptyset(&mask);
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, nullptr, &mask, _NSIG / 8);
    sigdelset(&mask, number);
    set_thread_mask(mask, nullptr);
}

// Ends the process by the default action of `number`, from whatever handler this thread is in.
[[noreturn]] void end_by_default_action(int number) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(number, &dfl, nullptr);
    let_through(number);
    ::syscall(SYS_tgkill, ::getpid(), this_thread_id(), number);
    // A signal whose default action does not end the process (none of the fatal ones).
    ::_exit(128 + number);
}

// The signal whose record is being written: what a writer stuck past its time ends the process by.
std::atomic<int> recording_signal{0};

void on_record_deadline(int) { end_by_default_action(recording_signal.load()); }

// The writer's own bound: SIGALRM after fatal_record_patience, taken over for it (the process
// is ending), on whichever thread the kernel gives it to.
void arm_record_deadline(int number) {
    recording_signal = number;
    struct sigaction alarm_action {};
    alarm_action.sa_handler = &on_record_deadline;
    alarm_action.sa_flags = SA_ONSTACK;
    sigemptyset(&alarm_action.sa_mask);
    ::sigaction(SIGALRM, &alarm_action, nullptr);
    let_through(SIGALRM);
    ::alarm(static_cast<unsigned>(fatal_record_patience.count()));
}

// ---- the record ------------------------------------------------------------------------------

// Writes the record in steps, each version of it whole on disk before the next step reads what
// may fault (the loader's records, a module's notes, the thread's stack): a fault there ends the
// process with the version before. First what is known without reading anything of the
// process's (the time, the signal, the address it faulted at); then where that address lies
// (its module and build id, or for a call to where no code is, the caller's); then the message
// line on standard error; then the frames of the faulting thread and their modules, into the
// record and on standard error. Each version is written beside the record as ".part" from the
// handler's own memory and renamed into place: what a reader finds is whole.
void write_signal_record(const fatal_signal& s, const siginfo_t* info, void* context) {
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
    char part_buf[sizeof path_buf + 8];
    fixed_text part{part_buf, sizeof part_buf - 1};
    part.put(path_buf, path.len);
    part.put(".part", 5);
    part_buf[part.len] = '\0';

    char at_buf[24];
    fixed_text at{at_buf, sizeof at_buf};
    at.put_int(at_ms);

    // What is known so far; every version of the record is written from this alone.
    const std::uintptr_t pc = interrupted(context).pc;
    module_list& modules = fault_modules;
    modules.count = 0;
    frame_list& frames = fault_frames;
    frames.count = 0;
    frames.first = 0;
    int location_module = -1;
    std::uintptr_t location_address = pc;
    bool call = false;  // a call to where no code is (pc), made from location_address
    bool frames_read = false;
    const std::uintptr_t* called = nullptr;  // pc, where the frames begin at such a call

    auto location = [&](auto&& put) {
        if (!context) {
            put_text(put, unknown_fault_location);
            return;
        }
        if (call) {
            put_text(put, "a call to ");
            put_hex(put, pc);
            put_text(put, " from ");
        }
        put_location(put, modules, location_module, location_address);
    };
    make_dirs_signal_safe(*signal_dir);
    // The record, through its ".part" copy. The system call itself renames: the C library's
    // rename may be wrapped by something that is not safe here (an interposer that asks the
    // loader for the real one, taking its lock).
    auto write_record = [&]() {
        int fd = ::open(part_buf, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        fd_out out{fd};
        json_out json{out};
        out.text(*record_prefix);
        for (std::size_t i = 0; i < at.len; ++i) out.byte(at_buf[i]);
        out.text(*s.tail[0]);
        location(json);
        out.text(*s.tail[1]);
        if (frames_read)
            write_frames(frames, modules, called, json);
        else
            put_text(json, frames_not_read);
        out.text(*s.tail[2]);
        write_modules(modules, json);
        out.text(*s.tail[3]);
        out.flush();
        if (::close(fd) == 0 && ::syscall(SYS_renameat2, AT_FDCWD, part_buf, AT_FDCWD, path_buf, 0) == 0) return true;
        ::unlink(part_buf);
        return false;
    };

    // 1. The time, the signal and the address.
    const bool written = write_record();
    if (written) prune_signal_safe(signal_dir->c_str());

    // 2. Where the address lies: its module, or for a call to where no code is, the caller.
    if (context) {
        location_module = modules.of(pc);
        int caller_module = -1;
        if (const std::uintptr_t ret =
                caller_of_call_to_nowhere(info, context, location_module, modules, caller_module)) {
            call = true;
            location_address = ret;
            location_module = caller_module;
        }
        if (written) (void)write_record();
    }
    fd_out err{STDERR_FILENO};
    err.text("[mirv] panic: panicked at ");
    location([&err](char c) { err.byte(c); });
    err.text(*s.stderr_tail);
    err.flush();

    // 3. The frames, from the one that faulted (for a call to where no code is, from the caller:
    // the unwinder starts there, as if the call had not been made yet).
    {
        const registers_at_the_call at_the_call(context, call ? location_address : 0);
        take_frames(frames, modules, call ? location_address - into_the_call : pc);
    }
    // They begin at the call, with the address called before it, where the unwinder found it.
    if (call && frames.first < frames.count &&
        reinterpret_cast<std::uintptr_t>(frames.frames[frames.first]) == location_address - into_the_call) {
        frames.frames[frames.first] = reinterpret_cast<void*>(location_address);
        called = &pc;
    }
    frames_read = true;
    if (written) (void)write_record();
    write_frames(frames, modules, called, [&err](char c) { err.byte(c); });
    err.byte('\n');
    err.flush();
}

// The writer's handler: the first fault writes the record, any other waits for it; then the
// process ends by the signal's default action.
void on_fatal_signal(int number, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    fatal_signal* s = fatal_signal_of(number);
    if (!s) return;
    switch (claim_fatal()) {
        case fatal_claim::first:
            arm_record_deadline(number);
            write_signal_record(*s, info, context);
            break;
        case fatal_claim::other:
            // Returns only when the first one's record took longer than it may.
            wait_for_fatal_record();
            break;
        case fatal_claim::again:
            // A fault while this thread writes the record: it ends with what is written.
            break;
    }
    // Hand the signal back to the action it had before us (normally the default: the process
    // ends). A fault raised by the processor happens again when we return; a sent one is raised.
    ::sigaction(number, &s->previous, nullptr);
    if (info == nullptr || info->si_code <= 0) ::raise(number);
    errno = saved_errno;
}

// ---- the handler on top of another's -----------------------------------------------------------

// How far below its stack a thread's overflow may reach: a frame larger than the guard page
// steps over it, into the room below.
constexpr std::uintptr_t stack_overflow_reach = 1024 * 1024;

// Whether the fault is a stack overflow of one of the program's threads: raised by the
// processor on the calling thread, at an address (or with the stack pointer) on the guard
// below its stack. No other handler could have been called for it without an alternate stack.
bool program_stack_overflow(int number, const siginfo_t* info, const void* context) {
    if ((number != SIGSEGV && number != SIGBUS) || !info || info->si_code <= 0 || !context) return false;
    const thread_stack_span stack = program_thread_stack();
    if (!stack.low) return false;
    const auto on_guard = [&](std::uintptr_t at) { return at < stack.low && stack.low - at <= stack_overflow_reach; };
    return on_guard(reinterpret_cast<std::uintptr_t>(info->si_addr)) || on_guard(interrupted(context).sp);
}

using info_handler = void (*)(int, siginfo_t*, void*);

#if defined(__x86_64__)
// Calls handler(number, info, context) with the stack pointer at `stack` (16-byte aligned), and
// returns with this one's. The frame is described for the unwinder, so that a handler that
// hands the signal on to the writer's leaves the record the frames beyond it.
extern "C" void mirv_call_handler_on_stack(info_handler handler, int number, siginfo_t* info, void* context,
                                           std::uintptr_t stack);
asm(R"(
    .text
    .p2align 4
    .globl mirv_call_handler_on_stack
    .hidden mirv_call_handler_on_stack
    .type mirv_call_handler_on_stack, @function
mirv_call_handler_on_stack:
    .cfi_startproc
    endbr64
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    movq %r8, %rsp
    movq %rdi, %rax
    movl %esi, %edi
    movq %rdx, %rsi
    movq %rcx, %rdx
    callq *%rax
    movq %rbp, %rsp
    .cfi_def_cfa_register %rsp
    popq %rbp
    .cfi_def_cfa_offset 8
    retq
    .cfi_endproc
    .size mirv_call_handler_on_stack, .-mirv_call_handler_on_stack
)");
#endif

void call_handler_on_stack(info_handler handler, int number, siginfo_t* info, void* context, std::uintptr_t stack) {
#if defined(__x86_64__)
    mirv_call_handler_on_stack(handler, number, info, context, stack);
#else
    (void)stack;
    handler(number, info, context);
#endif
}

// Where the kernel would have run a handler without SA_ONSTACK: on the interrupted stack, below
// the red zone that the interrupted code may still use. 0 where this handler runs there
// already (the thread has no alternate stack, or was on it).
std::uintptr_t interrupted_stack_for_handler(const void* context) {
#if defined(__x86_64__)
    stack_t alt{};
    if (::sigaltstack(nullptr, &alt) != 0 || !(alt.ss_flags & SS_ONSTACK)) return 0;
    const std::uintptr_t sp = interrupted(context).sp;
    const auto alt_low = reinterpret_cast<std::uintptr_t>(alt.ss_sp);
    if (sp == 0 || (sp > alt_low && sp <= alt_low + alt.ss_size)) return 0;
    constexpr std::uintptr_t red_zone = 128;
    return (sp - red_zone) & ~std::uintptr_t{15};
#else
    // Elsewhere the handler runs on the alternate stack, as with SA_ONSTACK.
    (void)context;
    return 0;
#endif
}

// Calls the handler that another part put over the writer's as the kernel would have called
// it: with its own mask (and the signal blocked unless SA_NODEFER), with or without the
// signal's information, on its stack, and reset to the default action first with SA_RESETHAND.
// A default action is the writer's to take: the record, then the end.
void pass_on(fatal_signal& s, int number, siginfo_t* info, void* context) {
    const struct sigaction& to = s.above;
    const bool kernel_raised = info && info->si_code > 0;
    if (s.above_spent.load() || to.sa_handler == SIG_DFL || (to.sa_handler == SIG_IGN && kernel_raised)) {
        // A fault the processor raised cannot be ignored: the kernel ends the process.
        on_fatal_signal(number, info, context);
        return;
    }
    if (to.sa_handler == SIG_IGN) return;
    if (to.sa_flags & SA_RESETHAND) s.above_spent = true;

    sigset_t mask = static_cast<const ucontext_t*>(context)->uc_sigmask;
    for (int n = 1; n < _NSIG; ++n)
        if (sigismember(&to.sa_mask, n) == 1) sigaddset(&mask, n);
    if (!(to.sa_flags & SA_NODEFER)) sigaddset(&mask, number);
    sigset_t before;
    set_thread_mask(mask, &before);
    const std::uintptr_t stack = to.sa_flags & SA_ONSTACK ? 0 : interrupted_stack_for_handler(context);
    if (stack) {
        // A handler without SA_SIGINFO is called with the same three arguments by the kernel.
        const info_handler handler = to.sa_flags & SA_SIGINFO
                                         ? to.sa_sigaction
                                         : reinterpret_cast<info_handler>(reinterpret_cast<void (*)()>(to.sa_handler));
        call_handler_on_stack(handler, number, info, context, stack);
    } else if (to.sa_flags & SA_SIGINFO) {
        to.sa_sigaction(number, info, context);
    } else {
        to.sa_handler(number);
    }
    set_thread_mask(before, nullptr);
}

// The writer's handler on top of another's (reclaim_fatal_signals).
void on_fatal_signal_over(int number, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    fatal_signal* s = fatal_signal_of(number);
    if (!s) return;
    if (program_stack_overflow(number, info, context))
        on_fatal_signal(number, info, context);
    else
        pass_on(*s, number, info, context);
    errno = saved_errno;
}

bool is_writers(const struct sigaction& action) {
    return action.sa_sigaction == &on_fatal_signal || action.sa_sigaction == &on_fatal_signal_over;
}

// Puts the handler on top of `current`, someone else's handler for the signal.
void install_over(fatal_signal& s, const struct sigaction& current) {
    s.above = current;
    s.above_spent = false;
    struct sigaction action {};
    action.sa_sigaction = &on_fatal_signal_over;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (::sigaction(s.number, &action, nullptr) == 0) s.how = fatal_signal::held::over;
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
    {
        std::error_code ec;
        const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).native();
        if (!ec && self.size() < sizeof program_path) std::memcpy(program_path, self.c_str(), self.size() + 1);
    }
    for (auto& s : fatal_signals) {
        const std::string message = std::string("fatal signal ") + s.name + " (" + std::to_string(s.number) + ")";
        // The record as every writer writes it, with marks where the handler writes the time,
        // the location, the frames and the modules (the marks need no escaping, so each is
        // found as it stands; the texts around them are escaped as the record escapes them).
        const char* marks[] = {"@location@", "@stack@", "@context@"};
        const std::string description = fault_description(marks[0], &message);
        const std::string record = write_crash_record(identity::version, os_version_text(), device_name(), 0, "panic",
                                                      description, marks[1], marks[2]);
        const std::string at_field = ",\"at\":";
        std::size_t from = record.find(at_field + "0,") + at_field.size();
        if (!record_prefix) record_prefix = new std::string(record.substr(0, from));
        ++from;  // the 0 of the time
        for (int i = 0; i < 3; ++i) {
            const std::size_t mark = record.find(marks[i], from);
            s.tail[i] = new std::string(record.substr(from, mark - from));
            from = mark + std::strlen(marks[i]);
        }
        s.tail[3] = new std::string(record.substr(from));
        s.stderr_tail = new std::string(":\n" + message + "\n");
    }

    // The first backtrace loads the unwinder, which a signal handler may not do; the first
    // lookup of a module may set up what the loader keeps for it.
    void* warm[1];
    (void)::backtrace(warm, 1);
    struct dl_find_object self {};
    (void)::_dl_find_object(reinterpret_cast<void*>(&install_fatal_signal_writer), &self);

    // An alternate stack, so that a stack overflow on this thread can still be recorded; it
    // stays for the life of the thread.
    (void)new alt_signal_stack();

    // The record counter is the other writers' too: made before any handler may count with it.
    (void)crash_record_counter();

    for (auto& s : fatal_signals) {
        struct sigaction current {};
        if (::sigaction(s.number, nullptr, &current) != 0) continue;
        s.previous = {};
        s.previous.sa_handler = SIG_DFL;
        sigemptyset(&s.previous.sa_mask);
        // An ignored signal stays ignored; a handler that is already there (someone else's) keeps
        // everything but the program's stack overflows, which it could not have been called for.
        if (current.sa_handler == SIG_IGN) continue;
        if (current.sa_handler != SIG_DFL) {
            install_over(s, current);
            continue;
        }
        struct sigaction action {};
        action.sa_sigaction = &on_fatal_signal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        if (::sigaction(s.number, &action, nullptr) == 0) s.how = fatal_signal::held::writer;
    }
}

void reclaim_fatal_signals() {
    for (auto& s : fatal_signals) {
        if (s.how == fatal_signal::held::none) continue;
        struct sigaction current {};
        if (::sigaction(s.number, nullptr, &current) != 0) continue;
        // Still the writer's; or put back to the default or ignored by someone (not a handler to
        // pass on to: it stays as they left it).
        if (is_writers(current) || current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) continue;
        install_over(s, current);
    }
}

fatal_claim claim_fatal() {
    const long me = this_thread_id();
    long owner = 0;
    if (fatal_owner.compare_exchange_strong(owner, me)) return fatal_claim::first;
    return owner == me ? fatal_claim::again : fatal_claim::other;
}

bool mark_fatal_in_progress() { return claim_fatal() != fatal_claim::first; }

void wait_for_fatal_record() {
    // The thread that writes ends the process once its record is whole; until then, or until
    // the record's time is up, this one does nothing more. A signal handled meanwhile may cut
    // the sleep short: it sleeps on to the same instant.
    struct timespec until;
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += fatal_record_patience.count();
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {}
}

}  // namespace mirv
