// The store file driven through histories of what happens to mirv.db: the program's own writes,
// rests and checkpoints (support/store_program.cpp, a process of its own, whose connection rests
// closed as the program's owners' do), another SQLite program's commits, checkpoints in every mode,
// WAL restarts, VACUUM and .restore (support/store_peer.cpp), and a person's tools writing the file
// (cp, cat >, a copy in pieces with pauses, a copy stopped half way, bytes appended) while the
// program rests, with the program quitting and starting between any two of them. Histories are
// generated from a seed, and the faults found earlier are kept as named histories. After every
// history, with the program ended, an independent reader (plain SQLite) looks at what is left:
//   - no copy read through another file's WAL: mirv.db with its log passes integrity_check
//     (unless the last thing done to it left a file unsound by itself: then it is byte for byte
//     what was left), a copy put over the resting store is that copy byte for byte until the
//     program's next statement, and no task written before another store took the file's place is
//     read from it;
//   - no acknowledged write outside a file the person is told of: each task the program said it
//     saved is in mirv.db, in a log it set aside and listed, or was overwritten by the person's
//     own copy or restore;
//   - no sound file called damaged, and only honest words: in a history where nothing but SQLite
//     programs wrote the file, nothing but "busy" is refused, nothing is set aside, and every
//     task of the other program is kept.
//
// MIRV_STORE_HISTORY_SEED sets the first history's seed (history i runs with seed + i), and
// MIRV_STORE_HISTORIES how many run; each history prints its seed, and
// `MIRV_STORE_HISTORY_SEED=<seed> MIRV_STORE_HISTORIES=1` runs that one again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/store/database_file.hpp"
#include "runtime/store/logs.hpp"
#include "support/damaged_store.hpp"
#include "support/store_peer.hpp"
#include "support/store_places.hpp"
#include "support/temp.hpp"

extern char** environ;

namespace mirv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::set_aside_in;

// ---- processes driven line by line -------------------------------------------------------------

// A program run as a process of its own: its input and output are pipes, its standard error goes
// to a file. An answer that does not come within `patience` ends it (a hang is a failure of the
// test, never a wait without end).
class process {
public:
    process(const std::vector<std::string>& argv, const fs::path& errors) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    process(const process&) = delete;
    process& operator=(const process&) = delete;
    ~process() { kill_now(); }

    // Its next line of output; "<ended>" when it ended first, "<no answer>" after `patience`.
    std::string line(std::chrono::milliseconds patience = 120s) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string out = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return out;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (out_ < 0) return "<ended>";
            if (left.count() <= 0) {
                kill_now();
                return "<no answer>";
            }
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) {
                ::close(out_);
                out_ = -1;
                continue;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Sends `step` as a line and answers the line it prints back.
    std::string ask(const std::string& step, std::chrono::milliseconds patience = 120s) {
        const std::string text = step + "\n";
        if (in_ < 0 || ::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "<ended>";
        return line(patience);
    }
    // Whether it has ended (its status is kept).
    bool ended() {
        if (pid_ <= 0) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        status_ = status;
        pid_ = 0;
        return true;
    }
    // Closes its input and waits for its end: whether it ended with status 0.
    bool finish() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
        if (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
            pid_ = 0;
        }
        if (out_ >= 0) ::close(out_);
        out_ = -1;
        return WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
    }
    // Ends it at once (SIGKILL): it closes nothing.
    void kill_now() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            (void)::waitpid(pid_, &status, 0);
            pid_ = 0;
            status_ = status;
        }
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
        in_ = out_ = -1;
    }

private:
    pid_t pid_ = 0;
    int in_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string buffer_;
};

// ---- what is said ------------------------------------------------------------------------------

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The kind of a refusal's words (the program's words, with SQLite's own after them).
enum class words { busy, rewriting, replaced, damaged, unknown };

words kind_of(const std::string& refusal) {
    const std::pair<const char*, words> known[] = {
        {busy_refusal, words::busy},           {busy_read_refusal, words::busy},
        {rewriting_refusal, words::rewriting}, {rewriting_read_refusal, words::rewriting},
        {replaced_refusal, words::replaced},   {replaced_read_refusal, words::replaced},
        {damaged_refusal, words::damaged},     {damaged_read_refusal, words::damaged},
    };
    for (const auto& [text, kind] : known)
        if (starts_with(refusal, text)) return kind;
    // SQLite's own words for a file that is not a sound database (a refused open says them).
    for (const char* text : {"database disk image is malformed", "file is not a database"})
        if (starts_with(refusal, text)) return words::damaged;
    return words::unknown;
}

// The kind of a program's answer when it is a refusal.
std::optional<words> refusal_of(const std::string& answer) {
    if (!starts_with(answer, "refused: ")) return std::nullopt;
    return kind_of(answer.substr(9));
}

// The titles the histories give their tasks ("mh" digits and dots, "!") as they lie in a file's
// bytes: a page of the store, a frame of a log.
std::set<std::string> titles_in_bytes(const std::string& bytes) {
    std::set<std::string> out;
    for (std::size_t at = bytes.find("mh"); at != std::string::npos; at = bytes.find("mh", at + 2)) {
        std::size_t end = at + 2;
        while (end < bytes.size() && (std::isdigit(static_cast<unsigned char>(bytes[end])) || bytes[end] == '.')) ++end;
        if (end < bytes.size() && bytes[end] == '!' && end > at + 2) out.insert(bytes.substr(at, end + 1 - at));
    }
    return out;
}

// The titles of the tasks in the store as SQLite reads it (with its log); nothing when it cannot.
std::optional<std::set<std::string>> titles_in_store(const fs::path& store, std::string* why) {
    sqlite3* db = test_support::store_reader(store);
    sqlite3_stmt* st = nullptr;
    std::set<std::string> out;
    int rc = sqlite3_prepare_v2(db, "SELECT title FROM tasks", -1, &st, nullptr);
    if (rc == SQLITE_OK)
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    if (rc != SQLITE_DONE) *why = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
    if (rc != SQLITE_DONE) return std::nullopt;
    return out;
}

