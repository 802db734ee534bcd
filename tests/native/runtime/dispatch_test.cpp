// The dispatcher and the argument reader: exact-name matching, the runtime's texts for unknown
// commands and bad arguments, reading order, no silent numeric conversion.

#include <gtest/gtest.h>

#include "shell/window_commands.hpp"
#include "runtime/app.hpp"
#include "runtime/services/event_service.hpp"
#include "runtime/fake/fake_platform.hpp"

using namespace mirv;

namespace {

// The reply flattened into plain fields. The defaults matter: if a dispatch never answers, the
// result reads as a failure with an empty error text.
struct answer {
    bool ok = false;
    json value;
    std::string error;
};

// One program instance on a fake platform. `plat` is declared before `a` because `a` is built from
// it and must be destroyed first. The command bodies capture `this`, so a fixture must not be
// copied or moved once it is built.
struct fixture {
    fake_platform plat;
    app a{plat};
    // Raised by the bodies below only after their last argument has been read, so zero after a
    // failed call shows that the argument error returned early. Commands from
    // `register_window_commands` do not count here.
    int bodies_run = 0;

    fixture() {
        register_window_commands(a);
        // Shapes of the registry's real commands: an i64 then two texts; u16 between booleans.
        a.commands().add("tray_next", [this](app&, const ipc_call& c) -> result<json> {
            args_reader r(c);
            // Each read returns at its first error, so the order of the reads decides which key an
            // error names: with no arguments at all the answer speaks of `taskId`, never of
            // `label` or `tooltip`.
            auto id = r.i64("taskId");
            if (!id) return id.err();
            auto label = r.text("label");
            if (!label) return label.err();
            auto tooltip = r.text("tooltip");
            if (!tooltip) return tooltip.err();
            ++bodies_run;
            return json(nullptr);
        });
        a.commands().add("agent_set_config", [this](app&, const ipc_call& c) -> result<json> {
            args_reader r(c);
            auto enabled = r.boolean("enabled");
            if (!enabled) return enabled.err();
            auto port = r.u16("port");
            if (!port) return port.err();
            auto lan = r.boolean("allowLan");
            if (!lan) return lan.err();
            ++bodies_run;
            // Echoes the number as read, so a caller can see that 65535 came through unchanged.
            return json(*port);
        });
        a.commands().add("widget_move", [this](app&, const ipc_call& c) -> result<json> {
            args_reader r(c);
            auto x = r.i32("x");
            if (!x) return x.err();
            auto y = r.i32("y");
            if (!y) return y.err();
            ++bodies_run;
            return json(nullptr);
        });
        a.commands().add("auto_backup_delete", [this](app&, const ipc_call& c) -> result<json> {
            args_reader r(c);
            auto names = r.text_list("names");
            if (!names) return names.err();
            ++bodies_run;
            return json(names->size());
        });
    }

    // Calls as window "main", from one of the program's own pages unless `local` is false. Tests
    // that need another window fill in an `ipc_call` themselves.
    answer call(const std::string& cmd, json args = json::object(), bool bytes = false, bool local = true) {
        ipc_call c;
        c.window = "main";
        c.local = local;
        c.cmd = cmd;
        c.args = std::move(args);
        c.bytes = bytes;
        answer out;
        // The callback writes into the local `out` by reference, and `out` is returned straight
        // after. This works only for commands that answer before `dispatch` returns.
        a.dispatch(c, [&](result<json> r) {
            out.ok = r.ok();
            if (r.ok())
                out.value = r.value();
            else
                out.error = r.error_text();
        });
        return out;
    }
};

}  // namespace

TEST(Dispatch, AppVersionWithOrWithoutArguments) {
    fixture f;
    // The command reads no arguments, so an unknown key and even a null in place of the object
    // must make no difference.
    for (json args : {json::object(), json{{"extra", 1}}, json(nullptr)}) {
        auto r = f.call("app_version", args);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.value, "0.31.1");
    }
}

TEST(Dispatch, WidgetRepaintAnswersNull) {
    fixture f;
    auto r = f.call("widget_repaint");
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.value.is_null());
    // Shows that the command reached the platform exactly once, which the null answer alone would
    // not tell.
    EXPECT_EQ(f.plat.repaints, 1);
}

