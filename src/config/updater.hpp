#pragma once
// The updater's settings, compiled in: one HTTPS manifest endpoint, the minisign public key
// that every downloaded package must verify against (Base64 of the two-line key file), and
// the installer mode.

#include "runtime/json.hpp"

namespace mirv::updater_config {

inline constexpr const char* endpoint = "https://releases.volenix.com/mirv/latest.json";
inline constexpr const char* pubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzdFMTYyM0JEOTk0NEI0QQpSV1JLUzVUWk8yTGhOMVppN2d0TUQ5eHJkczg5Qm"
    "pWRGpyMWpwbW5FTlBMaEN1ZnhabURvUjF3Wgo=";
inline constexpr const char* install_mode = "passive";

// The configuration object under the service key `updater`, keys in their fixed order.
inline json as_json() {
    return json{
        {"endpoints", json::array({endpoint})}, {"pubkey", pubkey}, {"windows", {{"installMode", install_mode}}}};
}

}  // namespace mirv::updater_config
