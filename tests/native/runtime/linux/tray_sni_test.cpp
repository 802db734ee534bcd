// The tray's StatusNotifierItem and its dbusmenu, served on a bus of the test's own and read
// by the test as a tray host reads them: GetLayout, then Event(id, "clicked") on an id of a
// layout it read, however many menus came since.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "runtime/gtk/gtk_tray_sni.hpp"
#include "shell/tray.hpp"
#include "support/session_bus.hpp"
#include "support/temp.hpp"

namespace mirv {
namespace {

using test_support::private_bus;
using test_support::scoped_env;

constexpr const char* store_file = "/home/me/.local/share/com.volenix.mirv/mirv.db";

std::vector<menu_item> menu_for(std::int64_t task, tray_switches switches = {}) {
    return build_tray_menu(task, "下一条：任务" + std::to_string(task), switches, store_file);
}

// The layout a host reads: the revision and, for each row, its dbusmenu id and label.
struct layout {
    guint revision = 0;
    std::vector<std::pair<gint, std::string>> rows;
    gint id_of(const std::string& label) const {
        for (const auto& [id, text] : rows)
            if (text == label) return id;
        return -1;
    }
};

// A tray host on a connection of its own. Its calls are answered on this thread's main loop,
// which each call runs until the answer is in.
class host {
public:
    explicit host(const std::string& address) {
        GError* error = nullptr;
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (error) g_error_free(error);
        // The item's name: the program's own connection (held, so that the item gets the same).
        own_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (own_) {
            g_dbus_connection_set_exit_on_close(own_, FALSE);
            item_ = g_dbus_connection_get_unique_name(own_);
        }
    }
    ~host() {
        if (bus_) g_object_unref(bus_);
        if (own_) g_object_unref(own_);
    }
    bool ok() const { return bus_ && !item_.empty(); }

    // A call on the item's menu; the answer, or null with the error's text in `error`.
    GVariant* call(const char* method, GVariant* params, std::string* error = nullptr) {
        struct pending {
            bool done = false;
            GVariant* reply = nullptr;
            std::string error;
        } p;
        g_dbus_connection_call(
            bus_, item_.c_str(), "/MenuBar", "com.canonical.dbusmenu", method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
            10000, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                auto* p = static_cast<pending*>(data);
                GError* e = nullptr;
                p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
                if (e) {
                    p->error = e->message;
                    g_error_free(e);
                }
                p->done = true;
            },
            &p);
        while (!p.done) g_main_context_iteration(nullptr, TRUE);
        if (error) *error = p.error;
        return p.reply;
    }

    layout read() {
        layout out;
        GVariant* reply = call("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        if (!reply) return out;
        GVariant* children = nullptr;
        g_variant_get(reply, "(u(ia{sv}@av))", &out.revision, nullptr, nullptr, &children);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* row = g_variant_get_variant(boxed);
            gint id = 0;
            GVariant* props = nullptr;
            g_variant_get(row, "(i@a{sv}av)", &id, &props, nullptr);
            const gchar* label = nullptr;
            std::string text;
            if (g_variant_lookup(props, "label", "&s", &label)) text = label;
            out.rows.emplace_back(id, text);
            g_variant_unref(props);
            g_variant_unref(row);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(reply);
        return out;
    }

    // Event(id, "clicked"): true when the item answered without an error.
    bool click(gint id, std::string* error = nullptr) {
        GVariant* reply = call("Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), error);
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
    }

    // EventGroup with one click.
    bool click_in_group(gint id) {
        GVariantBuilder events;
        g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
        g_variant_builder_add(&events, "(isvu)", id, "clicked", g_variant_new_int32(0), 0u);
        GVariant* reply = call("EventGroup", g_variant_new("(a(isvu))", &events));
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
    }

private:
    GDBusConnection* bus_ = nullptr;
    GDBusConnection* own_ = nullptr;
    std::string item_;
};

class tray_sni : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(bus_.address().empty()) << bus_.error();
        sni_item::callbacks cb;
        cb.pick = [this](const std::string& id) { picks_.push_back(id); };
        item_ = sni_item::start({"mirv", "岚 Mirv"}, "", {}, "今天没安排了", menu_for(0), cb);
        ASSERT_TRUE(item_);
        ASSERT_TRUE(host_.ok());
        // The menu is on the bus once its server has the connection (it asks for it itself).
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (host_.read().rows.empty() && std::chrono::steady_clock::now() < end)
            g_main_context_iteration(nullptr, FALSE);
        ASSERT_FALSE(host_.read().rows.empty()) << "the menu never came on the bus";
    }

    // The clicks the item reported, once `n` of them are in (each is posted to this thread's
    // loop after the call is answered).
    const std::vector<std::string>& picks(std::size_t n) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (picks_.size() < n && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
        return picks_;
    }