// The windows made after the start come when the main page says it has drawn; no other page
// (nor a page that is not the program's own) may say so for it.
TEST(Dispatch, MainPageStartWordsAreTheMainPagesOnly) {
    fixture f;
    // `made` stands for both expectations: the call succeeds, and the later windows are made
    // exactly once.
    struct row {
        const char* window;
        bool local;
        bool made;
    };
    // The third row has the right window name but a foreign page, so the name alone must not be
    // enough. The accepted row comes last, after the refusals have been tried on the same fixture.
    for (const row& r : {row{"widget", true, false}, row{"widget-settings", true, false}, row{"main", false, false},
                         row{"main", true, true}}) {
        ipc_call c;
        c.window = r.window;
        c.local = r.local;
        c.cmd = "main_page_drawn";
        c.args = json::object();
        // The fixture is shared by the rows and the counter keeps running, so each row is judged
        // by the difference.
        const int before = f.plat.later_windows_made;
        bool ok = false;
        f.a.dispatch(c, [&](result<json> answer) { ok = answer.ok(); });
        EXPECT_EQ(ok, r.made) << r.window << " " << r.local;
        EXPECT_EQ(f.plat.later_windows_made - before, r.made ? 1 : 0) << r.window << " " << r.local;
        // So is the word that the start's work is over (the memory it used goes back).
        c.cmd = "main_page_at_rest";
        // Cleared so that the success of the first dispatch cannot stand in for a second one that
        // failed to answer.
        ok = false;
        f.a.dispatch(c, [&](result<json> answer) { ok = answer.ok(); });
        EXPECT_EQ(ok, r.made) << "at rest: " << r.window << " " << r.local;
    }
}

TEST(Dispatch, NamesMatchExactly) {
    fixture f;
    // Wrong case, one letter short, a space at either end, and the empty name. The name is put
    // into the error as it came, so the empty one gives "Command  not found" with two spaces.
    for (const char* name : {"App_version", "app_versio", "app_version ", " app_version", "APP_VERSION", ""}) {
        auto r = f.call(name);
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.error, std::string("Command ") + name + " not found");
    }
}

