#pragma once
// The runtime services the program registers, in their registration order: the page's SQL
// bridge, notifications, dialogs, files and their streams, start at login, the updater, process
// control, events, paths, the program's identity, windows, HTTP and the keyring. (One instance
// per user is the platform's own part, no service.)

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/app.hpp"
#include "runtime/platform.hpp"
#include "runtime/services/updater_service.hpp"

namespace mirv {

// The updater's settings and the certificate file its downloads trust ("" for the system's
// store).
struct updater_setup {
    updater_settings settings;
    std::string ca_file;
};

// What the program is built with: the compiled endpoint and key, this version, the system's store.
updater_setup compiled_updater_setup();

// What the window table lets one window's page do to another through the window service.
bool window_may_control(const std::string& caller, const std::string& target);

// The services, made for this platform and application handle, keyed by service name.
std::vector<std::pair<std::string, std::shared_ptr<service>>> runtime_services(platform& plat, app& a,
                                                                               updater_setup updater);

}  // namespace mirv