// The database a file's bytes hold: up to the size its header gives, when that is valid (bytes
// appended past it are no part of it).
std::string database_part(const std::string& bytes) {
    if (bytes.size() < 100) return bytes;
    const auto u = [&bytes](std::size_t at, int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    const std::uint64_t page_size = u(16, 2) == 1 ? 65536 : u(16, 2);
    const std::uint64_t pages = u(28, 4);
    // The size in the header counts only while its version-valid-for number is the change counter.
    if (page_size < 512 || pages == 0 || u(92, 4) != u(24, 4) || pages * page_size > bytes.size()) return bytes;
    return bytes.substr(0, pages * page_size);
}

// Whether two files hold the same pages, the counters of the header aside: those SQLite's backup
// (a .restore) changes in a copy of the same database (its change counter, its schema cookie,
// the version-valid-for number and SQLite's version that go with them). Bytes appended past the
// database are no part of it.
bool same_pages(const std::string& whole_a, const std::string& whole_b) {
    const std::string a = database_part(whole_a), b = database_part(whole_b);
    if (a.size() != b.size() || a.size() < 100) return false;
    return a.compare(0, 24, b, 0, 24) == 0 && a.compare(28, 12, b, 28, 12) == 0 && a.compare(44, 48, b, 44, 48) == 0 &&
           a.compare(100, std::string::npos, b, 100, std::string::npos) == 0;
}

// What PRAGMA integrity_check says of the store read with its log ("ok"), or SQLite's words.
std::string integrity_of(const fs::path& store) {
    sqlite3* db = test_support::store_reader(store);
    sqlite3_stmt* st = nullptr;
    std::string out;
    int rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
    if (rc == SQLITE_OK)
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            out += (out.empty() ? "" : "; ") + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    if (rc != SQLITE_DONE) out += (out.empty() ? "" : "; ") + std::string(sqlite3_errmsg(db));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// ---- what happens to the file ------------------------------------------------------------------

enum class act_kind {
    start,                         // the program starts (its own open of mirv.db)
    quit,                          // it quits as the program does
    rest,                          // it rests: its connection closes as the program's owners' do
    write,                         // it writes `n` tasks, one at a time
    writers,                       // its writers (agent connections) write until `n` tasks are acknowledged
    checkpoint,                    // its full checkpoint
    read,                          // it reads
    status,                        // how it says the file stands
    settle,                        // it writes until the answer is no longer "being rewritten"
    keep_copy,                     // the person keeps a copy of mirv.db (an earlier copy, for later)
    quit_kept,                     // it writes and quits while another program's reader keeps its log (killed then)
    peer_commit,                   // another program commits a task
    peer_checkpoint,               // another program's wal_checkpoint(mode)
    peer_commit_after_checkpoint,  // its wal_checkpoint(mode), then a commit (the WAL restarts)
    peer_commits_around_truncate,  // INSERT; wal_checkpoint(TRUNCATE); INSERT; close
    peer_update,                   // another program changes one task of the middle, then TRUNCATE
    peer_vacuum,                   // another program's VACUUM with its checkpoints
    peer_restore,                  // another program's .restore of the other store
    copy,                          // a whole copy over mirv.db in place
    half,                          // a copy of the other store stopped half way
    append,                        // bytes appended past the database's end
    same_bytes,                    // the bytes the file holds copied over it again
};

enum class source { other, earlier };
enum class tool { cp, cat, pieces };

struct act {
    act_kind kind;
    int n = 1;
    const char* mode = "PASSIVE";
    source from = source::other;
    tool by = tool::cp;
    int pause_ms = 0;            // after each 64 KiB piece (tool::pieces)
    bool under_writers = false;  // the program's writers write all through it
    bool asking = false;         // the program reads while the copy is under way
};

std::string describe(const act& a) {
    const char* from = a.from == source::other ? "the other store" : "an earlier copy";
    const char* by = a.by == tool::cp ? "cp" : a.by == tool::cat ? "cat >" : "64 KiB pieces";
    std::string out;
    switch (a.kind) {
        case act_kind::start: out = "the program starts"; break;
        case act_kind::quit: out = "the program quits"; break;
        case act_kind::rest: out = "the program rests"; break;
        case act_kind::write: out = "the program writes " + std::to_string(a.n); break;
        case act_kind::writers: out = "the program's " + std::to_string(a.n) + " writers write"; break;
        case act_kind::checkpoint: out = "the program checkpoints"; break;
        case act_kind::read: out = "the program reads"; break;
        case act_kind::status: out = "the program says how the file stands"; break;
        case act_kind::settle: out = "the program writes until the file holds still"; break;
        case act_kind::keep_copy: out = "a copy of mirv.db is kept"; break;
        case act_kind::quit_kept:
            out = "the program writes and quits while another program's reader keeps its log";
            break;
        case act_kind::peer_commit: out = "another program commits"; break;
        case act_kind::peer_checkpoint: out = std::string("another program's wal_checkpoint(") + a.mode + ")"; break;
        case act_kind::peer_commit_after_checkpoint:
            out = std::string("another program's wal_checkpoint(") + a.mode + ") and a commit";
            break;
        case act_kind::peer_commits_around_truncate: out = "another program's INSERT, TRUNCATE, INSERT"; break;
        case act_kind::peer_update: out = "another program changes a task in the middle"; break;
        case act_kind::peer_vacuum: out = "another program's VACUUM"; break;
        case act_kind::peer_restore: out = "another program's .restore of the other store"; break;
        case act_kind::copy:
            out = std::string(by) + " of " + from + " over mirv.db";
            if (a.by == tool::pieces) out += " (" + std::to_string(a.pause_ms) + " ms pauses)";
            if (a.asking) out += " while the program reads";
            break;
        case act_kind::half: out = "a copy of the other store stopped half way"; break;
        case act_kind::append: out = "truncate -s +4096 mirv.db"; break;
        case act_kind::same_bytes: out = std::string(by) + " of the bytes mirv.db holds over it"; break;
    }
    if (a.under_writers) out += ", under the program's writers";
    return out;
}

// One history on a store of its own, in a folder of its own: the acts as they are done, what was
// answered, what the model of the file says, and the faults found.
class history {
public:
    history(const fs::path& folder, int store_rows = 200, int other_rows = 300,
            const std::vector<std::string>& prefix = {})
        : folder_(folder),
          store_(folder / "mirv.db"),
          other_(folder / "other.db"),
          earlier_(folder / "earlier.db"),
          errors_(folder / "stderr.txt"),
          prefix_(prefix) {
        // A program in a PID namespace of its own ends with the command that made it.
        if (!prefix_.empty() && prefix_.front() == "unshare") prefix_.insert(prefix_.begin() + 1, "--kill-child");
        fs::create_directories(folder_ / "keep");
        test_support::make_task_store(store_, store_rows);
        test_support::make_task_store(other_, other_rows);
        fs::copy_file(store_, earlier_);
        other_bytes_ = test_support::read_file(other_);
        other_rows_ = other_rows;
    }
    ~history() { end_processes(); }

    const fs::path& store() const { return store_; }
    const std::string& other_bytes() const { return other_bytes_; }
    int other_rows() const { return other_rows_; }
    bool running() const { return program_.has_value(); }
    bool sound() const { return sound_; }
    bool replaced_pending() const { return replaced_pending_; }
    bool wal_kept() const { return wal_kept_; }
    const std::vector<std::string>& faults() const { return faults_; }
    std::string told() const {
        std::string out;
        for (const auto& line : log_) out += "  " + line + "\n";
        // The end of what the programs said on standard error.
        std::string errors = test_support::read_file(errors_);
        if (errors.size() > 3000) errors = "..." + errors.substr(errors.size() - 3000);
        if (!errors.empty()) out += "standard error:\n" + errors;
        return out;
    }

    // Does `a` and answers what the program answered meanwhile (its own lines, each write's).
    std::vector<std::string> run(const act& a) {
        const auto since =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began_);
        log_.push_back("* " + describe(a) + " [" + std::to_string(since.count()) + " ms]");
        std::vector<std::string> answers;
        std::optional<std::string> load;
        if (a.under_writers && running()) load = start_writers(3);
        const bool replaced_before = replaced_ever_;
        const bool pending_before = replaced_pending_;
        const bool restored = a.kind == act_kind::peer_restore;
        // Another store restored through SQLite is another store in the file: the program's
        // connections on it are told so (replaced) and open it again.
        if (restored) replaced_ever_ = true;
        switch (a.kind) {
            case act_kind::start: start(answers); break;
            case act_kind::quit: quit(); break;
            case act_kind::rest:
                if (running()) rest();
                break;
            case act_kind::write:
                for (int i = 0; i < a.n && running(); ++i) answers.push_back(write());
                break;
            case act_kind::writers:
                if (running()) {
                    const std::string path = start_writers(3);
                    wait_acknowledged(a.n);
                    stop_writers(path);
                }
                break;
            case act_kind::checkpoint:
                if (running()) checkpoint();
                break;
            case act_kind::read:
                if (running()) answers.push_back(program_said("r"));
                break;
            case act_kind::status:
                if (running()) answers.push_back(status());
                break;
            case act_kind::settle: answers = settle(); break;
            case act_kind::keep_copy:
                fs::copy_file(store_, earlier_, fs::copy_options::overwrite_existing);
                log_.push_back("  kept");
                break;
            case act_kind::quit_kept: quit_kept(answers); break;
            case act_kind::peer_commit: peer({"w " + title()}); break;
            case act_kind::peer_checkpoint: peer({std::string("k ") + a.mode}); break;
            case act_kind::peer_commit_after_checkpoint: peer({std::string("k ") + a.mode, "w " + title()}); break;
            case act_kind::peer_commits_around_truncate: peer({"w " + title(), "k TRUNCATE", "w " + title()}); break;
            case act_kind::peer_update: peer({"u", "k TRUNCATE"}); break;
            case act_kind::peer_vacuum: peer({"v"}); break;
            case act_kind::peer_restore: {
                // SQLite's own way of putting another store in place: everything before it is the
                // person's to replace (in the file and in the log alike), none of it may be read after
                // it, and nothing of the program's is set aside for it.
                for (const auto& list : {&acknowledged_, &peer_titles_}) {
                    overwritten_.insert(list->begin(), list->end());
                    gone_before_replacement_.insert(list->begin(), list->end());
                }
                peer({"R " + other_.string()});
                break;
            }
            case act_kind::copy: copy(a, answers); break;
            case act_kind::half: half(); break;
            case act_kind::append: {
                others_wrote_ = true;
                const auto done = test_support::run_to_end({"truncate", "-s", "+4096", store_.string()});
                log_.push_back(std::string("  ") + (done.done ? "appended" : "truncate failed: " + done.err));
                break;
            }
            case act_kind::same_bytes: same_bytes(a); break;
        }
        if (load) {
            // What the writers had acknowledged by the time another file's bytes came is the
            // person's to lose: they are looked for, not expected.
            const auto titles = stop_writers(*load);
            if ((replaced_ever_ && !replaced_before) || restored) overwritten_.insert(titles.begin(), titles.end());
        }
        // Writes acknowledged in the act that put other bytes beside the log came before those
        // bytes did (a file heard written is never judged before it has held still, and the act
        // ends with the copy): they went into the log of the file it had been.
        if (!pending_before && replaced_pending_) written_while_pending_ = false;
        return answers;
    }

    // Ends the program (quits it), then looks at what is left with an independent reader. Another
    // file's bytes put beside a log left between two runs are the program's to judge at its next
    // start (before it, any SQLite program reads them through that log): it starts once more.
    void finish() {
        if (!running() && replaced_pending_) {
            log_.push_back("* the program starts to look at what was put beside its log");
            std::vector<std::string> answers;
            start(answers);
        }
        if (running()) quit();
        end_processes();
        std::string why;
        // No copy read through another file's log.
        if (half_left_) {
            if (test_support::read_file(store_) != *half_left_)
                fault("the file is not what the copy stopped half way left");
        } else {
            const std::string check = integrity_of(store_);
            if (check != "ok") fault("mirv.db with its log fails integrity_check: " + check);
        }
        const auto in_store =
            half_left_ ? std::optional<std::set<std::string>>(std::set<std::string>()) : titles_in_store(store_, &why);
        if (!in_store) fault("mirv.db cannot be read: " + why);
        const std::set<std::string> kept = in_store.value_or(std::set<std::string>());
        for (const auto& t : gone_before_replacement_)
            if (kept.count(t)) fault("a task written before another store took the file's place is read from it: " + t);

        // What was set aside, as the person is told of it.
        std::set<std::string> aside;
        const auto listed = unseen_set_aside_logs(store_);
        for (const auto& log : listed) {
            log_.push_back("  set aside and listed: " + log.path.filename().string() + " (" +
                           std::to_string(log.changes) + " changes)");
            const auto titles = titles_in_bytes(test_support::read_file(log.path));
            aside.insert(titles.begin(), titles.end());
        }
        listed_ = listed.size();
        const auto lost = [&](const std::string& t) {
            return !kept.count(t) && !aside.count(t) && !overwritten_.count(t);
        };
        for (const auto& t : acknowledged_)
            if (lost(t)) fault("an acknowledged task is in no file the person is told of: " + t);
        for (const auto& t : peer_titles_)
            if (lost(t)) fault("another program's committed task is in no file the person is told of: " + t);

        if (!others_wrote_) {
            // Only SQLite programs wrote the file: nothing is set aside, nothing lost.
            if (!listed.empty() || !set_aside_in(folder_).empty()) fault("logs were set aside after no copy at all");
            for (const auto& t : peer_titles_)
                if (!kept.count(t) && !overwritten_.count(t)) fault("another program's task is not in mirv.db: " + t);
        }
        if (!replaced_ever_) {
            // Nothing but the same store ever stood there: every acknowledged task is in it.
            for (const auto& t : acknowledged_)
                if (!kept.count(t) && !overwritten_.count(t))
                    fault("an acknowledged task is not in mirv.db though no other file took its place: " + t);
            if (others_wrote_ && (!listed.empty() || !set_aside_in(folder_).empty()))
                fault("logs were set aside though only the same store stood there");
        }
    }

    std::size_t listed() const { return listed_; }
    int same_copies() const { return same_copies_; }

    // The title of the last task written (by the program or the other program).
    std::string last_title() const { return "mh" + std::to_string(next_title_ - 1) + "!"; }

    void fault(const std::string& what) {
        faults_.push_back(what);
        log_.push_back("  FAULT: " + what);
    }

private:
    std::string title() { return "mh" + std::to_string(next_title_++) + "!"; }

    // The program's answer to a step, judged.
    std::string program_said(const std::string& step) {
        connected_ = connected_ || (step != "t" && step != "A" && step != "z");
        std::string answer = program_->ask(step);
        log_.push_back("  " + step + " -> " + answer);
        if (answer == "<no answer>" || answer == "<ended>") {
            fault("the program gave no answer to \"" + step + "\"");
            program_.reset();
        }
        judge(answer);
        return answer;
    }

    // The program's own checkpoint says SQLite's words: on the store it knows, only busy when a
    // reader keeps it from finishing (after another file's bytes came, a refusal is right).
    void checkpoint() {
        connected_ = true;
        const std::string answer = program_->ask("c");
        log_.push_back("  c -> " + answer);
        if (answer == "<no answer>" || answer == "<ended>") {
            fault("the program gave no answer to its checkpoint");
            program_.reset();
        } else if (answer != "ok" && answer != "refused: database is locked" && !replaced_ever_) {
            fault("the program's checkpoint of its own store answered " + answer);
        }
    }

    std::string write() {
        const std::string t = title();
        const std::string answer = program_said("w " + t);
        if (answer == "ok") {
            acknowledged_.push_back(t);
            written_while_pending_ = written_while_pending_ || replaced_pending_;
        }
        return answer;
    }

    // Whether words said by the program are honest, as the model of the file has it.
    void judge(const std::string& answer) {
        if (!starts_with(answer, "refused: ")) return;
        judge_words(answer.substr(9), 1);
    }

    void judge_words(const std::string& said, int times) {
        const words kind = kind_of(said);
        const std::string seen = said + (times > 1 ? " (" + std::to_string(times) + " times)" : "");
        switch (kind) {
            case words::busy: return;
            case words::rewriting:
                if (!others_wrote_) fault("refused as being rewritten where only SQLite programs wrote: " + seen);
                return;
            case words::replaced:
                if (!replaced_ever_) fault("the same store refused as another: " + seen);
                return;
            case words::damaged:
                if (sound_) fault("a sound file called damaged: " + seen);
                return;
            case words::unknown: fault("refused in words the program does not give: " + seen); return;
        }
    }

    void start(std::vector<std::string>& answers) {
        if (running()) return;
        std::vector<std::string> argv = prefix_;
        argv.insert(argv.end(), {MIRV_STORE_PROGRAM, store_.string(), "talk", "-"});
        program_.emplace(argv, errors_);
        const std::string first = program_->line();
        log_.push_back("  start -> " + first);
        // Open until it rests.
        connected_ = first == "open";
        if (first == "open") return;
        program_.reset();
        if (starts_with(first, "refused: ")) {
            answers.push_back(first);
            judge(first);
        } else
            fault("the program's start ended without a word: " + first);
    }

    // The program rests: its connection closes (the last writer copies its log into the file, and
    // SQLite takes the log with it when no other program is on the file).
    void rest() {
        program_said("z");
        connected_ = false;
    }

    void quit() {
        if (!running()) return;
        const std::string answer = program_->ask("q");
        log_.push_back("  q -> " + answer);
        if (answer != "closed") fault("the program's quit answered " + answer);
        if (!program_->finish()) fault("the program ended with a failure (" + errors_.string() + ")");
        program_.reset();
        replaced_pending_ = false;
        gone_while_pending_.clear();
        wal_kept_ = false;
        connected_ = false;
    }

    std::string status() {
        const std::string answer = program_said("t");
        std::istringstream words(answer);
        std::string ok, condition, cause;
        words >> ok >> condition >> cause;
        if (ok != "ok") return answer;
        if (cause == "damaged" && sound_) fault("a sound file's status is damaged");
        if (!others_wrote_ && !(condition == "ok" || cause == "busy")) fault("the store's status is " + answer);
        return answer;
    }

    // Writes until an answer other than "being rewritten" comes, pausing between the tries: a
    // file heard written within the last seconds is being written, and the verdict waits for it
    // to hold still. A file still said to be rewritten after half a minute is a fault.
    std::vector<std::string> settle() {
        std::vector<std::string> answers;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (running()) {
            answers.push_back(write());
            if (refusal_of(answers.back()) != words::rewriting) break;
            if (std::chrono::steady_clock::now() > deadline) {
                fault("a file that holds still is still said to be rewritten");
                break;
            }
            std::this_thread::sleep_for(500ms);
        }
        return answers;
    }

    // The program's writers, their titles from a prefix of this history's.
    std::string start_writers(int k) {
        const std::string path = (folder_ / "keep" / ("writers" + std::to_string(next_title_))).string();
        const std::string prefix = "mh" + std::to_string(next_title_++) + ".";
        program_said("L " + std::to_string(k) + " +" + prefix + " " + path);
        // Until they have written (as long as the file takes writes at all).
        if (sound_ && !replaced_pending_) wait_acknowledged(3);
        return path;
    }

    // Until the writers have `n` writes acknowledged, or are refused again and again (the file
    // takes no writes now), or none runs any more (their opens refused), or a while has passed.
    void wait_acknowledged(int n) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (running() && std::chrono::steady_clock::now() < deadline) {
            int acked = 0, not_acked = 0, live = 0;
            if (std::sscanf(program_->ask("A").c_str(), "ok %d %d %d", &acked, &not_acked, &live) != 3 || acked >= n ||
                not_acked >= 50 || live == 0)
                return;
            std::this_thread::sleep_for(2ms);
        }
    }

    std::vector<std::string> stop_writers(const std::string& path) {
        std::vector<std::string> acked;
        if (!running()) return acked;
        program_said("S");
        std::ifstream titles(path);
        for (std::string t; std::getline(titles, t);) acked.push_back(t);
        acknowledged_.insert(acknowledged_.end(), acked.begin(), acked.end());
        written_while_pending_ = written_while_pending_ || (replaced_pending_ && !acked.empty());
        std::ifstream said(path + ".words");
        for (std::string line; std::getline(said, line);) {
            const auto tab = line.find('\t');
            if (tab == std::string::npos) continue;
            log_.push_back("  writers: " + line);
            judge_words(line.substr(tab + 1), std::atoi(line.c_str()));
        }
        return acked;
    }

    // Another SQLite program opens mirv.db, takes `steps` and closes it.
    void peer(const std::vector<std::string>& steps) {
        process p({MIRV_STORE_PEER, store_.string(), "talk"}, errors_);
        if (p.line() != "open") {
            fault("another program could not open mirv.db");
            return;
        }
        for (const auto& step : steps) {
            const std::string answer = p.ask(step);
            log_.push_back("  other program: " + step + " -> " + answer);
            if (starts_with(answer, "ok mh")) peer_titles_.push_back(answer.substr(3));
            if (!starts_with(answer, "ok") && !others_wrote_) fault("another program's work was refused: " + answer);
        }
        const std::string closed = p.ask("q");
        if (closed != "closed" || !p.finish()) fault("another program did not close mirv.db: " + closed);
        wal_kept_ = false;
    }

    // What another file's bytes put in the file's place do to the model: whatever the file holds
    // now is the person's to lose, and no task of the program not in `source` may be read after
    // it.
    void replacing(const std::string& source) {
        others_wrote_ = replaced_ever_ = true;
        const std::string before = test_support::read_file(store_);
        const auto now = titles_in_bytes(before);
        overwritten_.insert(now.begin(), now.end());
        const auto there = titles_in_bytes(source);
        for (const auto& list : {&acknowledged_, &peer_titles_})
            for (const auto& t : *list)
                if (!there.count(t) && gone_before_replacement_.insert(t).second) gone_while_pending_.insert(t);
        // What the new bytes hold themselves (a copy of the store from before an earlier
        // replacement) is theirs to be read from.
        for (const auto& t : there) {
            gone_before_replacement_.erase(t);
            gone_while_pending_.erase(t);
        }
        if (!replaced_pending_) {
            own_bytes_ = before;
            written_while_pending_ = false;
        }
        if (connected_ || wal_kept_) replaced_pending_ = true;
    }

    // The bytes of the file the program's log belongs to put back while that log is still there:
    // what was written before the other bytes came may be read again (or set aside with the log).
    void put_back() {
        others_wrote_ = true;
        for (const auto& t : gone_while_pending_) gone_before_replacement_.erase(t);
        gone_while_pending_.clear();
        replaced_pending_ = false;
    }

    void copy(const act& a, std::vector<std::string>& answers) {
        // A person's copy goes over the store while the program rests (a copy in the very moment
        // the program writes is not told apart from another program's checkpoint).
        if (running() && connected_) rest();
        const fs::path from = a.from == source::other ? other_ : earlier_;
        const std::string bytes = test_support::read_file(from);
        // An earlier copy that is what the file still holds (nothing copied into it since) is the
        // same bytes again.
        const std::string current = test_support::read_file(store_);
        if (bytes == current || (replaced_pending_ && same_pages(bytes, current))) {
            others_wrote_ = true;
            log_.push_back("  the copy holds the bytes the file holds");
        } else if ((!replaced_pending_ && same_pages(bytes, current)) ||
                   (replaced_pending_ && !written_while_pending_ && same_pages(bytes, own_bytes_))) {
            // The same database with other counters in its header (a restored copy of it), or the
            // log's own file back before the program wrote anything over the other bytes: honest to
            // refuse, and what the log holds may be read again or set aside with it.
            if (!replaced_pending_) replacing(bytes);
            put_back();
            replaced_ever_ = true;
            log_.push_back("  the copy holds the bytes of the file the program's log belongs to");
        } else {
            replacing(bytes);
        }
        std::vector<std::string> argv;
        switch (a.by) {
            case tool::cp: argv = {"cp", from.string(), store_.string()}; break;
            case tool::cat: argv = {"sh", "-c", "cat \"$0\" > \"$1\"", from.string(), store_.string()}; break;
            case tool::pieces:
                argv = {MIRV_STORE_PEER, store_.string(), "pieces", from.string(), "65536", std::to_string(a.pause_ms)};
                break;
        }
        process copying(argv, errors_);
        if (a.asking) {
            // Reads while the copy is under way: a file being written is refused as such, never
            // damaged; the program's connection rests again before the copy ends.
            while (!copying.ended() && running()) answers.push_back(program_said("r"));
            if (running()) rest();
        }
        const std::string said = copying.line();
        if (!copying.finish()) fault("the copy failed: " + said);
        sound_ = true;
        half_left_.reset();
        // Byte for byte, unless the program read it meanwhile (what it makes of the file with its
        // statements, its identity given to the copy among them, is the file's from then on).
        if (!a.asking && test_support::read_file(store_) != bytes)
            fault("the copy is not what was copied, with the program at rest");
        log_.push_back("  copied " + std::to_string(bytes.size()) + " bytes");
    }

    void half() {
        if (running() && connected_) rest();
        replacing(other_bytes_);
        const auto done = test_support::peer(store_, {"half", other_.string()});
        log_.push_back("  " + done.out.substr(0, done.out.find('\n')));
        if (!done.done) fault("the half copy failed: " + done.err);
        sound_ = false;
        half_left_ = test_support::read_file(store_);
    }

    // Whether another program's checkpoint copies every frame of the log into the file (tried for
    // a while: a reader on an older snapshot holds it back until it moves on).
    bool all_copied_in() {
        process checkpointer({MIRV_STORE_PEER, store_.string(), "talk"}, errors_);
        if (checkpointer.line() != "open") return false;
        bool all = false;
        for (int i = 0; i < 100 && !all; ++i) {
            int busy = 0, frames = -1, copied = -2;
            const std::string answer = checkpointer.ask("k PASSIVE");
            all = std::sscanf(answer.c_str(), "ok %d %d %d", &busy, &frames, &copied) == 3 && frames == copied;
            if (!all) std::this_thread::sleep_for(50ms);
        }
        checkpointer.ask("q");
        checkpointer.finish();
        return all;
    }

    // The same bytes again: while another program's reader holds the file, and every frame of
    // the log before its snapshot is in the file (so that nothing is copied into the file
    // meanwhile), what the file holds is copied over it, once the program has written after the
    // copy was taken and rests (a copy put back in the very moment the program writes is not told
    // apart from another program's checkpoint).
    void same_bytes(const act& a) {
        others_wrote_ = true;
        if (running()) checkpoint();
        process reader({MIRV_STORE_PEER, store_.string(), "talk"}, errors_);
        if (reader.line() != "open" || reader.ask("b") != "ok") {
            fault("another program's reader could not read mirv.db");
            return;
        }
        if (!all_copied_in()) {
            log_.push_back("  the log could not be copied into the file: no copy of the same bytes");
            reader.ask("e");
            reader.ask("q");
            reader.finish();
            return;
        }
        const fs::path same = folder_ / "same.db";
        fs::copy_file(store_, same, fs::copy_options::overwrite_existing);
        const std::string bytes = test_support::read_file(same);
        if (running()) {
            // The program writes between the copy of the bytes and their copy back, and rests.
            const auto acked = acknowledged_.size();
            write();
            if (acknowledged_.size() == acked) log_.push_back("  the program did not write before the copy");
            rest();
        }
        const auto done =
            a.by == tool::cat
                ? test_support::run_to_end({"sh", "-c", "cat \"$0\" > \"$1\"", same.string(), store_.string()})
                : test_support::run_to_end({"cp", same.string(), store_.string()});
        if (!done.done) fault("the copy failed: " + done.err);
        if (test_support::read_file(store_) != bytes) fault("the same bytes were not what the file held");
        reader.ask("e");
        reader.ask("q");
        reader.finish();
        log_.push_back("  copied the same " + std::to_string(bytes.size()) + " bytes");
        ++same_copies_;
    }

    // Another program's reader holds the log from before the program's last write; the program
    // quits (its last checkpoint cannot copy that write into the file), and the reader is killed:
    // the log keeps committed work between two runs.
    void quit_kept(std::vector<std::string>& answers) {
        if (!running()) return;
        process reader({MIRV_STORE_PEER, store_.string(), "talk"}, errors_);
        if (reader.line() != "open" || reader.ask("b") != "ok") {
            fault("another program's reader could not read mirv.db");
            return;
        }
        answers.push_back(write());
        quit();
        reader.kill_now();
        wal_kept_ = test_support::wal_size(store_) > 0;
        log_.push_back(wal_kept_ ? "  the log keeps the write" : "  the log was emptied");
    }

    void end_processes() {
        if (program_) {
            program_->kill_now();
            program_.reset();
        }
    }

    fs::path folder_, store_, other_, earlier_, errors_;
    std::vector<std::string> prefix_;  // before the program's command line (its place)
    std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
    std::string other_bytes_;
    int other_rows_ = 0;
    std::optional<process> program_;
    int next_title_ = 0;
    std::vector<std::string> log_;
    std::vector<std::string> faults_;
    std::vector<std::string> acknowledged_;
    std::vector<std::string> peer_titles_;
    std::set<std::string> overwritten_;
    std::set<std::string> gone_before_replacement_;
    std::set<std::string> gone_while_pending_;  // of those, the ones since the log's own file went
    std::string own_bytes_;                     // the bytes of the file the program's log belongs to
    bool written_while_pending_ = false;        // the program wrote its log while other bytes stood there
    std::optional<std::string> half_left_;
    std::size_t listed_ = 0;
    int same_copies_ = 0;
    // The model of the file.
    bool sound_ = true;              // a database by itself
    bool replaced_pending_ = false;  // another file's bytes with the program's log beside them
    bool wal_kept_ = false;          // committed work in the log between two runs
    bool others_wrote_ = false;      // something other than SQLite wrote the file
    bool replaced_ever_ = false;     // another file's bytes stood there at some point
    bool connected_ = false;         // the program's connection is open (it has not rested since)
};

