#include "runtime/store/logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <algorithm>
#include <sstream>
#include <vector>

#include "runtime/store/refusals.hpp"
#include "runtime/file_io.hpp"
#include "runtime/json.hpp"
#include "runtime/store/files.hpp"
#include "runtime/store/vfs.hpp"

namespace mirv {

namespace fs = std::filesystem;

namespace {

constexpr const char* note_heading = "mirv store logs 1";
// A note is a few lines; anything larger is not one of ours.
constexpr std::int64_t note_limit = 4096;

struct logs_note {
    bool writing = false;
    file_state file;
    std::optional<file_state> wal;
    std::optional<file_state> journal;
    // What the file held, by its bytes (its first pages), and the header of its log, as the
    // program's last connection on it left them (only with nothing of the program writing).
    std::vector<std::uint64_t> pages;
    std::optional<std::uint64_t> wal_head;
    // The store the logs belong to (the identity its header names; 0: none, or not known).
    std::uint32_t store = 0;
};

fs::path note_path(const fs::path& real) { return real.parent_path() / store_logs_note_name(real.filename().string()); }

std::string state_text(const file_state& s) {
    std::string out = std::to_string(static_cast<unsigned long long>(s.id.dev)) + " " +
                      std::to_string(static_cast<unsigned long long>(s.id.ino)) + " " + (s.id.born_known ? "1" : "0") +
                      " " + std::to_string(s.id.born_sec) + " " + std::to_string(s.id.born_nsec);
    if (!s.contents_known) return out + " - - -";
    return out + " " + std::to_string(s.size) + " " + std::to_string(s.mtime_sec) + " " + std::to_string(s.mtime_nsec);
}

std::optional<file_state> parse_state(std::istringstream& in) {
    unsigned long long dev = 0, ino = 0;
    int born = 0;
    file_state s;
    if (!(in >> dev >> ino >> born >> s.id.born_sec >> s.id.born_nsec) || (born != 0 && born != 1)) return std::nullopt;
    s.id.known = true;
    s.id.dev = static_cast<dev_t>(dev);
    s.id.ino = static_cast<ino_t>(ino);
    s.id.born_known = born == 1;
    std::string size;
    if (!(in >> size)) return std::nullopt;
    if (size == "-") {
        std::string a, b;
        if (!(in >> a >> b) || a != "-" || b != "-") return std::nullopt;
    } else {
        s.contents_known = true;
        std::istringstream number(size);
        if (!(number >> s.size) || !(in >> s.mtime_sec >> s.mtime_nsec)) return std::nullopt;
    }
    std::string rest;
    if (in >> rest) return std::nullopt;
    return s;
}

// A line of what the file and its log hold: "contents DIGEST..." (its first pages, page 1 first)
// or "walhead DIGEST".
bool parse_bytes_line(const std::string& label, std::istringstream& words, logs_note& note) {
    std::string digest;
    std::vector<std::uint64_t> digests;
    while (words >> digest) {
        auto d = store_digest_of_text(digest);
        if (!d) return false;
        digests.push_back(*d);
    }
    if (label == "contents") {
        if (digests.empty() || digests.size() > store_noted_pages) return false;
        note.pages = std::move(digests);
        return true;
    }
    if (digests.size() != 1) return false;
    note.wal_head = digests.front();
    return true;
}

// The note at `real`'s name: nothing when there is none; `unreadable` when what is there is
// not a note of ours in a form this program writes, or not this user's private file (another
// user's, or one that others may write: nothing it names is acted on).
std::optional<logs_note> read_note(const fs::path& real, bool* unreadable) {
    *unreadable = false;
    const fs::path p = note_path(real);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    auto read = read_small_file(AT_FDCWD, p.string(), static_cast<std::size_t>(note_limit));
    if (!read) {
        *unreadable = true;
        return std::nullopt;
    }
    if (read->st.st_uid != ::geteuid() || (read->st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        std::fprintf(
            stderr, "[database] not acting on %s: it is not a private file of this user (owner uid %u, mode %o)\n",
            p.c_str(), static_cast<unsigned>(read->st.st_uid), static_cast<unsigned>(read->st.st_mode & 07777));
        *unreadable = true;
        return std::nullopt;
    }
    std::istringstream lines(read->text);
    std::string line;
    logs_note note;
    bool file_seen = false;
    if (!std::getline(lines, line) || line != note_heading) {
        *unreadable = true;
        return std::nullopt;
    }
    if (!std::getline(lines, line) || (line != "writing 0" && line != "writing 1")) {
        *unreadable = true;
        return std::nullopt;
    }
    note.writing = line == "writing 1";
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string label;
        words >> label;
        if (label == "store") {
            unsigned long long id = 0;
            std::string rest;
            if (!(words >> id) || id > 0xffffffffull || (words >> rest)) {
                *unreadable = true;
                return std::nullopt;
            }
            note.store = static_cast<std::uint32_t>(id);
            continue;
        }
        if (label == "contents" || label == "walhead") {
            if (!parse_bytes_line(label, words, note)) {
                *unreadable = true;
                return std::nullopt;
            }
            continue;
        }
        auto state = parse_state(words);
        if (!state || (label != "file" && label != "wal" && label != "journal")) {
            *unreadable = true;
            return std::nullopt;
        }
        if (label == "file") {
            note.file = *state;
            file_seen = true;
        } else if (label == "wal") {
            note.wal = state;
        } else {
            note.journal = state;
        }
    }
    if (!file_seen) {
        *unreadable = true;
        return std::nullopt;
    }
    return note;
}

// The log at `p` when it has something in it (or, with `even_empty`, when it is there).
std::optional<file_state> log_at(const fs::path& p, bool even_empty) {
    file_state s = file_state::of(p);
    if (!s.id.known || (s.size == 0 && !even_empty)) return std::nullopt;
    return s;
}

}  // namespace

std::string store_logs_note_name(const std::string& store_name) { return "." + store_name + ".logs"; }

void note_store_logs(const fs::path& real, const file_state& file, bool writing, std::uint32_t store) {
    const auto wal = log_at(real.string() + "-wal", writing);
    const auto journal = log_at(real.string() + "-journal", false);
    if (!wal && !journal && !writing) {
        forget_store_logs(real);
        return;
    }
    std::string text =
        std::string(note_heading) + "\nwriting " + (writing ? "1" : "0") + "\nfile " + state_text(file) + "\n";
    if (store != 0) text += "store " + std::to_string(store) + "\n";
    if (wal) text += "wal " + state_text(*wal) + "\n";
    if (journal) text += "journal " + state_text(*journal) + "\n";
    // With nothing of the program writing: what the file and its log hold, by their bytes, for the
    // judgement of a later start (a log whose file now holds another database is that file's no
    // more). Not while the program writes: its logs change as it runs.
    if (!writing && file.id.known) {
        const store_logs_evidence now = store_logs_evidence_at(real);
        if (!now.first_pages.empty() && file.id.same_inode(file_identity::of(real))) {
            text += "contents";
            for (std::uint64_t d : now.first_pages) text += " " + store_digest_text(d);
            text += "\n";
            if (wal && now.wal_head) text += "walhead " + store_digest_text(*now.wal_head) + "\n";
        }
    }
    if (auto written = write_file_replacing(note_path(real), text); !written)
        std::fprintf(stderr, "[database] unable to note which file the logs beside %s belong to: %s\n", real.c_str(),
                     written.error_text().c_str());
}

void forget_store_logs(const fs::path& real) {
    const fs::path p = note_path(real);
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(p.c_str());
}

store_logs_reading read_store_logs(const fs::path& real) {
    store_logs_reading out;
    bool unreadable = false;
    const auto note = read_note(real, &unreadable);
    if (!note) {
        out.stale = unreadable;
        return out;
    }
    // The logs the note names that are still there with something in them.
    auto look = [&](const std::optional<file_state>& noted, const char* suffix, bool* flag) {
        if (!noted) return;
        const auto now = log_at(real.string() + suffix, false);
        // Another log in its place is not the note's to judge.
        if (!now || noted->id.provably_other(now->id)) return;
        *flag = true;
    };
    look(note->wal, "-wal", &out.wal);
    look(note->journal, "-journal", &out.journal);
    if (!out.wal && !out.journal) {
        out.stale = true;
        out.wal = out.journal = false;
        return out;
    }
    const file_state now = file_state::of(real);
    // The store the file's header on the disk names now.
    const std::uint32_t store_now = note->store != 0 ? store_contents_at(real).identity : 0;
    if (!now.id.known) {
        out.why = "the file they belong to is no longer there";
    } else if (note->file.id.provably_other(now.id)) {
        out.why = "another file stands in the place of the one they belong to";
    } else if (store_now != 0 && store_now != note->store) {
        out.why = "another store was written over the file they belong to";
    } else if (!note->writing && !note->pages.empty() && out.wal) {
        // Nothing of the program wrote the file since. Judged by the bytes, never by the times: the
        // log is another database's only when one of the file's first pages holds bytes that are
        // neither what the program left nor in the log (another program's checkpoint, finished or
        // cut short, copies pages of the log into the file), while the log is still the one left
        // (its header unchanged: a log another program restarted is that program's, on this file).
        const store_logs_evidence evidence = store_logs_evidence_at(real, note->pages);
        const bool same_log = note->wal_head && evidence.wal_head && *note->wal_head == *evidence.wal_head;
        out.unsettled = evidence.unsettled;
        if (evidence.file.known && same_log && evidence.unexplained)
            out.why = "the file they belong to was written over";
    }
    // Another program has them open now: they are its to use, never moved away under it; nor is
    // the file read through them meanwhile.
    if (!out.why.empty() && store_lock_of_others(real) != store_lock_answer::free) out.held = true;
    out.owner = out.why.empty() ? store_logs_owner::this_file : store_logs_owner::other_file;
    if (out.owner == store_logs_owner::this_file) out.wal = out.journal = false;
    return out;
}

std::unique_lock<std::mutex> hold_store_logs() {
    static std::mutex m;
    return std::unique_lock<std::mutex>(m);
}

result<std::vector<set_aside_log>> settle_store_logs(const fs::path& real, const fs::path& shown,
                                                     result<std::string> (*aside_name)(const fs::path&)) {
    const store_logs_reading reading = read_store_logs(real);
    if (reading.unsettled)
        return store_fail(rewriting_refusal, " (another program is writing the file): " + shown.string());
    if (reading.owner == store_logs_owner::unknown) {
        if (reading.stale) forget_store_logs(real);
        return std::vector<set_aside_log>{};
    }
    if (reading.owner == store_logs_owner::this_file) return std::vector<set_aside_log>{};
    if (reading.held)
        return store_fail(busy_refusal, " (the log files beside it belong to another file (" + reading.why +
                                            "), and another program has them open): " + shown.string());
    std::vector<const char*> parts;
    if (reading.wal) parts.insert(parts.end(), {"-wal", "-shm"});
    if (reading.journal) parts.push_back("-journal");
    auto name = aside_name(real);
    result<void> synced;
    auto moved = name ? move_store_files(real, real.parent_path() / *name, parts, &synced) : result<void>(name.err());
    if (!moved)
        return fail("unable to open database file: the log files at " + shown.string() + " belong to another file (" +
                    reading.why + ") and could not be moved aside: " + moved.error_text());
    const fs::path aside = shown.parent_path() / *name;
    // Not known to be on the disk: after a crash the logs may stand at the store's name again,
    // and the note that names them stays to tell.
    if (!synced)
        return fail("unable to open database file: the log files at " + shown.string() + " belong to another file (" +
                    reading.why + "); they were moved to " + aside.string() +
                    ", but the folder could not be synced: " + synced.error_text());
    forget_store_logs(real);
    std::fprintf(stderr, "[database] moved the log files beside %s to %s: they belong to another file (%s)\n",
                 shown.c_str(), aside.c_str(), reading.why.c_str());
    return list_set_aside_logs(real, aside, reading.wal, reading.journal);
}

// ---- logs set aside, until the person has seen where they went ----

namespace {

constexpr std::int64_t aside_list_limit = 256 * 1024;

fs::path aside_list_path(const fs::path& real) {
    return real.parent_path() / set_aside_list_name(real.filename().string());
}

// The list beside the store at `real` (nothing when there is none, or it is not this user's
// private file or not one of ours).
std::vector<set_aside_log> read_aside_list(const fs::path& real) {
    std::vector<set_aside_log> out;
    const fs::path p = aside_list_path(real);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return out;
    auto read = read_small_file(AT_FDCWD, p.string(), static_cast<std::size_t>(aside_list_limit));
    if (!read || read->st.st_uid != ::geteuid() || (read->st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        std::fprintf(stderr, "[database] not reading %s: it is not a private file of this user\n", p.c_str());
        return out;
    }
    const json list = json::parse(read->text, nullptr, false);
    if (!list.is_object() || !list.contains("logs") || !list["logs"].is_array()) return out;
    for (const json& e : list["logs"]) {
        if (!e.is_object() || !e.contains("path") || !e["path"].is_string()) continue;
        set_aside_log log;
        log.path = e["path"].get<std::string>();
        log.journal = e.value("kind", "") == "journal";
        if (e.contains("changes") && e["changes"].is_number_unsigned())
            log.changes =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(e["changes"].get<std::uint64_t>(), 0xffffffffu));
        if (e.contains("at") && e["at"].is_number_integer()) log.at_ms = e["at"].get<std::int64_t>();
        out.push_back(std::move(log));
    }
    return out;
}

void write_aside_list(const fs::path& real, const std::vector<set_aside_log>& logs) {
    const fs::path p = aside_list_path(real);
    if (logs.empty()) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(p.c_str());
        return;
    }
    json list = json::object();
    list["logs"] = json::array();
    for (const set_aside_log& log : logs)
        list["logs"].push_back(json{{"path", log.path.string()},
                                    {"kind", log.journal ? "journal" : "wal"},
                                    {"changes", log.changes},
                                    {"at", log.at_ms}});
    if (auto written = write_file_replacing(p, dump_pretty(list) + "\n"); !written)
        std::fprintf(stderr, "[database] unable to list the logs set aside beside %s: %s\n", real.c_str(),
                     written.error_text().c_str());
}

// Entries whose log is still where it went.
std::vector<set_aside_log> still_there(std::vector<set_aside_log> logs) {
    std::erase_if(logs, [](const set_aside_log& log) {
        struct stat st {};
        return ::lstat(log.path.c_str(), &st) != 0;
    });
    return logs;
}

std::mutex& aside_list_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::string set_aside_list_name(const std::string& store_name) { return "." + store_name + ".aside"; }

std::vector<set_aside_log> list_set_aside_logs(const fs::path& real, const fs::path& aside, bool wal, bool journal) {
    std::vector<set_aside_log> added;
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (wal) {
        set_aside_log log;
        log.path = aside.string() + "-wal";
        log.changes = store_log_changes(log.path, false);
        log.at_ms = now;
        added.push_back(log);
    }
    if (journal) {
        set_aside_log log;
        log.path = aside.string() + "-journal";
        log.journal = true;
        log.changes = store_log_changes(log.path, true);
        log.at_ms = now;
        added.push_back(log);
    }
    std::lock_guard<std::mutex> lock(aside_list_mutex());
    std::vector<set_aside_log> all = still_there(read_aside_list(real));
    for (const set_aside_log& log : added) {
        std::erase_if(all, [&](const set_aside_log& e) { return e.path == log.path; });
        all.push_back(log);
    }
    write_aside_list(real, all);
    return added;
}

std::vector<set_aside_log> unseen_set_aside_logs(const fs::path& real) {
    std::lock_guard<std::mutex> lock(aside_list_mutex());
    return still_there(read_aside_list(real));
}

void set_aside_logs_seen(const fs::path& real, const std::vector<fs::path>& seen) {
    std::lock_guard<std::mutex> lock(aside_list_mutex());
    std::vector<set_aside_log> all = still_there(read_aside_list(real));
    std::erase_if(all,
                  [&](const set_aside_log& e) { return std::find(seen.begin(), seen.end(), e.path) != seen.end(); });
    write_aside_list(real, all);
}

}  // namespace mirv
