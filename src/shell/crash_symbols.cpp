#include "shell/crash_symbols.hpp"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "config/identity.hpp"
#include "runtime/file_io.hpp"
#include "runtime/json.hpp"
#include "runtime/text.hpp"
#include "shell/crash_record.hpp"
#include "shell/crash_signal.hpp"

namespace mirv {

namespace fs = std::filesystem;

namespace {

// A file mapped for reading, unmapped with the object.
class mapped_file {
public:
    static std::unique_ptr<mapped_file> open(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        struct stat st {};
        void* data = MAP_FAILED;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
            data = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (data == MAP_FAILED) return nullptr;
        return std::unique_ptr<mapped_file>(new mapped_file(data, static_cast<std::size_t>(st.st_size)));
    }
    ~mapped_file() { ::munmap(data_, size_); }
    mapped_file(const mapped_file&) = delete;
    mapped_file& operator=(const mapped_file&) = delete;

    const unsigned char* data() const { return static_cast<const unsigned char*>(data_); }
    std::size_t size() const { return size_; }
    // `n` bytes at `at` lie in the file.
    bool holds(std::uint64_t at, std::uint64_t n) const { return at <= size_ && n <= size_ - at; }

private:
    mapped_file(void* d, std::size_t n) : data_(d), size_(n) {}
    void* data_;
    std::size_t size_;
};

std::string hex_text(const unsigned char* p, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += "0123456789abcdef"[p[i] >> 4];
        out += "0123456789abcdef"[p[i] & 0xf];
    }
    return out;
}

// The functions of one 64-bit ELF file, by their addresses as linked.
class elf_functions {
public:
    // The file's GNU build id in hexadecimal ("" when it has none or is not such a file).
    static std::string build_id(const mapped_file& f) {
        const Elf64_Ehdr* eh = header(f);
        if (!eh) return "";
        for (const Elf64_Shdr& sh : sections(f, *eh)) {
            if (sh.sh_type != SHT_NOTE || !f.holds(sh.sh_offset, sh.sh_size)) continue;
            std::uint64_t at = sh.sh_offset;
            const std::uint64_t end = sh.sh_offset + sh.sh_size;
            while (at + sizeof(Elf64_Nhdr) <= end) {
                Elf64_Nhdr note;
                std::memcpy(&note, f.data() + at, sizeof note);
                const std::uint64_t name = at + sizeof note;
                const std::uint64_t desc = name + ((note.n_namesz + 3ull) & ~3ull);
                const std::uint64_t next = desc + ((note.n_descsz + 3ull) & ~3ull);
                if (next > end) break;
                if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(f.data() + name, "GNU", 4) == 0)
                    return hex_text(f.data() + desc, note.n_descsz);
                at = next;
            }
        }
        return "";
    }

    // The functions of the file's symbol table (the full one when it has it, else the dynamic
    // one); false when it has none.
    bool read(const mapped_file& f, bool full_table_only) {
        const Elf64_Ehdr* eh = header(f);
        if (!eh) return false;
        const auto all = sections(f, *eh);
        for (unsigned type : {SHT_SYMTAB, SHT_DYNSYM}) {
            if (type == SHT_DYNSYM && full_table_only) break;
            for (const Elf64_Shdr& sh : all) {
                if (sh.sh_type != type || sh.sh_entsize != sizeof(Elf64_Sym) || sh.sh_link >= all.size()) continue;
                const Elf64_Shdr& names = all[sh.sh_link];
                if (!f.holds(sh.sh_offset, sh.sh_size) || !f.holds(names.sh_offset, names.sh_size)) continue;
                for (std::uint64_t at = sh.sh_offset; at + sizeof(Elf64_Sym) <= sh.sh_offset + sh.sh_size;
                     at += sizeof(Elf64_Sym)) {
                    Elf64_Sym sym;
                    std::memcpy(&sym, f.data() + at, sizeof sym);
                    const unsigned kind = ELF64_ST_TYPE(sym.st_info);
                    if ((kind != STT_FUNC && kind != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF || sym.st_size == 0 ||
                        sym.st_name >= names.sh_size)
                        continue;
                    const char* name = reinterpret_cast<const char*>(f.data() + names.sh_offset + sym.st_name);
                    const std::size_t room = names.sh_size - sym.st_name;
                    const std::size_t len = ::strnlen(name, room);
                    if (len == 0 || len == room) continue;
                    functions_.push_back({sym.st_value, sym.st_size, std::string(name, len)});
                }
            }
            if (!functions_.empty()) break;
        }
        std::sort(functions_.begin(), functions_.end(),
                  [](const function& a, const function& b) { return a.start < b.start; });
        return !functions_.empty();
    }

    // The function that holds the address, and how far into it the address lies.
    std::optional<std::pair<std::string, std::uint64_t>> at(std::uint64_t address) const {
        auto it = std::upper_bound(functions_.begin(), functions_.end(), address,
                                   [](std::uint64_t a, const function& f) { return a < f.start; });
        while (it != functions_.begin()) {
            --it;
            if (address - it->start < it->size) return std::make_pair(it->name, address - it->start);
            // An alias of the same start may be the sized one; anything further down is not.
            if (it->start + (1ull << 24) < address) break;
        }
        return std::nullopt;
    }

private:
    struct function {
        std::uint64_t start, size;
        std::string name;
    };
    std::vector<function> functions_;

    static const Elf64_Ehdr* header(const mapped_file& f) {
        if (!f.holds(0, sizeof(Elf64_Ehdr))) return nullptr;
        const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(f.data());
        if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
            eh->e_shentsize != sizeof(Elf64_Shdr) ||
            !f.holds(eh->e_shoff, std::uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr)))
            return nullptr;
        return eh;
    }
    static std::vector<Elf64_Shdr> sections(const mapped_file& f, const Elf64_Ehdr& eh) {
        std::vector<Elf64_Shdr> out(eh.e_shnum);
        if (eh.e_shnum) std::memcpy(out.data(), f.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
        return out;
    }
};