// ---- generated histories -----------------------------------------------------------------------

// The next act of a generated history, chosen among those that make sense now.
act next_act(std::mt19937_64& rng, const history& h) {
    const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
    const bool peers_may = h.sound() && !h.replaced_pending();
    std::vector<std::pair<int, act>> choices;
    const auto add = [&choices](int weight, act a) { choices.emplace_back(weight, a); };
    static const char* const modes[] = {"PASSIVE", "FULL", "RESTART", "TRUNCATE"};
    if (!h.running()) {
        add(5, act{act_kind::start});
    } else {
        add(1, act{act_kind::quit});
        add(2, act{act_kind::rest});
        add(4, act{act_kind::write, 1 + pick(3)});
        add(2, act{act_kind::writers, 10 + pick(40)});
        add(2, act{act_kind::checkpoint});
        add(1, act{act_kind::read});
        add(1, act{act_kind::status});
        if (peers_may) add(1, act{act_kind::quit_kept});
    }
    if (peers_may) {
        add(3, act{act_kind::peer_commit});
        act k{act_kind::peer_checkpoint};
        k.mode = modes[pick(4)];
        add(2, k);
        act kw{act_kind::peer_commit_after_checkpoint};
        kw.mode = modes[2 + pick(2)];
        add(2, kw);
        add(1, act{act_kind::peer_commits_around_truncate});
        add(1, act{act_kind::peer_vacuum});
        add(1, act{act_kind::peer_restore});
        add(1, act{act_kind::keep_copy});
        if (h.running() || !h.wal_kept()) {
            act same{act_kind::same_bytes};
            same.by = pick(2) ? tool::cat : tool::cp;
            add(1, same);
        }
        add(1, act{act_kind::append});
    }
    act c{act_kind::copy};
    c.from = pick(2) ? source::other : source::earlier;
    c.by = static_cast<tool>(pick(3));
    c.pause_ms = c.by == tool::pieces ? 20 + pick(131) : 0;
    c.asking = h.running() && pick(2);
    add(3, c);
    if (h.sound()) add(1, act{act_kind::half});

    int total = 0;
    for (const auto& [w, a] : choices) total += w;
    int at = pick(total);
    for (auto [w, a] : choices) {
        if ((at -= w) < 0) {
            const bool by_others = a.kind >= act_kind::peer_commit && a.kind != act_kind::keep_copy;
            // A person's copy goes over the resting store; another program's work may come while
            // the program's writers write.
            a.under_writers = by_others && h.running() && a.kind != act_kind::half && a.kind != act_kind::copy &&
                              a.kind != act_kind::same_bytes && pick(10) < 3;
            return a;
        }
    }
    return choices.front().second;
}

