#pragma once
// Helpers for the shell's tests: a fresh per-user folder for each test, environment
// variables restored afterwards, and calls dispatched like a page's.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "runtime/app.hpp"
#include "runtime/fake/fake_platform.hpp"
#include "support/temp.hpp"

namespace mirv::testing {

namespace fs = std::filesystem;

using test_support::env_override;

// A temporary XDG_DATA_HOME; the per-user folder is `data_dir()` (not created).
class shell_test : public ::testing::Test {
protected:
    void SetUp() override { env_.set("XDG_DATA_HOME", (root_ / "xdg").string()); }

    fs::path data_dir() const { return root_ / "xdg" / "com.volenix.mirv"; }
    fs::path crash_folder() const { return data_dir() / "crash"; }
    fs::path backup_folder() const { return data_dir() / "auto-backups"; }
    const fs::path& root() const { return root_; }

    // No per-user folder can be resolved.
    void remove_data_dir() {
        env_.set("XDG_DATA_HOME", std::nullopt);
        env_.set("HOME", std::nullopt);
    }

    // Calls a command as the main window's page would and returns its answer.
    result<json> call(const std::string& cmd, json args = json::object()) {
        return call_from("main", cmd, std::move(args));
    }

    // Calls a command as the page in `window` would (`local`: one of the program's own pages).
    result<json> call_from(const std::string& window, const std::string& cmd, json args = json::object(),
                           bool local = true) {
        ipc_call c;
        c.window = window;
        c.local = local;
        c.cmd = cmd;
        c.args = std::move(args);
        result<json> out = fail("no answer");
        app_.dispatch(c, [&out](result<json> r) { out = std::move(r); });
        return out;
    }

    static void write_text(const fs::path& p, const std::string& text) { test_support::write_file(p, text); }
    static std::string read_text(const fs::path& p) { return test_support::read_file(p); }

    test_support::temp_dir dir_{"mirv-shell-test"};
    const fs::path root_ = dir_.path();
    env_override env_;
    fake_platform plat_;
    app app_{plat_};
};

}  // namespace mirv::testing