// The functions of a module as a record names it: from its file when that still has the build
// id named (any file when the record names none), from its separate debug file where that has
// the full symbol table. Null when neither can be read.
std::unique_ptr<elf_functions> functions_of(const std::string& path, const std::string& build_id) {
    auto file = mapped_file::open(path);
    if (!file) return nullptr;
    const std::string id = elf_functions::build_id(*file);
    if (build_id != "-" && id != build_id) return nullptr;
    auto functions = std::make_unique<elf_functions>();
    if (build_id.size() > 2) {
        const std::string debug =
            "/usr/lib/debug/.build-id/" + build_id.substr(0, 2) + "/" + build_id.substr(2) + ".debug";
        if (auto separate = mapped_file::open(debug); separate && functions->read(*separate, true)) return functions;
    }
    return functions->read(*file, false) ? std::move(functions) : nullptr;
}

std::string demangled(const std::string& name) {
    int status = -1;
    char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && text ? std::string(text) : name;
    std::free(text);
    return out;
}

bool read_hex(std::string_view text, std::uint64_t& out) {
    if (text.substr(0, 2) != "0x" || text.size() == 2) return false;
    auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), out, 16);
    return ec == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) return out;
        text.remove_prefix(nl + 1);
    }
}

// The modules of one record, and what they name.
class record_modules {
public:
    explicit record_modules(const std::vector<std::string_view>& lines) {
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const std::string_view line = lines[i];
            const std::size_t a = line.find(' ');
            const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
            if (b == std::string_view::npos) continue;
            std::string path(line.substr(b + 1));
            std::string name = path.substr(path.rfind('/') + 1);
            modules_.emplace(std::move(name), entry{std::string(line.substr(a + 1, b - a - 1)), std::move(path)});
        }
    }

    // The function of `module` that holds `offset` (its address as linked), demangled, with
    // the distance into it.
    std::optional<std::pair<std::string, std::uint64_t>> name(const std::string& module, std::uint64_t offset) {
        auto it = modules_.find(module);
        if (it == modules_.end()) return std::nullopt;
        entry& m = it->second;
        if (!m.read) {
            m.read = true;
            m.functions = functions_of(m.path, m.build_id);
        }
        if (!m.functions) return std::nullopt;
        auto found = m.functions->at(offset);
        if (!found) return std::nullopt;
        return std::make_pair(demangled(found->first), found->second);
    }

private:
    struct entry {
        std::string build_id;
        std::string path;
        bool read = false;
        std::unique_ptr<elf_functions> functions;
    };
    std::multimap<std::string, entry> modules_;
};

std::string hex(std::uint64_t v) {
    char buf[20];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
    return "0x" + std::string(buf, end);
}

// "module(+0xoffset) [0xaddress]" named; `exact` for the frame that faulted (the others are
// return addresses: the call lies just before them, which matters where it ends a function).
std::string named_frame(std::string_view line, bool exact, record_modules& modules, std::string* function) {
    const std::size_t open = line.find("(+0x");
    const std::size_t close = line.find(") [0x");
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::string(line);
    std::uint64_t offset = 0;
    if (!read_hex(line.substr(open + 2, close - open - 2), offset) || (!exact && offset == 0)) return std::string(line);
    const std::string module(line.substr(0, open));
    auto found = modules.name(module, exact ? offset : offset - 1);
    if (!found) return std::string(line);
    if (function) *function = found->first;
    const std::uint64_t into = exact ? found->second : found->second + 1;
    return module + "(" + found->first + "+" + hex(into) + std::string(line.substr(close));
}

}  // namespace