std::uint64_t number_from_env(const char* name, std::uint64_t otherwise) {
    const char* text = std::getenv(name);
    if (!text || !*text) return otherwise;
    return std::strtoull(text, nullptr, 0);
}

// The histories of one lot (those whose number is `lot` modulo `lots`), so that ctest runs the
// lots side by side and each stays well within its time.
constexpr int lots = 4;

class store_history : public ::testing::TestWithParam<int> {};

TEST_P(store_history, generated_histories_keep_every_promise) {
    const std::uint64_t seed = number_from_env("MIRV_STORE_HISTORY_SEED", 86);
    const std::uint64_t count = number_from_env("MIRV_STORE_HISTORIES", 8);
    test_support::temp_dir scratch("mirv-store-history");
    int ran = 0;
    for (std::uint64_t i = static_cast<std::uint64_t>(GetParam()); i < count; i += lots) {
        const std::uint64_t own = seed + i;
        std::printf("store history seed %llu (again: MIRV_STORE_HISTORY_SEED=%llu MIRV_STORE_HISTORIES=1)\n",
                    static_cast<unsigned long long>(own), static_cast<unsigned long long>(own));
        std::fflush(stdout);
        RecordProperty("seed_" + std::to_string(i), std::to_string(own));
        std::mt19937_64 rng(own);
        // Where the program runs: a plain folder, a btrfs subvolume or a PID namespace of its own
        // (a plain folder where the machine allows no other).
        const fs::path own_scratch = scratch.path() / std::to_string(own);
        fs::create_directories(own_scratch);
        const test_support::place& where = test_support::places[rng() % std::size(test_support::places)];
        fs::path folder;
        std::vector<std::string> prefix;
        struct undo {
            const test_support::place& where;
            const fs::path& scratch;
            ~undo() { where.undo(scratch); }
        } undo_it{where, own_scratch};
        std::string place_name = where.name;
        if (const std::string skip = where.make(own_scratch, &folder, &prefix); !skip.empty()) {
            std::printf("  in a plain folder: %s: %s\n", where.name, skip.c_str());
            place_name = test_support::places[0].name;
            folder = own_scratch / "plain";
            prefix.clear();
        }
        const int store_rows = 100 + static_cast<int>(rng() % 400);
        const int other_rows = 50 + static_cast<int>(rng() % 400);
        history h(folder, store_rows, other_rows, prefix);
        if (rng() % 10 < 7) h.run(act{act_kind::start});
        const int length = 4 + static_cast<int>(rng() % 7);
        for (int step = 0; step < length; ++step) h.run(next_act(rng, h));
        h.finish();
        EXPECT_TRUE(h.faults().empty()) << "history of seed " << own << " (" << place_name << "):\n" << h.told();
        ++ran;
    }
    RecordProperty("histories", ran);
}