TEST(Dispatch, ArgumentErrors) {
    // How the two texts combine: `expected` is compared whole, `contains` is searched for within
    // the error, and only a row with both null must succeed. A row with a null `expected` and a
    // set `contains` is still a failure case.
    struct row {
        const char* cmd;
        json args;
        const char* expected;  // full text, or nullptr when the call must succeed
        const char* contains = nullptr;
    };
    // Pairs worth keeping together: 3.0 is refused like 3.5, since a floating point number is not
    // taken as an integer even when whole. For i32, 2147483648 is one past the top and fails,
    // while -2147483648 and 2147483647 are the limits and pass. An array in place of the argument
    // object has no keys, so it answers as a missing `taskId`.
    const row rows[] = {
        {"tray_next", json::object(),
         "invalid args `taskId` for command `tray_next`: command tray_next missing required key taskId"},
        {"tray_next",
         {{"taskId", "12"}, {"label", "a"}, {"tooltip", "b"}},
         nullptr,
         "invalid args `taskId` for command `tray_next`: invalid type: string \"12\""},
        {"tray_next",
         {{"taskId", 3.5}, {"label", "a"}, {"tooltip", "b"}},
         nullptr,
         "invalid args `taskId` for command `tray_next`: invalid type: floating point"},
        {"tray_next", {{"taskId", 3.0}, {"label", "a"}, {"tooltip", "b"}}, nullptr, "invalid args `taskId`"},
        {"tray_next", {{"taskId", nullptr}, {"label", "a"}, {"tooltip", "b"}}, nullptr, "invalid args `taskId`"},
        {"tray_next",
         {{"taskId", 7}, {"tooltip", "b"}},
         "invalid args `label` for command `tray_next`: command tray_next missing required key label"},
        {"tray_next",
         {{"taskId", 7}, {"label", 5}, {"tooltip", "b"}},
         nullptr,
         "invalid args `label` for command `tray_next`: invalid type: integer `5`, expected a string"},
        {"agent_set_config",
         {{"enabled", true}, {"port", 70000}, {"allowLan", false}},
         "invalid args `port` for command `agent_set_config`: invalid value: integer `70000`, expected u16"},
        {"agent_set_config",
         {{"enabled", true}, {"port", -1}, {"allowLan", false}},
         "invalid args `port` for command `agent_set_config`: invalid value: integer `-1`, expected u16"},
        {"agent_set_config",
         {{"enabled", "yes"}, {"port", 7717}, {"allowLan", false}},
         nullptr,
         "invalid args `enabled`"},
        {"widget_move",
         {{"x", 2147483648LL}, {"y", 0}},
         nullptr,
         "invalid args `x` for command `widget_move`: invalid value"},
        {"widget_move", {{"x", -2147483648LL}, {"y", 2147483647}}, nullptr, nullptr},
        {"auto_backup_delete", {{"names", json::array({"a", 1})}}, nullptr, "invalid args `names`"},
        {"auto_backup_delete",
         {{"names", "a"}},
         nullptr,
         "invalid args `names` for command `auto_backup_delete`: invalid type: string \"a\", expected a sequence"},
        {"tray_next", json::array({1, 2}),
         "invalid args `taskId` for command `tray_next`: command tray_next missing required key taskId"},
    };
    for (const auto& r : rows) {
        // A new fixture for each row keeps `bodies_run` about that row alone.
        fixture f;
        auto a = f.call(r.cmd, r.args);
        if (!r.expected && !r.contains) {
            EXPECT_TRUE(a.ok) << r.cmd << " " << r.args.dump() << ": " << a.error;
            // A successful row must leave here, because its body has run and the zero check at the
            // end of the loop would fail.
            continue;
        }
        EXPECT_FALSE(a.ok) << r.cmd << " " << r.args.dump();
        if (r.expected) {
            EXPECT_EQ(a.error, r.expected);
        }
        if (r.contains) {
            EXPECT_NE(a.error.find(r.contains), std::string::npos) << a.error;
        }
        EXPECT_EQ(f.bodies_run, 0) << "the body must not run on an argument error";
    }
}

TEST(Dispatch, ValidCallsRunTheBodyAndIgnoreExtraKeys) {
    fixture f;
    // The id is 2^53 + 1, the first whole number a double cannot hold exactly; it must be accepted
    // as an i64.
    auto a = f.call("tray_next", {{"taskId", 9007199254740993LL}, {"label", "x"}, {"tooltip", "y"}, {"more", true}});
    ASSERT_TRUE(a.ok) << a.error;
    // 65535 is the largest u16, the accepted counterpart of the 70000 refused above.
    auto b = f.call("agent_set_config", {{"enabled", false}, {"port", 65535}, {"allowLan", true}});
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(b.value, 65535);
    EXPECT_EQ(f.bodies_run, 2);
}

TEST(Dispatch, BytesPayloadNamesTheFirstKey) {
    fixture f;
    // The arguments are the same empty object that elsewhere gives "missing required key"; the
    // bytes flag alone changes the text.
    auto a = f.call("tray_next", json::object(), /*bytes*/ true);
    EXPECT_EQ(a.error,
              "invalid args `taskId` for command `tray_next`: command tray_next expected a value for key taskId but "
              "the IPC call used a bytes payload");
    // A command without arguments does not care.
    EXPECT_TRUE(f.call("app_version", json::object(), true).ok);
}

TEST(Dispatch, ServiceCallsPassTheGate) {
    fixture f;
    f.a.register_service("event", std::make_shared<event_service>());
    std::vector<std::string> seen;
    // The gate notes the call before deciding, so refused calls are counted in `seen` too.
    f.a.set_gate([&](const ipc_call& c) -> result<void> {
        seen.push_back(c.window + " " + c.cmd);
        if (c.cmd == "plugin:event|emit") return fail("refused");
        return {};
    });
    EXPECT_TRUE(f.call("plugin:event|listen", {{"event", "mirv://x"}}).ok);
    EXPECT_EQ(f.call("plugin:event|emit", {{"event", "mirv://x"}}).error, "refused");
    // A service that is not registered is reported only after the gate has let the call through,
    // which is why it counts below.
    EXPECT_EQ(f.call("plugin:nosuch|thing").error, "plugin nosuch not found");
    // Own commands pass no gate.
    EXPECT_TRUE(f.call("app_version").ok);
    // The three are listen, emit and nosuch|thing; `app_version` added nothing.
    EXPECT_EQ(seen.size(), 3u);
    // "plugin:" names that are not of the service form are plain unknown commands.
    EXPECT_EQ(f.call("plugin:event").error, "Command plugin:event not found");
}

