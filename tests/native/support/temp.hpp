#pragma once
// Shared helpers of the native tests: a temporary folder removed afterwards, environment
// variables put back afterwards, and a temporary home whose XDG folders all point into one
// fresh folder.

#include <stdlib.h>
#include <time.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace mirv::test_support {

namespace fs = std::filesystem;

// Writes `text` as the whole file, creating its folder first.
inline void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The whole file ("" when it cannot be read).
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh folder (its canonical path), removed with everything in it at the end.
class temp_dir {
public:
    explicit temp_dir(const std::string& prefix = "mirv-test") {
        std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
        path_ = fs::canonical(tmpl);
    }
    // A server a test stopped may still be closing its connections to a store in the folder,
    // and SQLite removes a store's -wal and -shm as the last one closes: a removal that meets a
    // file going away (or a new one) is tried again, for a few seconds.
    ~temp_dir() {
        std::error_code ec;
        for (int i = 0; i < 250; ++i) {
            ec.clear();
            fs::remove_all(path_, ec);
            if (!ec) return;
            ::nanosleep(&retry_pause, nullptr);
        }
        std::fprintf(stderr, "could not remove %s: %s\n", path_.c_str(), ec.message().c_str());
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const fs::path& path() const { return path_; }

private:
    static constexpr timespec retry_pause{0, 20'000'000};
    fs::path path_;
};

// Sets environment variables and puts the old values back at the end. The time zone is read
// again after every change, so TZ takes effect at once.
class env_override {
public:
    env_override() = default;
    env_override(const env_override&) = delete;
    env_override& operator=(const env_override&) = delete;
    ~env_override() {
        for (auto& [name, old] : saved_) {
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        ::tzset();
    }
    // No value: the variable is removed.
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.count(name)) {
            const char* old = ::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
        ::tzset();
    }
    void set(const std::string& name, const fs::path& value) { set(name, std::optional<std::string>(value.string())); }
    void set(const std::string& name, const std::string& value) { set(name, std::optional<std::string>(value)); }
    void set(const std::string& name, const char* value) { set(name, std::optional<std::string>(value)); }
    void unset(const std::string& name) { set(name, std::optional<std::string>()); }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// One variable for the life of the guard.
class scoped_env {
public:
    scoped_env(const std::string& name, const std::optional<std::string>& value) { env_.set(name, value); }

private:
    env_override env_;
};

// The local time zone for the life of the guard.
class tz_guard : public scoped_env {
public:
    explicit tz_guard(const std::string& zone) : scoped_env("TZ", zone) {}
};

// A temporary home for one test: HOME and the XDG folders point into a fresh folder, which is
// removed (and the environment restored) afterwards.
class temp_env {
public:
    temp_env() : dir_("mirv-config"), root(dir_.path()) {
        env_.set("HOME", root / "home");
        env_.set("XDG_DATA_HOME", root / "data");
        env_.set("XDG_CONFIG_HOME", root / "config");
        env_.set("XDG_CACHE_HOME", root / "cache");
        env_.set("XDG_STATE_HOME", root / "state");
        for (const char* v :
             {"XDG_DOCUMENTS_DIR", "XDG_DOWNLOAD_DIR", "XDG_DESKTOP_DIR", "XDG_BIN_HOME", "XDG_RUNTIME_DIR", "TMPDIR"})
            env_.unset(v);
        fs::create_directories(root / "home");
    }

    void set(const std::string& name, const fs::path& value) { env_.set(name, value); }
    void set(const std::string& name, const std::string& value) { env_.set(name, value); }
    void unset(const std::string& name) { env_.unset(name); }

    fs::path app() const { return root / "data" / "com.volenix.mirv"; }
    fs::path home() const { return root / "home"; }

    static void write(const fs::path& p, const std::string& text) { write_file(p, text); }
    static std::string read(const fs::path& p) { return read_file(p); }

private:
    temp_dir dir_;
    env_override env_;  // after the folder: put back before the folder goes

public:
    const fs::path root;
};

}  // namespace mirv::test_support
