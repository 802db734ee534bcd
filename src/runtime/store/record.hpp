#pragma once
// The record of one store file (runtime/store/database_file.hpp): how it stands, which file it is (as
// SQLite's descriptor showed it), its integrity checks, and the program's connections on it.
// Shared by every connection on the file; the registry in runtime/database_file.cpp keeps it.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runtime/store/check.hpp"
#include "runtime/store/database_file.hpp"
#include "runtime/file_identity.hpp"
#include "runtime/store/vfs.hpp"

namespace mirv {

class database_file;

// What a record asks of the registry (runtime/database_file.cpp).
namespace database_record_calls {
// Tells the listeners of on_database_status_change.
void notify_change();
// The file is no longer written by the program (found damaged, or held back): while it is at its
// path, the logs beside it are noted as its own.
void note_logs_of(const database_file& file);
// The quick check found the file sound: a store without an identity of its own gets one (before
// the check's waiters wake, briefly; after, with patience, when it has none yet).
void check_passed(database_file& file, bool woken);
}  // namespace database_record_calls

// The record of one file, shared by every connection on it. The registry keeps it while it is
// the record of the file at its path, and after that until nothing holds it any more (its
// connections closed); it goes on a thread that opens or closes a connection, never on its
// check's thread, and its check's thread ends (joined) before the rest of it goes.
class database_file {
public:
    explicit database_file(std::filesystem::path real)
        : real_(std::move(real)),
          check_(real_,
                 database_check::reports{[this](bool full, const database_check_outcome& out) { on_check(full, out); },
                                         [this] {
                                             database_record_calls::notify_change();
                                             if (passed_.exchange(false))
                                                 database_record_calls::check_passed(*this, true);
                                         }}) {}
    database_file(const database_file&) = delete;
    database_file& operator=(const database_file&) = delete;

    const std::filesystem::path& path() const { return real_; }
    database_check& check() { return check_; }

    // How the file stands, as others are told: while an open looks at the file again (its cause
    // cleared for the look), what stood before it, until the open finds it again or gets through.
    database_status status() const { return status_as(true); }
    // How the open under way finds it now (for the open itself).
    database_status status_now() const { return status_as(false); }

    bool set_aside() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return set_aside_;
    }