    private_bus bus_;
    scoped_env env_{"DBUS_SESSION_BUS_ADDRESS", bus_.address()};
    std::unique_ptr<sni_item> item_;
    host host_{bus_.address()};
    std::vector<std::string> picks_;
};

TEST_F(tray_sni, an_item_of_a_menu_read_twenty_menus_ago_acts_on_what_it_named) {
    item_->set_menu(menu_for(1));
    const layout first = host_.read();
    const gint complete_1 = first.id_of("完成这条");
    const gint postpone_1 = first.id_of("推迟到明天");
    ASSERT_GT(complete_1, 0);

    // Twenty new next tasks, one menu each.
    for (std::int64_t task = 2; task <= 21; ++task) item_->set_menu(menu_for(task));
    const layout now = host_.read();
    EXPECT_NE(now.id_of("完成这条"), complete_1);
    EXPECT_GT(now.revision, first.revision);

    // The items of the first menu still name task 1; their clicks are answered without an error.
    std::string error;
    EXPECT_TRUE(host_.click(complete_1, &error)) << error;
    EXPECT_TRUE(host_.click_in_group(postpone_1));
    // The item in place names task 21; "打开 Mirv" names the same in every menu.
    EXPECT_TRUE(host_.click(now.id_of("完成这条")));
    EXPECT_TRUE(host_.click(first.id_of("打开 Mirv")));
    // In the order clicked, each once.
    EXPECT_EQ(picks(4), (std::vector<std::string>{tray_task_item_id("complete_next", 1, store_file),
                                                  tray_task_item_id("postpone_next", 1, store_file),
                                                  tray_task_item_id("complete_next", 21, store_file), "show"}));
    EXPECT_EQ(tray_task_item_id("complete_next", 1, store_file), "complete_next:1:" + std::string(store_file));
}

TEST_F(tray_sni, a_click_on_an_id_the_menu_never_had_is_told_as_gone) {
    item_->set_menu(menu_for(7));
    const layout now = host_.read();
    std::string error;
    EXPECT_FALSE(host_.click(900000, &error));
    EXPECT_TRUE(host_.click(now.id_of("新建任务")));
    EXPECT_EQ(picks(2), (std::vector<std::string>{tray_item_gone, "new_task"}));
}

// Items that left the menu are kept to a bound, the last to leave kept longest; a click on one
// let go is told as gone, never taken for whatever else.
TEST_F(tray_sni, items_that_left_the_menu_are_kept_to_a_bound_and_older_ones_are_told_as_gone) {
    // Two items leave at each change of the next task (the menu of the setup named none: task 0).
    const std::int64_t changes = static_cast<std::int64_t>(sni_item::retired_items_kept / 2);
    std::map<std::int64_t, gint> complete;  // 完成这条 in the menu of each next task, as read
    auto show = [&](std::int64_t task) {
        item_->set_menu(menu_for(task));
        complete[task] = host_.read().id_of("完成这条");
        return complete[task];
    };
    for (std::int64_t task = 1; task <= changes + 1; ++task) ASSERT_GT(show(task), 0);
    // The menu of task 1, read `changes` changes ago, still acts as it showed.
    EXPECT_TRUE(host_.click(complete[1]));
    EXPECT_EQ(picks(1).back(), tray_task_item_id("complete_next", 1, store_file));

    // One change more: its items are let go, the next ones kept.
    show(changes + 2);
    EXPECT_FALSE(host_.click(complete[1]));
    EXPECT_TRUE(host_.click(complete[2]));
    EXPECT_EQ(picks(3), (std::vector<std::string>{tray_task_item_id("complete_next", 1, store_file), tray_item_gone,
                                                  tray_task_item_id("complete_next", 2, store_file)}));

    // A task back in the menu keeps its id, and is the last to leave when it leaves again: the
    // oldest then is task 3.
    const gint complete_2 = complete[2];
    EXPECT_EQ(show(2), complete_2);
    show(changes + 3);
    EXPECT_TRUE(host_.click(complete_2));
    EXPECT_FALSE(host_.click(complete[3]));
    // A task let go that comes back has an item again, one that acts.
    const gint old_1 = complete[1];
    EXPECT_NE(show(1), old_1);
    EXPECT_TRUE(host_.click(complete[1]));
    EXPECT_EQ(picks(6), (std::vector<std::string>{tray_task_item_id("complete_next", 1, store_file), tray_item_gone,
                                                  tray_task_item_id("complete_next", 2, store_file),
                                                  tray_task_item_id("complete_next", 2, store_file), tray_item_gone,
                                                  tray_task_item_id("complete_next", 1, store_file)}));
}

// A menu that names the same things is the same menu to the host: the 60-second refresh and a
// switch changing leave every id and the layout as they were, so that a menu a host shows open
// is not rebuilt under the pointer.
TEST_F(tray_sni, a_menu_that_names_the_same_keeps_its_layout_and_ids) {
    item_->set_menu(menu_for(5));
    const layout before = host_.read();
    item_->set_menu(menu_for(5));
    item_->set_menu(menu_for(5, tray_switches{true, true}));
    const layout after = host_.read();
    EXPECT_EQ(after.revision, before.revision);
    EXPECT_EQ(after.rows, before.rows);

    // A new next task: the two task items are new, every other row keeps its id.
    item_->set_menu(menu_for(6));
    const layout next = host_.read();
    ASSERT_EQ(next.rows.size(), before.rows.size());
    for (std::size_t i = 0; i < next.rows.size(); ++i) {
        const bool task_row = i == 1 || i == 2;
        EXPECT_EQ(next.rows[i].first != before.rows[i].first, task_row) << next.rows[i].second;
    }
    // Back to task 5: its items come back with the ids they had.
    item_->set_menu(menu_for(5));
    EXPECT_EQ(host_.read().rows, before.rows);
}

}  // namespace
}  // namespace mirv
