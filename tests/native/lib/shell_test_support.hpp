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

namespace mirv::testing {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
class env_override {
public:
    ~env_override() {
        for (auto& [name, old] : saved_) {
            if (old) ::setenv(name.c_str(), old->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        ::tzset();
    }
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
        ::tzset();
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A temporary XDG_DATA_HOME; the per-user folder is `data_dir()` (not created).
class shell_test : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mirv-shell-test-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        env_.set("XDG_DATA_HOME", (root_ / "xdg").string());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path data_dir() const { return root_ / "xdg" / "com.volenix.mirv"; }
    fs::path crash_folder() const { return data_dir() / "crash"; }
    fs::path backup_folder() const { return data_dir() / "auto-backups"; }
    const fs::path& root() const { return root_; }

    // No per-user folder can be resolved.
    void remove_data_dir() {
        env_.set("XDG_DATA_HOME", std::nullopt);
        env_.set("HOME", std::nullopt);
    }

    // Calls a command as a page would and returns its answer.
    result<json> call(const std::string& cmd, json args = json::object()) {
        ipc_call c;
        c.window = "main";
        c.cmd = cmd;
        c.args = std::move(args);
        result<json> out = fail("no answer");
        app_.dispatch(c, [&out](result<json> r) { out = std::move(r); });
        return out;
    }

    static void write_text(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    static std::string read_text(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    env_override env_;
    fake_platform plat_;
    app app_{plat_};
    fs::path root_;
};

}  // namespace mirv::testing
