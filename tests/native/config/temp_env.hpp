/*
 * Redirects environment variables for the life of one object. Both set and unset first record the
 * variable's old value in a shared map, and the destructor replays that map before deleting the
 * folder. The environment belongs to the whole process, so nested objects have to end in reverse
 * order of creation for the outermost values to come back.
 */
#pragma once
// A temporary home for one test: HOME and the XDG folders point into a fresh folder, which
// is removed (and the environment restored) afterwards.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace mirv::test_support {

class temp_env {
public:
    temp_env() {
        // mkdtemp writes the unique name over the six X characters, so it needs a buffer it may
        // change.
        std::string tmpl = (std::filesystem::temp_directory_path() / "mirv-config-XXXXXX").string();
        // Resolved through any links, so that tests can compare paths under root with canonical
        // ones.
        root = std::filesystem::canonical(::mkdtemp(tmpl.data()));
        set("HOME", root / "home");
        set("XDG_DATA_HOME", root / "data");
        set("XDG_CONFIG_HOME", root / "config");
        set("XDG_CACHE_HOME", root / "cache");
        set("XDG_STATE_HOME", root / "state");
        // Values from the developer's session would otherwise override the folders a test expects.
        // TMPDIR goes only after the temporary folder above was chosen with it.
        for (const char* v : {"XDG_DOCUMENTS_DIR", "XDG_DOWNLOAD_DIR", "XDG_DESKTOP_DIR", "XDG_BIN_HOME",
                              "XDG_RUNTIME_DIR", "TMPDIR"})
            unset(v);
        std::filesystem::create_directories(root / "home");
    }
    ~temp_env() {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    temp_env(const temp_env&) = delete;
    temp_env& operator=(const temp_env&) = delete;

    void set(const std::string& name, const std::filesystem::path& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

    std::filesystem::path app() const { return root / "data" / "com.volenix.mirv"; }
    std::filesystem::path home() const { return root / "home"; }

    static void write(const std::filesystem::path& p, const std::string& text) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path root;

private:
    void remember(const std::string& name) {
        // The first value seen is the one from before the test; a second set of the same name must
        // not replace it.
        if (saved_.count(name)) return;
        const char* v = ::getenv(name.c_str());
        // nullopt marks a variable that was unset, which is different from one set to an empty
        // string.
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace mirv::test_support