INSTANTIATE_TEST_SUITE_P(lots, store_history, ::testing::Range(0, lots));

// ---- the histories of faults found before ------------------------------------------------------

act with_mode(act_kind kind, const char* mode) {
    act a{kind};
    a.mode = mode;
    return a;
}

act copy_of(source from, tool by = tool::cp, int pause_ms = 0, bool asking = false) {
    act a{act_kind::copy};
    a.from = from;
    a.by = by;
    a.pause_ms = pause_ms;
    a.asking = asking;
    return a;
}

act under_writers(act a) {
    a.under_writers = true;
    return a;
}

// The settled answer (the last of a settle) is a refusal of another or an unexplained file.
void refused_as_another(history& h, const std::vector<std::string>& settled) {
    if (settled.empty()) return h.fault("the program did not write after the copy");
    const std::string& last = settled.back();
    const auto kind = refusal_of(last);
    if (kind != words::replaced) h.fault("a write after another store was copied in answered " + last);
}

void runs_clean(history& h) {
    h.finish();
    EXPECT_TRUE(h.faults().empty()) << h.told();
}

// The titles of the tasks in `bytes` read as a store by themselves.
std::set<std::string> titles_of_bytes_as_store(const fs::path& folder, const std::string& bytes) {
    const fs::path copy = folder / "as-copied.db";
    test_support::write_file(copy, bytes);
    std::string why;
    auto titles = titles_in_store(copy, &why);
    fs::remove(copy);
    return titles.value_or(std::set<std::string>{});
}

