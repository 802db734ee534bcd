/*
 * Answers straight from the identity given at construction, before call returns; a command outside
 * the three gets an error, so each call is replied to once.
 */
#include "runtime/services/app_info_service.hpp"

namespace mirv {

std::vector<std::string> app_info_service::commands() const { return {"name", "version", "identifier"}; }

void app_info_service::call(app&, const ipc_call&, const std::string& command, ipc_reply reply) {
    if (command == "name") return reply(json(identity_.name));
    if (command == "version") return reply(json(identity_.version));
    if (command == "identifier") return reply(json(identity_.identifier));
    reply(fail("not supported on this platform"));
}

}  // namespace mirv