// A window led away to a page that is not ours (a data: page, say) reaches no own command; its
// body never runs. An unknown name still answers as unknown.
TEST(Dispatch, OwnCommandsAnswerOnlyOurOwnPages) {
    fixture f;
    auto r = f.call("tray_next", {{"taskId", 1}, {"label", "x"}, {"tooltip", "y"}}, false, false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "tray_next refused: the calling page is not one of the program's own pages");
    EXPECT_EQ(f.bodies_run, 0);
    EXPECT_FALSE(f.call("app_version", json::object(), false, false).ok);
    // The unknown name wins over the foreign page: the answer is "not found", not the refusal.
    EXPECT_EQ(f.call("no_such", json::object(), false, false).error, "Command no_such not found");
    // The same call from an own page succeeds, so the refusal above came from the page and not
    // from the arguments.
    EXPECT_TRUE(f.call("tray_next", {{"taskId", 1}, {"label", "x"}, {"tooltip", "y"}}).ok);
}

TEST(Events, DeliveredOncePerListeningPageAndToNativeListeners) {
    fixture f;
    f.a.register_service("event", std::make_shared<event_service>());
    int native = 0;
    json last;
    f.a.events().listen("mirv://data-changed", [&](const json& p) {
        ++native;
        last = p;
    });
    ipc_call c;
    c.cmd = "plugin:event|listen";
    c.args = {{"event", "mirv://data-changed"}};
    // Two pages listening twice make four registrations, yet the emit below must run only two
    // scripts, one for each page.
    for (const char* w : {"main", "widget"}) {
        c.window = w;
        f.a.dispatch(c, [](result<json>) {});
        f.a.dispatch(c, [](result<json>) {});  // a second listener in the same page
    }
    // The payload holds a closing script tag and both kinds of quote, characters that could break
    // out of badly quoted script text. The native listener must get them back unchanged.
    f.a.events().emit("mirv://data-changed", json{{"a", "</script>\"'"}});
    ASSERT_EQ(f.plat.scripts.size(), 2u);
    EXPECT_EQ(native, 1);
    EXPECT_EQ(last["a"], "</script>\"'");
    // The payload travels as a JSON string literal.
    EXPECT_NE(f.plat.scripts[0].second.find("\"mirv://data-changed\""), std::string::npos);

    // Emptied so that the next count covers `emit_to` alone, which must reach "widget" and leave
    // out "main" though both listen.
    f.plat.scripts.clear();
    f.a.events().emit_to("widget", "mirv://data-changed", nullptr);
    ASSERT_EQ(f.plat.scripts.size(), 1u);
    EXPECT_EQ(f.plat.scripts[0].first, "widget");
}

TEST(Windows, CloseRequestHidesAndTellsEveryPage) {
    fixture f;
    f.plat.tray_exists = true;  // a tray shows the icon: the window closes into it
    f.a.events().listen_page("main", "mirv://window-hidden");
    f.a.events().listen_page("widget", "mirv://window-hidden");
    // Made visible first, so that finding it hidden afterwards proves the close request did it.
    f.plat.windows["widget-settings"].visible = true;
    on_window_close_requested(f.a, "widget-settings");
    EXPECT_FALSE(f.plat.windows["widget-settings"].visible);
    // One script for each of the two listening pages; the closed window itself never registered.
    EXPECT_EQ(f.plat.scripts.size(), 2u);
    // The event's null payload is written as JSON text and then quoted as a string, so the script
    // holds null inside double quotes.
    EXPECT_NE(f.plat.scripts[0].second.find("\"null\""), std::string::npos);
}