// After another store was copied over the resting store: the program's next write is refused once
// as one for another store, and after the quit the file holds the copy's tasks and what the
// program wrote after it, sound; nothing was set aside (the program had no log beside the file).
void another_store_kept(history& h, const fs::path& folder) {
    refused_as_another(h, h.run(act{act_kind::settle}));
    h.run(act{act_kind::quit});
    h.finish();
    std::string why;
    const auto now = titles_in_store(h.store(), &why).value_or(std::set<std::string>{});
    for (const auto& t : titles_of_bytes_as_store(folder, h.other_bytes()))
        if (!now.count(t)) h.fault("a task of the copy is not in the file: " + t);
    if (h.listed() != 0) h.fault("a log was set aside though the program rested before the copy");
    EXPECT_TRUE(h.faults().empty()) << h.told();
}

// Another store copied in after another program's INSERT, TRUNCATE checkpoint and INSERT (the
// program writing after them, or not): refused as another database, never taken for the same
// store, never damaged; after the quit the file holds the copy's tasks, sound.
TEST(store_history, a_copy_after_another_programs_truncate_and_inserts_is_another_database) {
    for (const bool wrote_after : {false, true}) {
        SCOPED_TRACE(wrote_after ? "the program wrote after the other program" : "the program sat idle");
        test_support::temp_dir scratch("mirv-store-history");
        history h(scratch.path());
        h.run(act{act_kind::start});
        h.run(act{act_kind::write, 2});
        h.run(act{act_kind::peer_commits_around_truncate});
        if (wrote_after) h.run(act{act_kind::write, 2});
        h.run(copy_of(source::other));
        another_store_kept(h, scratch.path());
    }
}