std::string name_fault_record(std::string_view record) {
    json r = json::parse(record, nullptr, false);
    if (!r.is_object()) return std::string(record);
    auto text = [&r](const char* key) -> std::string {
        auto it = r.find(key);
        return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string context = text("context");
    const std::string header = unnamed_modules_header;
    if (text("kind") != "panic" || context.compare(0, header.size(), header) != 0 ||
        (context.size() > header.size() && context[header.size()] != '\n') || !r.contains("at") ||
        !r["at"].is_number_integer())
        return std::string(record);

    const std::vector<std::string_view> module_lines = lines_of(context);
    record_modules modules(module_lines);

    // The frames, the first of them where it faulted.
    std::string stack;
    std::string first_function;
    const std::string old_stack = text("stack");
    const std::vector<std::string_view> frames = lines_of(old_stack);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (i) stack += '\n';
        stack += named_frame(frames[i], i == 0, modules, i == 0 ? &first_function : nullptr);
    }

    // "panicked at module+0xoffset:\n…": the function there, with where it lies. For a call to
    // where no code is, "panicked at a call to 0x0 from module+0xoffset:\n…": the function the
    // call was made from (the offset is its return address: the call lies just before it).
    std::string message = text("message");
    const std::string lead = "panicked at ";
    const std::size_t end = message.find(":\n");
    if (message.compare(0, lead.size(), lead) == 0 && end != std::string::npos) {
        std::string location = message.substr(lead.size(), end - lead.size());
        std::string call;
        const std::string call_lead = "a call to ", call_from = " from ";
        if (const std::size_t from = location.find(call_from);
            location.compare(0, call_lead.size(), call_lead) == 0 && from != std::string::npos) {
            call = location.substr(0, from + call_from.size());
            location.erase(0, call.size());
        }
        const std::size_t plus = location.rfind("+0x");
        std::uint64_t offset = 0;
        if (plus != std::string::npos && read_hex(location.substr(plus + 1), offset) && (call.empty() || offset > 0)) {
            if (auto found = modules.name(location.substr(0, plus), call.empty() ? offset : offset - 1))
                message = lead + call + found->first + " (" + location + ")" + message.substr(end);
        }
    }

    std::string named_context = named_modules_header;
    named_context += context.substr(header.size());
    return write_crash_record(text("version"), text("osVersion"), text("device"), r["at"].get<std::int64_t>(), "panic",
                              message, stack, named_context);
}

namespace {

// ---- records cut short --------------------------------------------------------------------------

// The closing quotation mark of the JSON string that opens at `at`, or npos where it is cut short.
std::size_t string_end(std::string_view t, std::size_t at) {
    for (std::size_t i = at + 1; i < t.size(); ++i) {
        if (t[i] == '\\')
            ++i;
        else if (t[i] == '"')
            return i;
    }
    return std::string_view::npos;
}

// The text of a JSON string cut short (`raw` from its opening quotation mark on): as much of it
// as reads whole (an escape or a character cut in two is left out).
std::string cut_string_text(std::string_view raw) {
    for (std::size_t keep = raw.size(); keep > 0 && raw.size() - keep <= 12; --keep) {
        json value = json::parse(std::string(raw.substr(0, keep)) + "\"", nullptr, false);
        if (value.is_string()) return value.get<std::string>();
    }
    return "";
}

// A record's text as far as it goes: the fields that are whole, and the text value it is cut
// short in, if it is cut in one.
struct cut_record {
    json whole = json::object();
    std::string cut_key, cut_text;  // cut_key empty: cut elsewhere (or nowhere)
    bool complete = false;          // the text is one whole object
};

cut_record read_cut_record(std::string_view t) {
    cut_record r;
    std::size_t i = 0;
    if (t.empty() || t[0] != '{') return r;
    ++i;
    for (;;) {
        if (i >= t.size() || t[i] != '"') return r;
        const std::size_t key_end = string_end(t, i);
        if (key_end == std::string_view::npos) return r;
        const json key = json::parse(t.substr(i, key_end - i + 1), nullptr, false);
        if (!key.is_string()) return r;
        i = key_end + 1;
        if (i >= t.size() || t[i] != ':') return r;
        if (++i >= t.size()) return r;
        std::size_t value_end = i;
        if (t[i] == '"') {
            const std::size_t e = string_end(t, i);
            if (e == std::string_view::npos) {
                r.cut_key = key.get<std::string>();
                r.cut_text = cut_string_text(t.substr(i));
                return r;
            }
            value_end = e + 1;
        } else {
            while (value_end < t.size() && t[value_end] != ',' && t[value_end] != '}') ++value_end;
            if (value_end == t.size()) return r;  // a number cut short: nothing of it is sure
        }
        const json value = json::parse(t.substr(i, value_end - i), nullptr, false);
        if (value.is_discarded()) return r;
        r.whole[key.get<std::string>()] = value;
        i = value_end;
        if (i < t.size() && t[i] == '}') {
            r.complete = i + 1 == t.size();
            return r;
        }
        if (i >= t.size() || t[i] != ',') return r;
        ++i;
    }
}

// The instant of a record's name (local time, to the second), in epoch milliseconds; 0 when the
// name does not tell.
std::int64_t instant_of_name(std::string_view name) {
    if (!is_crash_file_name(name)) return 0;
    auto number = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (name[i] - '0');
        return v;
    };
    std::tm tm{};
    tm.tm_year = number(6, 4) - 1900;
    tm.tm_mon = number(10, 2) - 1;
    tm.tm_mday = number(12, 2);
    tm.tm_hour = number(15, 2);
    tm.tm_min = number(17, 2);
    tm.tm_sec = number(19, 2);
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    return t == static_cast<std::time_t>(-1) ? 0 : static_cast<std::int64_t>(t) * 1000;
}

}  // namespace

