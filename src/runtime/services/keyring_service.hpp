#pragma once
// The "keyring" service: secrets of the program's own pages (the WebDAV application password)
// kept in the desktop's keyring through the platform's secret backend, never in web storage.
//
//   store  {key, secret} -> null
//   lookup {key}         -> the secret text, or null when none is stored
//   clear  {key}         -> null (nothing stored: no error)
//
// A key is 1 to 64 of the characters a-z, A-Z, 0-9, ".", "_" and "-"; the keyring shows the
// item as the label prefix followed by the key. The keyring's calls block, so they run on the
// service's own worker, one after another in the order received; the reply comes from there.

#include <string>

#include "runtime/app.hpp"
#include "runtime/worker.hpp"

namespace mirv {

class keyring_service : public service {
public:
    keyring_service(secret_backend& backend, std::string label_prefix)
        : backend_(backend), label_prefix_(std::move(label_prefix)) {}
    ~keyring_service() override = default;  // finishes the queued calls, then stops the worker

    void call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) override;
    std::vector<std::string> commands() const override;
    void finish_pending() override;

private:
    secret_backend& backend_;
    std::string label_prefix_;
    serial_worker worker_;  // last: its queued calls still see the members above
};

}  // namespace mirv