// One plain INSERT of another program right after the program's own checkpoint (the log restarts
// for it), the program's own writes after it, then another store copied in: refused as another
// database, the file holds the copy's tasks.
TEST(store_history, a_copy_after_another_programs_insert_after_a_checkpoint_is_another_database) {
    test_support::temp_dir scratch("mirv-store-history");
    history h(scratch.path());
    h.run(act{act_kind::start});
    h.run(act{act_kind::write, 2});
    h.run(act{act_kind::checkpoint});
    h.run(act{act_kind::peer_commit});
    h.run(act{act_kind::write, 3});
    h.run(copy_of(source::other));
    another_store_kept(h, scratch.path());
}

// Only another program's TRUNCATE checkpoint, then another store copied in (with cp and with
// cat >): never damaged, refused as another database, the file holds the copy's tasks.
TEST(store_history, a_copy_after_another_programs_truncate_is_never_damaged) {
    for (const tool by : {tool::cp, tool::cat}) {
        SCOPED_TRACE(by == tool::cp ? "cp" : "cat >");
        test_support::temp_dir scratch("mirv-store-history");
        history h(scratch.path());
        h.run(act{act_kind::start});
        h.run(act{act_kind::write, 2});
        h.run(with_mode(act_kind::peer_checkpoint, "TRUNCATE"));
        h.run(copy_of(source::other, by));
        refused_as_another(h, h.run(act{act_kind::settle}));
        h.run(act{act_kind::read});
        h.run(act{act_kind::status});
        h.run(act{act_kind::quit});
        h.finish();
        std::string why;
        const auto now = titles_in_store(h.store(), &why).value_or(std::set<std::string>{});
        for (const auto& t : titles_of_bytes_as_store(scratch.path(), h.other_bytes()))
            if (!now.count(t)) h.fault("a task of the copy is not in the file: " + t);
        EXPECT_TRUE(h.faults().empty()) << h.told();
    }
}

// Another store copied in (after another program's INSERT, TRUNCATE checkpoint and INSERT, after a
// copy stopped half way that the program refused, or neither), and new connections of the program
// opened on it at once (its writers, each on a connection of its own): refused as another database
// (never damaged), and the file holds the copy's tasks.
TEST(store_history, connections_opened_on_another_store_copied_in_are_refused_in_the_stores_words) {
    enum class before { nothing, truncate, half };
    for (const before b : {before::nothing, before::truncate, before::half}) {
        SCOPED_TRACE(b == before::truncate ? "after another program's truncate"
                     : b == before::half   ? "after a copy stopped half way"
                                           : "the log the program's own");
        test_support::temp_dir scratch("mirv-store-history");
        history h(scratch.path());
        h.run(act{act_kind::start});
        if (b != before::half) h.run(act{act_kind::write, 2});
        if (b == before::truncate) h.run(act{act_kind::peer_commits_around_truncate});
        if (b == before::half) {
            h.run(act{act_kind::half});
            h.run(act{act_kind::checkpoint});
            h.run(act{act_kind::checkpoint});
        }
        h.run(copy_of(source::other, b == before::half ? tool::cp : tool::cat));
        h.run(act{act_kind::writers, 6});
        another_store_kept(h, scratch.path());
    }
}