    bool replaced() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return replaced_;
    }

    // Why a write must not go through; nothing when it may.
    const char* refusal() const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (set_aside_ || status_.condition == database_condition::damaged) return damaged_refusal;
        if (replaced_) return replaced_refusal;
        if (status_.condition == database_condition::unusable && status_.cause == "unchecked") return unchecked_refusal;
        if (status_.condition == database_condition::unusable && status_.cause == "busy") return busy_refusal;
        if (status_.condition == database_condition::read_only) return read_only_refusal;
        return nullptr;
    }

    // The check found the file sound, and nothing since found it damaged.
    bool sound() const {
        if (!check_.passed()) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        return status_.condition != database_condition::damaged && status_.condition != database_condition::unusable;
    }

    // Whether the WAL may be copied into the file: only once the check found it sound, while it
    // is the store, and while the log is its own (runtime/store/database_file.cpp looks at the
    // header on the disk first).
    bool may_checkpoint() const {
        if (!sound()) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        return !set_aside_ && !log_aside_;
    }

    // True when this changed the record (it was not damaged before). From then on nothing of the
    // program writes the file or its logs, which the note of its logs says.
    bool mark_damaged(const std::string& detail) {
        bool changed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            changed = mark_damaged_locked(detail);
        }
        if (changed) {
            check_.retire();
            database_record_calls::note_logs_of(*this);
        }
        return changed;
    }

    void mark_read_only(const std::string& cause, const std::string& detail) {
        std::lock_guard<std::mutex> lock(mutex_);
        shown_.reset();
        if (status_.condition == database_condition::damaged) return;
        status_.condition = database_condition::read_only;
        status_.cause = cause;
        status_.detail = detail;
    }

    void mark_unusable(const std::string& cause, const std::string& part, const std::string& owner,
                       const std::string& detail) {
        std::lock_guard<std::mutex> lock(mutex_);
        shown_.reset();
        if (status_.condition == database_condition::damaged) return;
        status_.condition = database_condition::unusable;
        status_.cause = cause;
        status_.part = part;
        status_.owner = owner;
        status_.detail = detail;
    }

    // Back to ok before an open looks at the file again (only a damaged file stays as it is). A
    // file whose check could not run is checked again. A file another program held stays so for
    // an open that only reads (it neither checks first nor switches the file to WAL). True when
    // another program held the file.
    bool clear_unusable(bool writer) {
        const bool passed = check_.passed();
        bool recheck, held;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (status_.condition != database_condition::unusable) return false;
            held = status_.cause == "busy";
            if (held && !writer) return false;
            recheck = !passed && (held || status_.cause == "unchecked");
            // Others go on being told what stood before, until this open finds it again or gets
            // through (a status asked meanwhile would say the file is fine).
            if (!shown_) shown_ = status_;
            database_status fresh;
            fresh.user = status_.user;
            status_ = std::move(fresh);
        }
        if (recheck) check_.forget_answer();
        return held;
    }

    // Another program held the file when the switch to WAL needed it (a check it kept from
    // running is `on_check`'s to say): writes are held back (`busy_refusal`) until an open gets
    // through. Not over damage or another cause.
    void mark_held(const std::string& detail) {
        std::lock_guard<std::mutex> lock(mutex_);
        shown_.reset();
        if (status_.condition != database_condition::ok) return;
        status_.condition = database_condition::unusable;
        status_.cause = "busy";
        status_.detail = detail;
    }
    // An open got through: whatever held the file has let go, unless it kept the check from
    // running (that is no pass). True when that changed the record.
    bool clear_held() {
        if (!check_.passed()) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        shown_.reset();
        return clear_unusable_for("busy");
    }

    // Moved out of the way by the program itself (a damaged store set aside, a restored one put
    // in its place): its connections open again, on the new file.
    void mark_set_aside() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            set_aside_ = true;
        }
        check_.stop();
    }

    // No longer the file at the store's path (moved away, deleted, another put there): nothing
    // is written into it any more, and its connections open again on the file now there.
    void mark_replaced() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (replaced_) return;
            replaced_ = true;
        }
        check_.stop();
    }
    // Another store's header stands in the file on the disk while the program's log is beside it
    // (a copy written over the file in place): replaced, and nothing of the log is copied into
    // it; once the last connection has closed, the log goes aside. True when this changed the
    // record.
    bool mark_log_aside() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (log_aside_) return false;
            log_aside_ = true;
            replaced_ = true;
        }
        check_.stop();
        return true;
    }
    bool log_aside() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_aside_;
    }

    // The file was written by a newer program (its schema is above what this build knows): it is
    // never written, not even to copy a log into it at rest.
    void mark_newer() {
        std::lock_guard<std::mutex> lock(mutex_);
        newer_ = true;
    }
    bool newer() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return newer_;
    }

    // The store the file holds: the identity its header names as SQLite reads it (0: none given
    // yet), and the one this process is giving it (committed or about to be).
    std::uint32_t store_id() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return store_id_;
    }
    void set_store_id(std::uint32_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        store_id_ = id;
    }
    void giving_id(std::uint32_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        giving_id_ = id;
    }
    // Whether `id`, as a connection reads it now, is this store's: its own, or the one this
    // process gives it.
    bool names_this_store(std::uint32_t id) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return id == store_id_ || (giving_id_ != 0 && id == giving_id_);
    }
    // The identity this process gave the store has been committed.
    void given(std::uint32_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        store_id_ = id;
        giving_id_ = 0;
    }
    // The store an open found in the file (the identity its header names): the record's, or, for a
    // record that has not had a connection yet, it becomes the record's. False for another store
    // (the record is for the one it had).
    bool takes_store(std::uint32_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!identity_.known && !store_known_) {
            store_id_ = id;
            store_known_ = true;
            return true;
        }
        store_known_ = true;
        return id == store_id_ || (giving_id_ != 0 && id == giving_id_);
    }
    // Whether `id` is the record's store, or may be (a record that has not had a connection yet
    // takes the store an open finds).
    bool names_store(std::uint32_t id) const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!identity_.known && !store_known_) return true;
        return id == store_id_ || (giving_id_ != 0 && id == giving_id_);
    }
    // What is heard of the file's writes, kept while the record is (the store rests closed between
    // uses: a write of another program meanwhile is heard too).
    void hold_hearing(std::shared_ptr<const store_hearing> heard) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!heard_) heard_ = std::move(heard);
    }
    std::shared_ptr<const store_hearing> hearing() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return heard_;
    }

    // Whether the file's header as it stands on the disk (`present`: a database header at all;
    // `id`: the identity it names) is another store's than this record's: a header naming another
    // identity; or none, or no identity, where the disk has shown this store's before (a store
    // whose identity is still only in its log, or a file SQLite has copied nothing into yet, shows
    // neither).
    bool disk_holds_another(bool present, std::uint32_t id) const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!present) return header_seen_;
        if (id == 0) return id_on_disk_seen_;
        return !(id == store_id_ || (giving_id_ != 0 && id == giving_id_));
    }
    // Whether the disk has shown a database header since the record was made.
    bool header_seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return header_seen_;
    }
    // The file's header on the disk as an open or a checkpoint found it, naming this store.
    void saw_on_disk(bool present, std::uint32_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!present) return;
        header_seen_ = true;
        if (id != 0 && (id == store_id_ || (giving_id_ != 0 && id == giving_id_))) id_on_disk_seen_ = true;
    }

    // Whether `now` is still the file found damaged: nothing here writes a damaged file, so
    // another file, or other bytes in it (its size, its first page), is another file put in its
    // place (or written over it). Its times say nothing: a touched file is the same file. A file
    // that left the path while its bytes were read (a restore moving it aside) was not read, and
    // is not judged another: it counts as the damaged one until a reading of it stands.
    bool is_damaged_file(const file_state& now) const { return judged_damaged_file(now).value_or(true); }
    // A damaged record whose file another one took the place of (renamed there or written over
    // it). With nothing at the path the record stays: a restore moves the file aside before it
    // renames the restored one in; so it does when the file leaves the path while it is looked at.
    bool damaged_file_replaced() const {
        if (status().condition != database_condition::damaged) return false;
        for (int look = 0; look < 3; ++look) {
            const file_state now = file_state::of(real_);
            if (!now.id.known) return false;
            if (auto judged = judged_damaged_file(now)) return !*judged;
        }
        return false;
    }

    // The file the record is about, once one was opened: another one at the path (the first moved
    // away, a new one made there) is another file with a record of its own. Its write-ahead log
    // and shared-memory index too, once SQLite made them beside it.
    void note_opened(const file_identity& file, const file_identity& wal, const file_identity& shm) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!identity_.known) identity_ = file;
        if (!wal_.known) wal_ = wal;
        if (!shm_.known) shm_ = shm;
    }
    file_identity identity() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return identity_;
    }
    file_identity wal_identity() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return wal_;
    }
    // Another file than this one's stands at the path (while a connection holds this one, its
    // inode is not given to another, so the inode tells).
    bool is_other_file(const file_identity& now) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return identity_.known && now.known && !identity_.same_inode(now);
    }
    // The file at the store's path is no longer this one (or there is none).
    bool moved_away() const {
        const file_identity now = file_identity::of(real_);
        std::lock_guard<std::mutex> lock(mutex_);
        return identity_.known && !identity_.same_inode(now);
    }
    // Whether the log or the shared-memory index at the store's path is this file's: a
    // connection of this process on another file there would read the log as its own, or share
    // the index (SQLite keeps one per file, by its inode, and a process's locks do not keep out
    // its own), and so break it under this file's connections.
    bool holds_logs_at_path() const {
        const file_identity wal = file_identity::of(real_.string() + "-wal");
        const file_identity shm = file_identity::of(real_.string() + "-shm");
        std::lock_guard<std::mutex> lock(mutex_);
        return wal_.same_inode(wal) || shm_.same_inode(shm);
    }
    // Whether this record, with nothing open on its file, may serve the file now at its path:
    // only when that is provably its file (the same inode, born at the same time); whether it
    // still holds the same store, the open's reading of its header tells (`takes_store`). Its
    // check's answer then holds for it; what the file's mode allows, and the log and index beside
    // it, are looked at again at its next open.
    bool serves_again(const file_identity& now) {
        if (!idle()) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        if (replaced_ || !identity_.provably_same(now)) return false;
        if (status_.condition == database_condition::read_only) {
            database_status fresh;
            fresh.user = status_.user;
            status_ = std::move(fresh);
        }
        wal_ = {};
        shm_ = {};
        return true;
    }

    void set_user(std::string user) {
        std::lock_guard<std::mutex> lock(mutex_);
        status_.user = std::move(user);
    }

    // The user_version a check read from the copy of a file it rolled back from a hot journal.
    std::optional<int> checked_version() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return checked_version_;
    }

    // An open of the file under way (from record_for to the end of open_database_file).
    void begin_open() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++opening_;
    }
    void end_open() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--opening_ == 0) shown_.reset();
    }
    // Whether the record may give way to a new one for whatever file is at its path now: nothing
    // is open on its file nor opening, and it holds nothing to remember (neither damage nor a
    // check that could not run).
    bool idle() const {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (opening_ > 0 || set_aside_) return false;
            if (status_.condition == database_condition::damaged || status_.condition == database_condition::unusable)
                return false;
        }
        return check_.unused();
    }

    // Every SQLite connection opened here on the file, counted by its check (which runs while
    // there are any). Closing answers how many stay open.
    void handle_opened() { check_.connection_opened(); }
    int handle_closed() { return check_.connection_closed(); }
    // Of those, the ones that may write: true when this one is the first such.
    bool writer_opened() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ++writers_ == 1;
    }
    void writer_closed() {
        std::lock_guard<std::mutex> lock(mutex_);
        --writers_;
    }
    int writers() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return writers_;
    }
    // The writer about to close is the last one of the program on the file.
    bool last_writer() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return writers_ == 1;
    }
    // The store's identity given on the check's thread goes through a connection of its own,
    // opened only while the program has writers on the file and held under `giving()`. The last
    // writer's close holds it too, having told a giving under way to stop asking for the lock
    // (`giving_stopped`), so that no connection of the program outlives its last writer.
    std::unique_lock<std::mutex> giving() { return std::unique_lock<std::mutex>(giving_); }
    std::unique_lock<std::mutex> stop_giving() {
        ++giving_stops_;
        std::unique_lock<std::mutex> held(giving_);
        --giving_stops_;
        return held;
    }
    bool giving_stopped() const { return giving_stops_.load() > 0; }
    // Connections of the program are open on the file, or one is being opened.
    bool busy() const {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (opening_ > 0) return true;
        }
        return check_.connections() > 0;
    }
    bool in_use() const { return check_.connections() > 0; }
    bool unused() const { return check_.unused(); }
    // Waits until no connection is open on the file, the checks' included; false at the deadline.
    bool wait_released(std::chrono::steady_clock::time_point deadline) { return check_.wait_unused(deadline); }

