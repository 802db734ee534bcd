/*
 * Decides which windows may call which plugin commands. The grants of each window are expanded
 * once into allowed and denied entries, keyed by the full command name, and a call is looked up by
 * that key and then matched to its window by glob. A denial that fits wins over every allowance,
 * and a key with no allowed entry is refused. A grant's scope is stored once under a number that
 * its entries carry, so the scopes of a call are found through the entries that matched it.
 */
#include "access/access_list.hpp"

#include <stdexcept>

namespace mirv {

namespace {

std::string refusal(const std::string& key, const std::string& window, const std::string& why) {
    std::string text = key + " not allowed on window `" + window + "`";
    if (!why.empty()) text += ": " + why;
    return text;
}

}  // namespace

result<command_access_list> build_access_list(const permission_catalogue& cat,
                                              const std::vector<window_grants>& windows, std::string_view platform) {
    command_access_list list;
    std::uint64_t next_scope_id = 1;
    for (const auto& w : windows) {
        auto glob = name_glob::compile(w.label);
        if (!glob) return glob.err();
        for (const auto& g : w.grants) {
            auto perms = expand_grant(cat, g.identifier, platform);
            if (!perms) return perms.err();
            // One number for the whole grant, shared by all its commands: three grants of which
            // the second has no scope get 1, none and 2.
            std::optional<std::uint64_t> scope_id;
            if (g.scope) {
                scope_id = next_scope_id++;
                list.scopes[*scope_id] = *g.scope;
            }
            for (const auto& gp : *perms) {
                // The key must equal the text of call.cmd exactly, since query_access finds it by
                // plain lookup: service "a" and command "b" give "plugin:a|b".
                const std::string prefix = "plugin:" + service_of_group(gp.group->key) + "|";
                auto make = [&] {
                    command_access_entry e;
                    e.scope_id = scope_id;
                    e.windows = {w.label};
                    e.window_globs = {*glob};
                    return e;
                };
                for (const auto& c : gp.perm->commands_allow) list.allowed[prefix + c].push_back(make());
                for (const auto& c : gp.perm->commands_deny) list.denied[prefix + c].push_back(make());
            }
        }
    }
    return list;
}

const command_access_list& access_list() {
    static const command_access_list list = [] {
        auto built = build_access_list(catalogue(), window_grant_table());
        // The tables are constant data of the build; a failure here is a build mistake.
        if (!built) throw std::logic_error("command access list: " + built.error_text());
        return std::move(*built);
    }();
    return list;
}

namespace {

bool entry_fits(const command_access_entry& e, const std::string& window, bool local) {
    if (!e.local || !local) return false;
    for (const auto& g : e.window_globs)
        if (g.matches(window)) return true;
    return false;
}

}  // namespace

// On success the vector holds at least one entry, and its pointers lead into `list`, which must
// outlive them. For a page that is not local no entry fits, so even a denied command gets past the
// first loop and is refused by one of the later checks.
result<std::vector<const command_access_entry*>> query_access(const command_access_list& list, const std::string& key,
                                                              const std::string& window, bool local) {
    if (auto d = list.denied.find(key); d != list.denied.end()) {
        for (const auto& e : d->second)
            if (entry_fits(e, window, local)) return fail(refusal(key, window, "denied"));
    }
    auto it = list.allowed.find(key);
    if (it == list.allowed.end()) return fail(refusal(key, window, "no window may call it"));
    if (!local) return fail(refusal(key, window, "the page is not one of the program's own pages"));
    std::vector<const command_access_entry*> matched;
    for (const auto& e : it->second)
        if (entry_fits(e, window, local)) matched.push_back(&e);
    if (matched.empty()) return fail(refusal(key, window, ""));
    return matched;
}

// Commands without the "plugin:" prefix pass here without a lookup.
result<void> check_access(const ipc_call& call) {
    if (call.cmd.compare(0, 7, "plugin:") != 0) return {};
    auto r = query_access(access_list(), call.cmd, call.window, call.local);
    if (!r) return r.err();
    return {};
}

// Empty both for a refused call and for one whose entries carry no scope, so it does not tell
// whether the call is allowed. A scope appears twice when two permissions of one grant allow the
// same command.
std::vector<const command_scope*> command_scopes_for(const ipc_call& call) {
    std::vector<const command_scope*> out;
    const auto& list = access_list();
    auto r = query_access(list, call.cmd, call.window, call.local);
    if (!r) return out;
    for (const auto* e : *r) {
        if (!e->scope_id) continue;
        auto s = list.scopes.find(*e->scope_id);
        if (s != list.scopes.end()) out.push_back(&s->second);
    }
    return out;
}

}  // namespace mirv