// Another store copied in 64 KiB pieces with a pause of 150 ms after each (a slow disk, a USB
// stick, a network file system) while the program reads: never damaged, and refused as another
// database once it holds still.
TEST(store_history, a_copy_that_pauses_is_never_damaged) {
    test_support::temp_dir scratch("mirv-store-history");
    history h(scratch.path(), 200, 2000);
    h.run(act{act_kind::start});
    h.run(act{act_kind::write, 3});
    h.run(copy_of(source::other, tool::pieces, 150, true));
    refused_as_another(h, h.run(act{act_kind::settle}));
    h.run(act{act_kind::status});
    h.run(act{act_kind::quit});
    h.finish();
    std::string why;
    const auto now = titles_in_store(h.store(), &why).value_or(std::set<std::string>{});
    for (const auto& t : titles_of_bytes_as_store(scratch.path(), h.other_bytes()))
        if (!now.count(t)) h.fault("a task of the copy is not in the file: " + t);
    EXPECT_TRUE(h.faults().empty()) << h.told();
}

// Another program's VACUUM with its checkpoints beside three writers of the program, five times:
// nothing refused but for a lock held (busy), the store sound, nothing set aside, every task kept.
TEST(store_history, another_programs_vacuum_beside_writers_is_no_copy) {
    test_support::temp_dir scratch("mirv-store-history");
    history h(scratch.path(), 600);
    h.run(act{act_kind::start});
    for (int i = 0; i < 5; ++i) {
        h.run(under_writers(act{act_kind::peer_vacuum}));
        h.run(act{act_kind::write, 2});
    }
    h.run(act{act_kind::status});
    runs_clean(h);
}

// The same bytes copied over the resting file with cat > (and cp), after the program wrote (its
// write kept in the log by another program's reader): nothing set aside, every acknowledged task
// kept.
TEST(store_history, the_same_bytes_put_back_are_the_same_store) {
    test_support::temp_dir scratch("mirv-store-history");
    history h(scratch.path());
    h.run(act{act_kind::start});
    for (int i = 0; i < 6; ++i) {
        act same{act_kind::same_bytes};
        same.by = i % 3 == 2 ? tool::cp : tool::cat;
        h.run(same);
    }
    if (h.same_copies() == 0) h.fault("no copy of the same bytes could be made");
    h.run(act{act_kind::settle});
    h.run(act{act_kind::write, 2});
    runs_clean(h);
}

// Bytes appended past the database's end (truncate -s +4096): the same store. Once the file
// holds still, nothing is refused; nothing is set aside.
TEST(store_history, bytes_appended_past_the_end_are_the_same_store) {
    test_support::temp_dir scratch("mirv-store-history");
    history h(scratch.path());
    h.run(act{act_kind::start});
    h.run(act{act_kind::write, 2});
    h.run(act{act_kind::append});
    h.run(act{act_kind::settle});
    for (const auto& answer : h.run(act{act_kind::write, 3}))
        if (answer != "ok") h.fault("a write after bytes were appended answered " + answer);
    if (const auto read = h.run(act{act_kind::read}); read.empty() || !starts_with(read.front(), "ok "))
        h.fault("a read after bytes were appended was refused");
    h.run(act{act_kind::status});
    runs_clean(h);
}

// Another program's .restore of another store (SQLite's backup, as the sqlite3 shell's
// .restore): the store's rows are the restored ones; the connections on the file are told it was
// replaced, and once opened again the program's writes go in; nothing is set aside.
TEST(store_history, a_restore_of_another_store_is_the_stores_content) {
    test_support::temp_dir scratch("mirv-store-history");
    history h(scratch.path(), 200, 120);
    h.run(act{act_kind::start});
    h.run(act{act_kind::write, 2});
    h.run(act{act_kind::peer_restore});
    h.run(act{act_kind::quit});
    h.run(act{act_kind::start});
    h.run(act{act_kind::write, 2});
    h.run(act{act_kind::read});
    h.run(act{act_kind::quit});
    h.finish();
    const int theirs = test_support::store_number(h.store(), "SELECT count(*) FROM tasks WHERE title LIKE '任务 %'");
    if (theirs != h.other_rows())
        h.fault("the restored store holds " + std::to_string(theirs) + " of its " + std::to_string(h.other_rows()) +
                " tasks");
    if (test_support::store_number(h.store(), "SELECT count(*) FROM tasks WHERE title = '" + h.last_title() + "'") != 1)
        h.fault("the write after the restore is not in the store");
    EXPECT_TRUE(h.faults().empty()) << h.told();
}

// A copy of another store stopped half way (the file shorter than it was): refused while it is
// written, then, once still, refused as another file or damaged (as SQLite says of the file),
// never acknowledged; the file is left byte for byte, across a restart too.
TEST(store_history, a_copy_stopped_half_way_is_refused_and_left_as_it_is) {
    test_support::temp_dir scratch("mirv-store-history");
    history h(scratch.path(), 600, 900);
    h.run(act{act_kind::start});
    h.run(act{act_kind::write, 2});
    h.run(act{act_kind::half});
    const auto settled = h.run(act{act_kind::settle});
    if (settled.empty() || !refusal_of(settled.back()) || refusal_of(settled.back()) == words::rewriting)
        h.fault("a write on a copy stopped half way was not refused in the words of a settled verdict");
    h.run(act{act_kind::status});
    h.run(act{act_kind::quit});
    h.run(act{act_kind::start});
    for (const auto& answer : h.run(act{act_kind::write, 1}))
        if (answer == "ok") h.fault("a write on a copy stopped half way was acknowledged after a restart");
    runs_clean(h);
}

// Between two runs, an earlier copy of this store put back over a file whose log still holds
// committed work (another program's reader kept it at the quit and was killed): the next start
// does not read the earlier copy through that log (its log goes aside and is listed, or the start
// is refused in words). The earlier copy differs from the file only past its first pages.
TEST(store_history, an_earlier_copy_put_back_between_runs_is_not_read_through_the_log) {
    test_support::temp_dir scratch("mirv-store-history");
    history h(scratch.path(), 600);
    h.run(act{act_kind::peer_update});
    h.run(act{act_kind::start});
    h.run(act{act_kind::quit_kept});
    const std::string kept = h.last_title();
    if (!h.wal_kept()) h.fault("the log was emptied at the quit: nothing to look at");
    h.run(copy_of(source::earlier));
    h.run(act{act_kind::start});
    h.run(act{act_kind::write, 1});
    h.run(act{act_kind::quit});
    h.finish();
    if (test_support::store_number(h.store(), "SELECT count(*) FROM tasks WHERE title = '" + kept + "'") != 0)
        h.fault("the earlier copy was read through the log of the file it replaced");
    EXPECT_TRUE(h.faults().empty()) << h.told();
}

}  // namespace
}  // namespace mirv