std::string record_of_cut_part(std::string_view part, const std::string* standing, std::string_view name) {
    const cut_record cut = read_cut_record(part);
    if (cut.complete && json::parse(part, nullptr, false).is_object()) return std::string(part);
    json read = standing ? json::parse(*standing, nullptr, false) : json();
    const json earlier = read.is_object() ? std::move(read) : json::object();

    // What is whole in the .part; else what the earlier version says; else, for the value the
    // .part is cut short in, as much of it as there is.
    auto text = [&](const char* key, std::string fallback) {
        for (const json* from : {&cut.whole, &earlier})
            if (auto it = from->find(key); it != from->end() && it->is_string()) return it->get<std::string>();
        if (cut.cut_key != key) return fallback;
        std::string partial = cut.cut_text;
        // A module's line cut in two would name another file: only whole lines of the context.
        if (cut.cut_key == "context") partial.erase(std::min(partial.size(), partial.rfind('\n')));
        return partial;
    };
    std::int64_t at = instant_of_name(name);
    for (const json* from : {&earlier, &cut.whole})
        if (auto it = from->find("at"); it != from->end() && it->is_number_integer()) at = it->get<std::int64_t>();
    std::string message = text("message", fault_description(unknown_fault_location, nullptr));
    message += '\n';
    message += record_cut_short;
    return write_crash_record(text("version", identity::version), text("osVersion", os_version_text()),
                              text("device", device_name()), at, text("kind", "panic"), message,
                              text("stack", unknown_fault_location), text("context", ""));
}

void tidy_crash_dir(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    std::vector<std::string> records, parts;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        constexpr std::string_view part = ".part";
        if (is_crash_file_name(name))
            records.push_back(name);
        else if (name.size() > part.size() && name.compare(name.size() - part.size(), part.size(), part) == 0 &&
                 is_crash_file_name(name.substr(0, name.size() - part.size())))
            parts.push_back(name);
    }
    constexpr std::uintmax_t largest = 1024 * 1024;
    auto small_file = [&](const fs::path& p) {
        std::error_code file_ec;
        return fs::is_regular_file(p, file_ec) && fs::file_size(p, file_ec) <= largest && !file_ec;
    };
    // What a writer left cut short becomes its record, told so.
    for (const std::string& part_name : parts) {
        const std::string name = part_name.substr(0, part_name.size() - 5);
        const fs::path part = dir / part_name, record = dir / name;
        if (!small_file(part)) continue;
        std::error_code exists_ec;
        const bool standing = fs::exists(record, exists_ec);
        if (standing && !small_file(record)) continue;  // something else stands under its name
        auto part_text = read_file(part);
        if (!part_text) continue;
        std::string earlier;
        if (standing) {
            auto read = read_file(record);
            if (read) earlier = std::move(*read);
        }
        if (!write_file_replacing(record, record_of_cut_part(*part_text, standing ? &earlier : nullptr, name)))
            continue;
        ::unlink(part.c_str());
        if (!standing) records.push_back(name);
    }
    for (const std::string& name : records) {
        if (!small_file(dir / name)) continue;
        auto text = read_file(dir / name);
        if (!text || text->find(unnamed_modules_header) == std::string::npos) continue;
        std::string named = name_fault_record(*text);
        if (named != *text) (void)write_file_replacing(dir / name, named);
    }
}

}  // namespace mirv
