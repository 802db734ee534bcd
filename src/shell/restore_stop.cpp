#include "shell/restore_stop.hpp"

#ifndef MIRV_AUTOMATION
#define MIRV_AUTOMATION 0
#endif

#if MIRV_AUTOMATION

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/base_dirs.hpp"
#include "runtime/posix_io.hpp"
#include "runtime/store/restore.hpp"

namespace mirv {

namespace {

// Says where the restore stands, then never returns (the thread waits for the SIGKILL).
[[noreturn]] void stop_here(std::string_view step) {
    if (auto dir = real_app_data_dir()) {
        const std::string signal = (*dir / ("restore-stopped-" + std::string(step))).string();
        int fd = ::open(signal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)write_all(fd, step);
            (void)::fsync(fd);
            ::close(fd);
        }
    }
    for (;;) ::pause();
}

// Counts the task rows the page's import writes into the staged store.
void on_staged_write(void*, int op, const char*, const char* table, sqlite3_int64) {
    static int tasks = 0;
    if (op == SQLITE_INSERT && std::strcmp(table, "tasks") == 0 && ++tasks == 50) stop_here("import");
}

// Every connection this process opens: those on the staged store count their task rows.
int watch_staged(sqlite3* db, const char**, const sqlite3_api_routines*) {
    const char* file = sqlite3_db_filename(db, "main");
    const std::string_view name = file ? file : "";
    const std::string_view staged = restore_staged_name;
    if (name.size() > staged.size() && name.substr(name.size() - staged.size()) == staged &&
        name[name.size() - staged.size() - 1] == '/')
        sqlite3_update_hook(db, &on_staged_write, nullptr);
    return SQLITE_OK;
}

}  // namespace

void install_restore_stop() {
    const char* given = std::getenv("MIRV_AUTOMATION_RESTORE_STOP");
    if (!given || !*given) return;
    const std::string want = given;
    if (want == "import") {
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&watch_staged));
        return;
    }
    set_restore_step_hook([want](std::string_view step) {
        if (step == want) stop_here(step);
    });
}

}  // namespace mirv

#else

namespace mirv {

void install_restore_stop() {}

}  // namespace mirv

#endif
