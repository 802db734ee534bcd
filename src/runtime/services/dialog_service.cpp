/*
 * Turns a page's arguments into a request for the dialog backend and the backend's callback into
 * the page's reply. The call itself returns without replying for the dialog commands; the reply
 * moves into the callback, which answers when the backend runs it. Missing or wrongly typed
 * options are not errors here: they fall back to empty text or false.
 */
#include "runtime/services/dialog_service.hpp"

namespace mirv {

namespace {

std::string str(const json& o, const char* key) {
    return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
}

bool flag(const json& o, const char* key) {
    return o.is_object() && o.contains(key) && o[key].is_boolean() && o[key].get<bool>();
}

}  // namespace

std::vector<std::string> dialog_service::commands() const { return {"open", "save", "message"}; }

void dialog_service::call(app&, const ipc_call& call, const std::string& command, ipc_reply reply) {
    if (command == "open" || command == "save") {
        // The options may come nested under "options" or as the arguments themselves; both forms
        // are read alike.
        const json options = call.args.is_object() && call.args.contains("options") ? call.args["options"] : call.args;
        file_dialog_request request;
        request.save = command == "save";
        request.directory = !request.save && flag(options, "directory");
        request.multiple = !request.save && flag(options, "multiple");
        // Asked unless the page says it will not write over the file chosen.
        request.ask_replace =
            request.save && !(options.is_object() && options.contains("askReplace") &&
                              options["askReplace"].is_boolean() && !options["askReplace"].get<bool>());
        request.title = str(options, "title");
        request.default_path = str(options, "defaultPath");
        if (options.is_object() && options.contains("filters")) request.filters = options["filters"];
        backend_.pick(
            call.window, request,
            [on_picked = on_picked_, request, reply = std::move(reply)](std::optional<std::vector<std::string>> paths) {
                if (!paths) return reply(json(nullptr));
                json list = json::array();
                for (const auto& path : *paths) {
                    if (on_picked) on_picked(path, request.directory);
                    list.push_back(path);
                }
                // The shape follows what was asked, not how many were picked: with multiple set,
                // one file still comes back as a list of one. Otherwise the first path is sent, or
                // null for an empty list.
                if (request.multiple) return reply(list);
                reply(list.empty() ? json(nullptr) : list[0]);
            });
        return;
    }
    if (command == "message") {
        message_dialog_request request;
        request.message = str(call.args, "message");
        request.title = str(call.args, "title");
        request.kind = str(call.args, "kind");
        request.buttons = str(call.args, "buttons");
        request.ok_label = str(call.args, "okLabel");
        request.cancel_label = str(call.args, "cancelLabel");
        // Taken out beforehand so that the callback can word its answer: accepting gives "Yes" for
        // these buttons and "Ok" for others.
        const bool yes_no = request.buttons == "YesNo";
        backend_.message(call.window, request, [yes_no, reply = std::move(reply)](bool accepted) {
            reply(json(accepted ? (yes_no ? "Yes" : "Ok") : (yes_no ? "No" : "Cancel")));
        });
        return;
    }
    reply(fail("plugin:dialog|" + command + ": not supported on this platform"));
}

}  // namespace mirv
