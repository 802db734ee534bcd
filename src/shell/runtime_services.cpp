/*
 * Builds the page-facing services and wires them to the platform, the application handle and the
 * compiled settings. Start-up calls the builder once the platform and the handle exist, and
 * registers each returned pair under its key. One file scope and one stream service are made
 * first, because several entries of the list share them. The window table answers which page may
 * act on which window, through a plain function handed to the window service.
 */
#include "shell/runtime_services.hpp"

#include "access/fs_scope.hpp"
#include "agent_server/agent.hpp"
#include "config/identity.hpp"
#include "config/schema.hpp"
#include "config/updater.hpp"
#include "config/windows.hpp"
#include "runtime/services/app_info_service.hpp"
#include "runtime/services/autostart_service.hpp"
#include "runtime/services/dialog_service.hpp"
#include "runtime/services/event_service.hpp"
#include "runtime/services/fs_service.hpp"
#include "runtime/services/http_service.hpp"
#include "runtime/services/keyring_service.hpp"
#include "runtime/services/notification_service.hpp"
#include "runtime/services/path_service.hpp"
#include "runtime/services/process_service.hpp"
#include "runtime/services/sql_service.hpp"
#include "runtime/services/stream_service.hpp"
#include "runtime/services/updater_transport.hpp"
#include "runtime/services/window_service.hpp"
#include "shell/tray.hpp"

namespace mirv {

updater_setup compiled_updater_setup() {
    // Filled by position: the order here must follow the members of updater_settings. Start-up
    // takes this as its base, and the automation build then replaces single fields.
    return {updater_settings{updater_config::endpoint, updater_config::pubkey, identity::version, {}}, ""};
}

// Labels must match exactly, and a caller missing from the table may control nothing. A window
// gets no right over itself either unless its own row lists it.
bool window_may_control(const std::string& caller, const std::string& target) {
    for (const auto& def : window_table) {
        if (caller != def.label) continue;
        // Empty slots of a row are null and are passed over; the null test comes first because
        // comparing a std::string with a null pointer is undefined.
        for (const char* other : def.controls)
            if (other && target == other) return true;
    }
    return false;
}

// A restart and the orderly end run the work queued to the services in this order too.
std::vector<std::pair<std::string, std::shared_ptr<service>>> runtime_services(platform& plat, app& a,
                                                                               updater_setup updater) {
    // The stream gates, the dialog and the fs gate share this one scope, so a path picked in a
    // dialog counts for both plain and streamed access.
    auto scope = runtime_fs_scope(a);
    auto streams = std::make_shared<stream_service>(fs_gate_as_command(scope, "plugin:fs|read_text_file"),
                                                    fs_gate_as_command(scope, "plugin:fs|write_text_file"));
    // A response body the page asks to stream goes out as a read address of the stream service.
    byte_offer offer_body = [weak = std::weak_ptr<stream_service>(streams)](const std::string& window,
                                                                            std::string bytes) -> result<std::string> {
        // The HTTP service keeps this callback; the weak pointer stops it from prolonging the
        // stream service's life, and an offer made after that ends fails.
        auto s = weak.lock();
        if (!s) return fail("no stream service");
        return s->offer_bytes(window, std::move(bytes));
    };
    // Several callbacks hold plat and a by reference, so both must outlive the services. Keys are
    // looked up elsewhere too: auto_backup_open finds its service as "stream".
    return {
        {"sql", std::make_shared<sql_service>(sql_service::options{database_schema_version})},
        {"notification", std::make_shared<notification_service>(plat.notifications())},
        {"dialog",
         std::make_shared<dialog_service>(
             plat.dialogs(), [scope](const std::string& path, bool) { (void)fs_scope_allow_picked(*scope, path); })},
        {"fs", std::make_shared<fs_service>(fs_scope_gate(scope))},
        // Our own addition: the bytes of the files the pages read and write, as streams.
        {"stream", streams},
        // The tray's "开机自启" shows what start at login is, whoever changed it.
        {"autostart",
         std::make_shared<autostart_service>(plat.autostart(), [&a](bool on) { set_tray_autostart(a, on); })},
        {"updater",
         std::make_shared<updater_service>(
             std::move(updater.settings),
             make_curl_update_transport(std::string("Mirv/") + identity::version, std::move(updater.ca_file)))},
        {"process",
         std::make_shared<process_service>([&plat] { plat.single_instance().release(); }, process_service::exec_fn{},
                                           [&a] { (void)stop_agent_server_and_wait(a, agent_stop_wait); },
                                           [&a] { start_agent_on_setup(a); })},
        {"event", std::make_shared<event_service>()},
        {"path", std::make_shared<path_service>()},
        {"app", std::make_shared<app_info_service>(
                    app_identity{identity::product_name, identity::version, identity::identifier})},
        {"window", std::make_shared<window_service>(window_may_control)},
        // Our own additions: HTTP for the pages (the WebDAV copy, subscriptions) and the keyring.
        {"http", std::make_shared<http_service>(http_limits{.user_agent = std::string("Mirv/") + identity::version},
                                                std::move(offer_body))},
        {"keyring", std::make_shared<keyring_service>(plat.secrets(), std::string(identity::product_name) + " · ")},
    };
}

}  // namespace mirv