private:
    // Called with the record's lock held: an unusable record for `cause` goes back to a fresh
    // one (the person's own settings kept). True when it stood so.
    bool clear_unusable_for(const char* cause) {
        if (status_.condition != database_condition::unusable || status_.cause != cause) return false;
        database_status fresh;
        fresh.user = status_.user;
        status_ = std::move(fresh);
        return true;
    }

    database_status status_as(bool shown) const {
        // The check's own state first: its lock is never taken inside this record's.
        const bool answered = check_.answered();
        const int waits = check_.commit_waits();
        std::lock_guard<std::mutex> lock(mutex_);
        database_status s = shown && shown_ ? *shown_ : status_;
        s.checked = answered;
        s.check_waits = waits;
        return s;
    }

    // is_damaged_file's answer, or none when its bytes could not be read (the file was away just
    // then) or the file at the path was another one (or none) by the time they had been.
    std::optional<bool> judged_damaged_file(const file_state& now) const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_.condition != database_condition::damaged) return false;
        if (damaged_as_.id.provably_other(now.id)) return false;
        const store_contents bytes = store_contents_at(real_);
        if (!bytes.known || !now.id.same_inode(file_state::of(real_).id)) return std::nullopt;
        return damaged_bytes_.same_bytes(bytes);
    }

    // mark_damaged with `mutex_` held.
    bool mark_damaged_locked(const std::string& detail) {
        shown_.reset();
        if (status_.condition == database_condition::damaged) return false;
        damaged_as_ = file_state::of(real_);
        damaged_bytes_ = store_contents_at(real_);
        status_.condition = database_condition::damaged;
        status_.cause = "damaged";
        status_.part.clear();
        status_.owner.clear();
        status_.detail = detail;
        return true;
    }

    // What a check found, on the check's thread: damage makes the file damaged; a quick check
    // that could not run holds writes back as damage does, until a check can run; a quick check
    // interrupted (quitting) finds nothing.
    void on_check(bool full, const database_check_outcome& out) {
        bool damaged = false;
        bool held_back = false;
        bool passed = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!out.damage.empty()) {
                damaged = mark_damaged_locked(out.damage);
            } else if (!full && !out.unchecked.empty() && status_.condition == database_condition::ok) {
                shown_.reset();
                status_.condition = database_condition::unusable;
                // Another program's lock while an open waits for the check (a file not in WAL mode
                // yet): said as such, and the open's caller tries again. One met by a check that
                // runs after the open (a file in WAL mode) leaves the file unchecked.
                status_.cause = out.held && opening_ > 0 ? "busy" : "unchecked";
                status_.part.clear();
                status_.owner.clear();
                status_.detail = "integrity check not run: " + out.unchecked;
                held_back = true;
            }
            if (!full && out.user_version) checked_version_ = out.user_version;
            passed = !full && !out.interrupted && out.damage.empty() && out.unchecked.empty() &&
                     status_.condition == database_condition::ok;
        }
        if (damaged) check_.retire();
        // Nothing of the program writes the file or its logs from now on.
        if (damaged || held_back) database_record_calls::note_logs_of(*this);
        // The quick check's answer is told once the waiters have woken (the check's `told`).
        if (full && damaged) database_record_calls::notify_change();
        if (passed) {
            database_record_calls::check_passed(*this, false);
            passed_.store(true);
        }
    }

    const std::filesystem::path real_;
    mutable std::mutex mutex_;
    database_status status_;
    std::optional<database_status> shown_;  // what others are told while an open looks again
    bool set_aside_ = false;
    bool replaced_ = false;
    bool log_aside_ = false;
    bool newer_ = false;
    std::uint32_t store_id_ = 0;    // the identity the store's header names
    std::uint32_t giving_id_ = 0;   // one this process gives it now
    bool store_known_ = false;      // an open read which store the file holds
    bool header_seen_ = false;      // the disk has shown a database header
    bool id_on_disk_seen_ = false;  // and one naming this store
    std::shared_ptr<const store_hearing> heard_;
    file_state damaged_as_;         // the file as it was when found damaged
    store_contents damaged_bytes_;  // and what it held
    file_identity identity_;
    file_identity wal_;
    file_identity shm_;
    std::optional<int> checked_version_;
    int writers_ = 0;  // connections open that may write
    int opening_ = 0;
    std::atomic<bool> passed_{false};  // the quick check passed and has not been told yet
    std::mutex giving_;                // never held with `mutex_`
    std::atomic<int> giving_stops_{0};
    // Last: its thread ends before the rest of the record goes.
    database_check check_;
};

}  // namespace mirv
