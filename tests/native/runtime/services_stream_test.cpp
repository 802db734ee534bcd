// The stream service's one-time addresses, behind the program's own access gate and file-system
// scopes: a read serves the file it opened once; a write puts its bytes at the final name only
// with its last piece; an address is spent by any request, refused to another window or a page
// not our own, and gone after its lifetime; a write that is refused, expires, is dropped or
// fails leaves nothing beside its target.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <set>

#include "access/access_list.hpp"
#include "access/fs_scope.hpp"
#include "runtime/fake/fake_platform.hpp"
#include "runtime/store/database_file.hpp"
#include "runtime/file_identity.hpp"
#include "runtime/services/stream_service.hpp"
#include "services_test_support.hpp"
#include "support/damaged_store.hpp"
#include "support/stream_request.hpp"
#include "support/temp.hpp"

namespace mirv {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// The files of a folder, by name.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// What a served file gives when it is read to its end.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

class stream_test : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_FALSE(tmp.path().empty());
        a.set_gate(check_access);
        make_service(std::chrono::milliseconds(60'000));
        fs::create_directories(tmp.path() / "docs");
    }

    void make_service(std::chrono::milliseconds lifetime) {
        stream_service::options o;
        o.lifetime = lifetime;
        o.now = [this] { return clock_now.load(); };
        o.sweeper = false;
        service = std::make_shared<stream_service>(fs_gate_as_command(scope, "plugin:fs|read_text_file"),
                                                   fs_gate_as_command(scope, "plugin:fs|write_text_file"), o);
        a.register_service("stream", service);
        serve_streams(a);
    }

    // One request as the page protocol hands it over; waits for its answer.
    stream_response request(const std::string& url, const std::string& method, std::string body = "",
                            const std::string& window = "main", bool local = true) {
        return test_support::send_stream_request(plat.stream, url, method, std::move(body), window, local);
    }

    // Asks for an address of `path`, which the page was let reach first (as a dialog does)
    // unless `reachable` is false.
    std::string open(const char* cmd, const fs::path& path, const std::string& window = "main", bool reachable = true) {
        if (reachable) {
            EXPECT_TRUE(scope->allow_path(path.string()).ok());
        }
        auto r = testing::call_sync(a, window, cmd, {{"path", path.string()}});
        if (!r) return "refused: " + r.error_text();
        return r->at("url").get<std::string>();
    }

    void advance(std::chrono::milliseconds by) { clock_now = clock_now.load() + by; }

    testing::temp_dir tmp;
    testing::scoped_env data{"XDG_DATA_HOME", (tmp.path() / "data").string()};
    fake_platform plat;
    app a{plat};
    std::shared_ptr<fs_runtime_scope> scope = std::make_shared<fs_runtime_scope>();
    std::atomic<stream_service::clock::time_point> clock_now{stream_service::clock::now()};
    std::shared_ptr<stream_service> service;
};

TEST_F(stream_test, a_read_address_serves_the_file_it_opened_once) {
    const fs::path file = tmp.path() / "docs" / "backup.json";
    write_file(file, "{\"format\":\"mirv-backup\"}");
    ASSERT_TRUE(scope->allow_path(file.string()).ok());
    auto opened = testing::call_sync(a, "main", "plugin:stream|open_read", {{"path", file.string()}});
    ASSERT_TRUE(opened) << opened.error_text();
    EXPECT_EQ(opened->at("size"), 24);
    EXPECT_EQ(opened->at("encoding"), "gzip");
    const std::string url = opened->at("url");
    // 128 random bits in hex; each address is new.
    EXPECT_TRUE(url.starts_with("mirv://localhost/.stream/"));
    EXPECT_EQ(url.size(), std::string("mirv://localhost/.stream/").size() + 32);
    EXPECT_NE(open("plugin:stream|open_read", file), url);

    // The file is replaced after the address was given: the address serves the file it opened.
    fs::rename(file, tmp.path() / "docs" / "old.json");
    write_file(file, "other");
    auto served = request(url, "GET");
    EXPECT_EQ(served.status, 200);
    EXPECT_TRUE(served.gzip);  // compressed on the way by the platform
    ASSERT_TRUE(served.file);
    EXPECT_EQ(read_all(served.file.get()), "{\"format\":\"mirv-backup\"}");

    EXPECT_EQ(request(url, "GET").status, 404);  // used
}

// A read that names the identity an earlier read answered gets the same file or none: one
// replaced by another file, rewritten or touched since is refused in words the page knows.
TEST_F(stream_test, a_read_by_identity_serves_only_the_file_read_before) {
    const fs::path file = tmp.path() / "docs" / "backup.json";
    write_file(file, "{\"tasks\":[1,2,3]}");
    ASSERT_TRUE(scope->allow_path(file.string()).ok());
    auto read = [&](const std::string& identity) {
        json args = {{"path", file.string()}};
        if (!identity.empty()) args["identity"] = identity;
        return testing::call_sync(a, "main", "plugin:stream|open_read", args);
    };
    auto first = read("");
    ASSERT_TRUE(first) << first.error_text();
    const std::string identity = first->at("identity");
    EXPECT_FALSE(identity.empty());
    // The same file, untouched: served, under the same identity.
    auto again = read(identity);
    ASSERT_TRUE(again) << again.error_text();
    EXPECT_EQ(again->at("identity"), identity);

    const struct {
        const char* what;
        std::function<void()> change;
    } changes[] = {
        {"another file renamed into its place",
         [&] {
             write_file(tmp.path() / "docs" / "empty.json", "{\"tasks\":[1,2,3]}");
             fs::rename(tmp.path() / "docs" / "empty.json", file);
         }},
        {"rewritten in place", [&] { write_file(file, "{\"tasks\":[]}"); }},
        {"touched", [&] { fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(1)); }},
    };
    std::string known = identity;
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        c.change();
        auto refused = read(known);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error_text(), "failed to read file `" + file.string() + "`: " + file_changed_cause);
        auto now = read("");
        ASSERT_TRUE(now) << now.error_text();
        EXPECT_NE(now->at("identity"), known);
        known = now->at("identity");
    }
    EXPECT_EQ(service->open_addresses(), 5u);
}

