#include "shell/crash_log.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>

#include "config/identity.hpp"
#include "runtime/file_io.hpp"
#include "runtime/paths.hpp"
#include "runtime/posix_io.hpp"
#include "runtime/text.hpp"
#include "shell/crash_record.hpp"
#include "shell/crash_signal.hpp"
#include "shell/crash_symbols.hpp"

namespace mirv {

namespace fs = std::filesystem;

namespace {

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
    // Whole or not at all, and on disk with its folder entry.
    if (auto written = write_file_replacing(dir / crash_file_name(now, counter), record); !written) return written;
    prune_crash_logs(dir);
    return {};
}

// ---- the fault hook -------------------------------------------------------------------------

std::mutex hook_mutex;
std::atomic<bool> hook_installed{false};
fs::path* hook_dir = nullptr;  // set once, never freed

void write_stderr(const std::string& text) { (void)write_all(STDERR_FILENO, text); }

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
    } catch (...) {}
    return std::nullopt;
}

[[noreturn]] void abort_without_record() {
    mark_fatal_in_progress();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGABRT, &dfl, nullptr);
    std::abort();
}

[[noreturn]] void on_terminate() {
    switch (claim_fatal()) {
        case fatal_claim::other:
            // Another thread's fault is being recorded: that record is the one the process ends
            // with (or, when it takes too long, the abort of this one).
            wait_for_fatal_record();
            abort_without_record();
        case fatal_claim::again:
            // Ended again while writing its own record.
            abort_without_record();
        case fatal_claim::first: break;
    }
    try {
        auto message = exception_text(std::current_exception());
        write_panic_crash_log(unknown_fault_location, message ? &*message : nullptr);
    } catch (...) {}
    abort_without_record();
}

}  // namespace

// ---- the log --------------------------------------------------------------------------------

result<fs::path> crash_dir() {
    auto base = app_data_dir();
    if (!base) return base.err();
    return *base / "crash";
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
    std::uint64_t count = static_cast<std::uint64_t>(
        std::count_if(names.begin(), names.end(), [](const std::string& n) { return is_crash_file_name(n); }));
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

void install_panic_hook(app& a) {
    std::lock_guard<std::mutex> lock(hook_mutex);
    if (hook_installed) return;
    auto dir = crash_dir();
    if (!dir) return;
    hook_dir = new fs::path(*dir);
    // What an earlier run's fault left: a record cut short kept as one, told so; its frames
    // named; and no more records than the log keeps. Nothing of it may keep the program from
    // starting.
    try {
        tidy_crash_dir(*dir);
        prune_crash_logs(*dir);
    } catch (...) {}
    install_fatal_signal_writer(*dir);
    // The pages' script engine puts its own fault handlers over these when it starts, without
    // the alternate stacks: started now, its handlers are in place, and the writer's go on top
    // again, passing on to them what is theirs.
    a.plat().start_page_engine();
    reclaim_fatal_signals();
    std::set_terminate(&on_terminate);
    hook_installed = true;
}

bool panic_hook_installed() { return hook_installed; }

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
    if (claim_fatal() == fatal_claim::other) {
        // Another thread's fault is being recorded: the process ends with that record (or, when
        // it takes too long, here).
        wait_for_fatal_record();
        std::_Exit(101);
    }
    const std::string location =
        std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
    const std::string text(message);
    write_panic_crash_log(location, &text);
    std::fflush(nullptr);
    std::_Exit(101);
}

}  // namespace mirv
