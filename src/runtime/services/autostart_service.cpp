/*
 * Each command asks the backend first, and only when that succeeds tells the observer the state
 * and then replies. A failed step returns the backend's error and leaves the observer untold, so
 * it hears no state that was not confirmed.
 */
#include "runtime/services/autostart_service.hpp"

namespace mirv {

std::vector<std::string> autostart_service::commands() const { return {"is_enabled", "enable", "disable"}; }

void autostart_service::call(app&, const ipc_call&, const std::string& command, ipc_reply reply) {
    if (command == "is_enabled") {
        auto on = backend_.is_enabled();
        if (!on) return reply(on.err());
        tell(*on);
        return reply(json(*on));
    }
    if (command == "enable" || command == "disable") {
        auto done = command == "enable" ? backend_.enable() : backend_.disable();
        if (!done) return reply(done.err());
        tell(command == "enable");
        return reply(json(nullptr));
    }
    reply(fail("Command plugin:autostart|" + command + " not found"));
}

}  // namespace mirv
