/*
 * Checks the event name and then passes the page's request to the app's event hub. Listening is
 * recorded under the calling window, so a page subscribes and unsubscribes only for itself, while
 * emit_to names another target. The name is checked before the command is looked at, so a bad name
 * is the error reported even for an unknown command.
 */
#include "runtime/services/event_service.hpp"

#include <cctype>

namespace mirv {

namespace {

// Event names: letters, digits, "-", "/", ":", "_" (as "mirv://data-changed").
bool valid_event_name(const std::string& name) {
    if (name.empty()) return false;
    // Read as unsigned char because std::isalnum is undefined for negative values, which bytes
    // above 127 could otherwise be.
    for (unsigned char c : name) {
        if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> event_service::commands() const { return {"listen", "unlisten", "emit", "emit_to"}; }

void event_service::call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) {
    args_reader r(call);
    auto event = r.text("event");
    if (!event) return reply(event.err());
    if (!valid_event_name(*event)) return reply(fail("invalid event name: " + *event));
    // An absent payload is delivered as null.
    json payload = call.args.is_object() && call.args.contains("payload") ? call.args["payload"] : json(nullptr);
    if (command == "listen") {
        a.events().listen_page(call.window, *event);
        return reply(json(nullptr));
    }
    if (command == "unlisten") {
        a.events().unlisten_page(call.window, *event);
        return reply(json(nullptr));
    }
    if (command == "emit") {
        a.events().emit(*event, payload);
        return reply(json(nullptr));
    }
    if (command == "emit_to") {
        auto target = r.text("target");
        if (!target) return reply(target.err());
        a.events().emit_to(*target, *event, payload);
        return reply(json(nullptr));
    }
    reply(fail("Command plugin:event|" + command + " not found"));
}

}  // namespace mirv