TEST_F(stream_test, addresses_only_for_paths_and_windows_the_file_service_admits) {
    const struct {
        const char* what;
        const char* cmd;
        std::string window;
        bool reachable;
        std::string refusal;
    } cases[] = {
        {"a read outside the scope", "plugin:stream|open_read", "main", false, "forbidden path: "},
        {"a write outside the scope", "plugin:stream|open_write", "main", false, "forbidden path: "},
        {"the widget's page", "plugin:stream|open_read", "widget", true, "not allowed on window `widget`"},
        {"the settings popup's page", "plugin:stream|open_write", "widget-settings", true,
         "not allowed on window `widget-settings`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string got = open(c.cmd, tmp.path() / "docs" / "a.json", c.window, c.reachable);
        EXPECT_TRUE(got.starts_with("refused: ")) << got;
        EXPECT_NE(got.find(c.refusal), std::string::npos) << got;
    }
    EXPECT_TRUE(names_in(tmp.path() / "docs").empty());
    EXPECT_EQ(service->open_addresses(), 0u);
}

// A store the program has open is SQLite's alone: neither it, nor a companion of it, nor the
// same file under another name gets a read address (a descriptor opened and closed beside
// SQLite's would drop the program's locks on it) or a write address (which would replace it).
TEST_F(stream_test, a_store_the_program_holds_is_neither_served_nor_replaced) {
    const fs::path store = tmp.path() / "docs" / "mirv.db";
    test_support::make_task_store(store, 5);
    const auto tasks = [&] { return test_support::store_text(store, "SELECT group_concat(title, '|') FROM tasks"); };
    const std::string rows = tasks();
    const file_identity inode = file_identity::of(store);
    database_open_options options;
    auto opened = open_database_file(store, options);
    ASSERT_TRUE(opened.ok()) << opened.error_text();
    ASSERT_TRUE(fs::exists(store.string() + "-wal"));
    fs::create_hard_link(store, tmp.path() / "docs" / "same.db");
    for (const char* cmd : {"plugin:stream|open_read", "plugin:stream|open_write"}) {
        for (const fs::path& p : {store, fs::path(store.string() + "-wal"), tmp.path() / "docs" / "same.db"}) {
            SCOPED_TRACE(std::string(cmd) + " " + p.filename().string());
            const std::string got = open(cmd, p);
            EXPECT_TRUE(got.starts_with("refused: ")) << got;
            EXPECT_NE(got.find("only through SQLite"), std::string::npos) << got;
        }
    }
    EXPECT_EQ(service->open_addresses(), 0u);
    close_database_connection(*opened);
    // Another file of the folder is served as before.
    write_file(tmp.path() / "docs" / "backup.json", "{}");
    EXPECT_FALSE(open("plugin:stream|open_read", tmp.path() / "docs" / "backup.json").starts_with("refused: "));
    // The store is the one it was, with the rows it had (the program may have given it an
    // identity of its own in its header meanwhile).
    EXPECT_TRUE(file_identity::of(store).same_inode(inode));
    EXPECT_EQ(tasks(), rows);
}

// The files of the store in the per-user folder, open or not (the store's logs, a restore's
// staged store): no address reads or replaces any of them.
TEST_F(stream_test, the_stores_files_in_the_per_user_folder_are_neither_served_nor_replaced) {
    const fs::path folder = tmp.path() / "data" / "com.volenix.mirv";
    fs::create_directories(folder);
    for (const char* name : {"mirv.db", "mirv.db-journal", "mirv-restoring.db", "mirv-restoring.db-wal"}) {
        write_file(folder / name, name);
        for (const char* cmd : {"plugin:stream|open_read", "plugin:stream|open_write"}) {
            SCOPED_TRACE(std::string(cmd) + " " + name);
            const std::string got = open(cmd, folder / name);
            EXPECT_TRUE(got.starts_with("refused: ")) << got;
            EXPECT_NE(got.find("program's store"), std::string::npos) << got;
        }
        EXPECT_EQ(read_file(folder / name), name);
    }
    EXPECT_EQ(service->open_addresses(), 0u);
    write_file(folder / "notes.json", "{}");
    EXPECT_FALSE(open("plugin:stream|open_read", folder / "notes.json").starts_with("refused: "));
}

TEST_F(stream_test, a_write_reaches_its_name_only_with_its_last_piece) {
    const fs::path file = tmp.path() / "docs" / "export.json";
    write_file(file, "old");
    std::string url = open("plugin:stream|open_write", file);
    ASSERT_TRUE(url.starts_with("mirv://")) << url;
    for (const char* piece : {"abc", "def"}) {
        auto r = request(url, "POST", piece);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(request(url, "POST", "again").status, 404);  // each address takes one request
        url = json::parse(r.body).at("next");
        // Until the end the file is as it was; the bytes wait beside it.
        EXPECT_EQ(read_file(file), "old");
        EXPECT_EQ(names_in(file.parent_path()).size(), 2u);
    }
    auto done = request(url, "PUT", "ghi");
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(json::parse(done.body), json({{"path", file.string()}}));
    EXPECT_EQ(read_file(file), "abcdefghi");
    EXPECT_EQ(names_in(file.parent_path()), std::set<std::string>{"export.json"});
}

TEST_F(stream_test, a_write_that_ends_otherwise_leaves_the_file_as_it_was_and_nothing_beside_it) {
    const fs::path file = tmp.path() / "docs" / "export.json";
    const struct {
        const char* what;
        std::function<int(stream_test&, const std::string& url)> end;  // the status of the request that ends it
    } cases[] = {
        {"dropped by the page", [](stream_test& t, const std::string& u) { return t.request(u, "DELETE").status; }},
        {"asked from another window",
         [](stream_test& t, const std::string& u) { return t.request(u, "PUT", "x", "widget").status; }},
        {"asked from a page not our own",
         [](stream_test& t, const std::string& u) { return t.request(u, "PUT", "x", "main", false).status; }},
        {"read as if it were a read address",
         [](stream_test& t, const std::string& u) { return t.request(u, "GET").status; }},
        {"expired",
         [](stream_test& t, const std::string& u) {
             t.advance(std::chrono::milliseconds(60'001));
             return t.request(u, "PUT", "x").status;
         }},
        {"expired, swept without a request",
         [](stream_test& t, const std::string&) {
             t.advance(std::chrono::milliseconds(60'000));
             t.service->sweep();
             return 0;
         }},
    };
    const std::map<std::string, int> statuses = {{"dropped by the page", 200},
                                                 {"asked from another window", 403},
                                                 {"asked from a page not our own", 403},
                                                 {"read as if it were a read address", 405},
                                                 {"expired", 404},
                                                 {"expired, swept without a request", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(file, "old");
        std::string url = open("plugin:stream|open_write", file);
        auto first = request(url, "POST", "new bytes");
        ASSERT_EQ(first.status, 200);
        url = json::parse(first.body).at("next");
        EXPECT_EQ(c.end(*this, url), statuses.at(c.what));
        service->finish_pending();  // the worker has dropped the file
        EXPECT_EQ(read_file(file), "old");
        EXPECT_EQ(names_in(file.parent_path()), std::set<std::string>{"export.json"});
        // Spent whatever came of it, also for the window it belongs to.
        EXPECT_EQ(request(url, "PUT", "x").status, 404);
        EXPECT_EQ(service->open_addresses(), 0u);
    }
}

TEST_F(stream_test, a_read_address_is_spent_by_another_window_and_gone_after_its_lifetime) {
    const fs::path file = tmp.path() / "docs" / "a.ics";
    write_file(file, "BEGIN:VCALENDAR");
    std::string url = open("plugin:stream|open_read", file);
    EXPECT_EQ(request(url, "GET", "", "widget").status, 403);
    EXPECT_EQ(request(url, "GET").status, 404);

    url = open("plugin:stream|open_read", file);
    advance(std::chrono::milliseconds(59'999));
    EXPECT_EQ(request(url, "GET").status, 200);
    url = open("plugin:stream|open_read", file);
    advance(std::chrono::milliseconds(60'000));
    auto late = request(url, "GET");
    EXPECT_EQ(late.status, 404);
    EXPECT_EQ(late.body, "unknown, used or expired address");
    EXPECT_EQ(request("mirv://localhost/.stream/0123456789abcdef0123456789abcdef", "GET").status, 404);
}

TEST_F(stream_test, offered_bytes_are_served_as_they_are_once_to_their_window_until_their_lifetime) {
    // Bytes as a server sent them, malformed UTF-8 and a NUL among them: served unchanged (the
    // page decodes them), as a file's read is (gzip on the way).
    const std::string bytes = std::string(
                                  "\xEF\xBB\xBF"
                                  "BEGIN:VCALENDAR\r\n\xFF\xC3(\xED\xA0\x80") +
                              '\0' + "完";
    struct {
        const char* what;
        std::string window;
        bool local;
        std::chrono::milliseconds after;
        int status;
    } cases[] = {
        {"its own window", "main", true, std::chrono::milliseconds(59'999), 200},
        {"another window", "widget", true, std::chrono::milliseconds(0), 403},
        {"a page not our own", "main", false, std::chrono::milliseconds(0), 403},
        {"after its lifetime", "main", true, std::chrono::milliseconds(60'000), 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto url = service->offer_bytes("main", bytes);
        ASSERT_TRUE(url) << url.error_text();
        EXPECT_TRUE(url->starts_with("mirv://localhost/.stream/"));
        EXPECT_EQ(service->open_addresses(), 1u);
        advance(c.after);
        auto served = request(*url, "GET", "", c.window, c.local);
        EXPECT_EQ(served.status, c.status);
        if (c.status == 200) {
            EXPECT_TRUE(served.gzip);
            ASSERT_TRUE(served.file);
            EXPECT_EQ(read_all(served.file.get()), bytes);
        } else {
            EXPECT_FALSE(served.file);
        }
        // Spent by any request, whatever came of it.
        EXPECT_EQ(request(*url, "GET").status, 404);
        EXPECT_EQ(service->open_addresses(), 0u);
    }
    // Nothing is a body too; a read address takes GET only (and is spent by the refusal).
    auto empty = service->offer_bytes("main", "");
    ASSERT_TRUE(empty);
    auto none = request(*empty, "GET");
    ASSERT_TRUE(none.file);
    EXPECT_EQ(read_all(none.file.get()), "");
    auto posted = service->offer_bytes("main", "x");
    ASSERT_TRUE(posted);
    EXPECT_EQ(request(*posted, "POST", "y").status, 405);
    EXPECT_EQ(request(*posted, "GET").status, 404);
}

TEST_F(stream_test, a_failed_write_answers_the_error_and_leaves_nothing) {
    const fs::path file = tmp.path() / "docs" / "big.json";
    write_file(file, "old");
    const std::string url = open("plugin:stream|open_write", file);
    // The file-size limit makes the write fail part way (no signal: the write answers EFBIG).
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    rlimit small = before;
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = request(url, "POST", std::string(5000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.starts_with("failed to write file `" + file.string() + "`: ")) << r.body;
    EXPECT_EQ(read_file(file), "old");
    EXPECT_EQ(names_in(file.parent_path()), std::set<std::string>{"big.json"});
}

TEST_F(stream_test, a_written_file_is_the_users_alone_in_the_per_user_folder_and_keeps_its_mode_elsewhere) {
    const fs::path own = tmp.path() / "data" / "com.volenix.mirv" / "export.json";
    fs::create_directories(own.parent_path());
    ASSERT_TRUE(scope->allow_path(own.string()).ok());
    const fs::path elsewhere = tmp.path() / "docs" / "shared.json";
    write_file(elsewhere, "old");
    ::chmod(elsewhere.c_str(), 0644);
    for (const auto& file : {own, elsewhere}) {
        const std::string url = open("plugin:stream|open_write", file);
        ASSERT_EQ(request(url, "PUT", "text").status, 200) << file;
    }
    struct stat st;
    ASSERT_EQ(::stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(stream_test, the_end_of_the_program_drops_every_write_not_finished) {
    const fs::path file = tmp.path() / "docs" / "late.json";
    const std::string url = open("plugin:stream|open_write", file);
    ASSERT_EQ(request(url, "POST", "part").status, 200);
    a.finish_pending_work();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(names_in(file.parent_path()).empty());
}

}  // namespace
}  // namespace mirv
