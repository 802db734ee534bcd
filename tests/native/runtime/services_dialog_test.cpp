// The dialog service over the platform's dialogs: what the pages ask for reaches the dialog,
// every picked path is admitted before the page hears of it, and the answers' shapes.

#include <gtest/gtest.h>

#include "runtime/fake/fake_platform.hpp"
#include "runtime/services/dialog_service.hpp"
#include "services_test_support.hpp"

namespace mirv {
namespace {

using testing::call_sync;

struct dialogs : ::testing::Test {
    fake_platform plat;
    app a{plat};
    std::vector<std::pair<std::string, bool>> admitted;  // (path, directory) in the order admitted
    std::size_t admitted_before_answer = 0;

    void SetUp() override {
        a.register_service("dialog",
                           std::make_shared<dialog_service>(
                               plat.dialogs(), [this](const std::string& p, bool d) { admitted.emplace_back(p, d); }));
    }
    result<json> call(const std::string& cmd, json args) {
        ipc_call c;
        c.window = "main";
        c.cmd = cmd;
        c.args = std::move(args);
        result<json> out = fail("no answer");
        a.dispatch(c, [&](result<json> r) {
            admitted_before_answer = admitted.size();
            out = std::move(r);
        });
        return out;
    }
};

TEST_F(dialogs, open_and_save_hand_the_options_to_the_dialog_and_answer_the_pick) {
    plat.dialog.picked = std::vector<std::string>{"/home/u/备份.json"};
    auto opened =
        call("plugin:dialog|open", {{"options",
                                     {{"title", "导入"},
                                      {"defaultPath", "/home/u"},
                                      {"filters", json::array({{{"name", "JSON"}, {"extensions", {"json"}}}})}}}});
    ASSERT_TRUE(opened.ok()) << opened.error_text();
    EXPECT_EQ(*opened, json("/home/u/备份.json"));
    ASSERT_EQ(plat.dialog.picks.size(), 1u);
    const auto& [window, request] = plat.dialog.picks[0];
    EXPECT_EQ(window, "main");
    EXPECT_FALSE(request.save);
    EXPECT_FALSE(request.multiple);
    EXPECT_EQ(request.title, "导入");
    EXPECT_EQ(request.default_path, "/home/u");
    EXPECT_EQ(request.filters[0]["extensions"][0], "json");
    // Admitted before the page received the path.
    EXPECT_EQ(admitted, (std::vector<std::pair<std::string, bool>>{{"/home/u/备份.json", false}}));
    EXPECT_EQ(admitted_before_answer, 1u);

    // A save dialog never picks folders or several files, whatever the options say.
    auto saved = call("plugin:dialog|save", {{"options", {{"directory", true}, {"multiple", true}}}});
    EXPECT_EQ(*saved, json("/home/u/备份.json"));
    EXPECT_TRUE(plat.dialog.picks[1].second.save);
    EXPECT_FALSE(plat.dialog.picks[1].second.directory);
    EXPECT_FALSE(plat.dialog.picks[1].second.multiple);
}

TEST_F(dialogs, a_save_dialog_asks_before_an_existing_file_unless_the_page_will_not_replace_it) {
    plat.dialog.picked = std::vector<std::string>{"/home/u/x.json"};
    // (options, asked): only a boolean false turns the question off; an open dialog never asks.
    const std::vector<std::pair<json, bool>> cases = {
        {json::object(), true},      {{{"askReplace", true}}, true},   {{{"askReplace", "no"}}, true},
        {{{"askReplace", 0}}, true}, {{{"askReplace", false}}, false},
    };
    for (const auto& [options, asked] : cases) {
        ASSERT_TRUE(call("plugin:dialog|save", {{"options", options}}).ok());
        EXPECT_EQ(plat.dialog.picks.back().second.ask_replace, asked) << options.dump();
    }
    ASSERT_TRUE(call("plugin:dialog|open", {{"options", json::object()}}).ok());
    EXPECT_FALSE(plat.dialog.picks.back().second.ask_replace);
}

TEST_F(dialogs, several_files_folders_and_cancelling) {
    plat.dialog.picked = std::vector<std::string>{"/a", "/b"};
    EXPECT_EQ(*call("plugin:dialog|open", {{"options", {{"multiple", true}}}}), json::array({"/a", "/b"}));
    EXPECT_EQ(*call("plugin:dialog|open", {{"options", {{"directory", true}}}}), json("/a"));
    EXPECT_EQ(admitted.back(), (std::pair<std::string, bool>{"/b", true}));
    // Options may also come as the arguments themselves.
    EXPECT_EQ(*call("plugin:dialog|open", {{"multiple", true}}), json::array({"/a", "/b"}));

    admitted.clear();
    plat.dialog.picked.reset();
    EXPECT_EQ(*call("plugin:dialog|open", {{"options", {{"multiple", true}}}}), json(nullptr));
    EXPECT_EQ(*call("plugin:dialog|save", json::object()), json(nullptr));
    EXPECT_TRUE(admitted.empty());
}

TEST_F(dialogs, message_boxes_answer_in_the_words_of_their_buttons) {
    struct row {
        const char* buttons;
        bool accept;
        const char* answer;
    };
    const row rows[] = {
        {"Ok", true, "Ok"},     {"OkCancel", true, "Ok"}, {"OkCancel", false, "Cancel"},
        {"YesNo", true, "Yes"}, {"YesNo", false, "No"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.buttons) + (r.accept ? " accepted" : " refused"));
        plat.dialog.accept = r.accept;
        auto got =
            call("plugin:dialog|message",
                 {{"message", "删除这条任务？"}, {"title", "确认"}, {"kind", "warning"}, {"buttons", r.buttons}});
        ASSERT_TRUE(got.ok()) << got.error_text();
        EXPECT_EQ(*got, json(r.answer));
    }
    const auto& shown = plat.dialog.messages.back().second;
    EXPECT_EQ(shown.message, "删除这条任务？");
    EXPECT_EQ(shown.title, "确认");
    EXPECT_EQ(shown.kind, "warning");
    EXPECT_EQ(call("plugin:dialog|ask", json::object()).error_text(),
              "plugin:dialog|ask: not supported on this platform");
}

}  // namespace
}  // namespace mirv
