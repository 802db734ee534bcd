/*
 * Answers the pages' window commands by turning them into calls on the platform layer. `call`
 * first settles which window is meant and whether the caller may act on it, then picks a branch by
 * command name and sends the outcome back through `reply`. Sizes, positions and flags from the
 * page are checked for shape before they reach the platform, and a malformed one becomes a failure
 * without a platform call. The service keeps no window state: what it reports is asked of the
 * platform each time.
 */
#include "runtime/services/window_service.hpp"

#include <cmath>

namespace mirv {

namespace {

// Holds width and height or x and y, depending on the keys asked for; `logical` travels with the
// numbers so that the platform knows their unit.
struct dims {
    double a = 0, b = 0;
    bool logical = false;
};

// Reads {type, width, height} / {Logical: {...}} (keys `ka`, `kb`).
result<dims> read_dims(const json& v, const char* ka, const char* kb) {
    const json* body = &v;
    dims out;
    // The flat form is tried first. A `type` string other than exactly "Logical" is read as
    // physical.
    if (v.is_object() && v.contains("type") && v["type"].is_string()) {
        out.logical = v["type"].get<std::string>() == "Logical";
    } else if (v.is_object() && v.size() == 1 && (v.contains("Logical") || v.contains("Physical"))) {
        // Exactly one key is required here, so an object naming both units is refused. For
        // example, {"Physical": {"x": 10, "y": 20}} read with keys x and y gives a = 10, b = 20
        // and `logical` false.
        out.logical = v.contains("Logical");
        body = out.logical ? &v["Logical"] : &v["Physical"];
    } else {
        return fail(std::string("invalid value: expected {type, ") + ka + ", " + kb + "}");
    }
    // The `contains` tests must come before the lookups: `[]` on a const JSON object cannot insert
    // a missing key and requires it to exist.
    if (!body->is_object() || !body->contains(ka) || !body->contains(kb) || !(*body)[ka].is_number() ||
        !(*body)[kb].is_number())
        return fail(std::string("invalid value: expected numbers ") + ka + " and " + kb);
    out.a = (*body)[ka].get<double>();
    out.b = (*body)[kb].get<double>();
    if (!std::isfinite(out.a) || !std::isfinite(out.b)) return fail("invalid value: not a finite number");
    return out;
}

json size_json(int w, int h) { return json{{"width", w}, {"height", h}}; }
json pos_json(int x, int y) { return json{{"x", x}, {"y", y}}; }

// Fits a platform call that yields no value into the reply type: a failure is passed on and
// success becomes JSON null.
result<json> unit(result<void> r) {
    if (!r) return r.err();
    return json(nullptr);
}

}  // namespace

// Has to stay in step with the branches in `call`, which compare against these same names.
std::vector<std::string> window_service::commands() const {
    return {"show",
            "hide",
            "set_focus",
            "unminimize",
            "minimize",
            "maximize",
            "unmaximize",
            "toggle_maximize",
            "close",
            "is_visible",
            "is_maximized",
            "is_minimized",
            "scale_factor",
            "title",
            "inner_size",
            "outer_size",
            "inner_position",
            "outer_position",
            "set_size",
            "set_min_size",
            "set_position",
            "set_always_on_top",
            "set_always_on_bottom",
            "current_monitor",
            "primary_monitor"};
}

void window_service::call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) {
    platform& p = a.plat();
    std::string label = call.window;
    const json& args = call.args;
    // Without a `label` the command applies to the calling window; a label that is not a string is
    // refused rather than ignored.
    if (args.is_object() && args.contains("label")) {
        if (!args["label"].is_string()) return reply(fail("invalid args `label` for command `" + command + "`"));
        label = args["label"].get<std::string>();
        // A page naming its own window passes without consulting the rule. For another window, an
        // empty `may_control_` means refusal, and it is tested first because calling an empty
        // `std::function` throws.
        if (label != call.window && !(may_control_ && may_control_(call.window, label)))
            return reply(fail("plugin:window|" + command + " refused for window `" + call.window +
                              "`: a page acts on its own window only, not on `" + label + "`"));
    }
    // Comes after the permission test, so a page refused for another window gets the same answer
    // whether or not that window exists.
    if (!p.has_window(label)) return reply(fail("window not found: " + label));
    // A missing `value` and an explicit null look the same from here on; `set_min_size` relies on
    // that.
    const json value = args.is_object() && args.contains("value") ? args["value"] : json(nullptr);

    // Accepts JSON booleans only: 1 or "true" is a failure. `what` just names the command in the
    // message.
    auto flag = [&](const char* what) -> result<bool> {
        if (!value.is_boolean())
            return fail(std::string("invalid args `value` for command `") + what + "`: expected a boolean");
        return value.get<bool>();
    };

    // `result` needs some initial content; each branch below replaces this failure.
    result<json> out = fail("");
    if (command == "show")
        out = unit(p.show_window(label));
    else if (command == "hide")
        out = unit(p.hide_window(label));
    else if (command == "set_focus")
        out = unit(p.focus_window(label));
    else if (command == "unminimize")
        out = unit(p.unminimize_window(label));
    else if (command == "minimize")
        out = unit(p.minimize_window(label));
    else if (command == "maximize")
        out = unit(p.set_maximized(label, true));
    else if (command == "unmaximize")
        out = unit(p.set_maximized(label, false));
    else if (command == "toggle_maximize") {
        // Reads the current state and sets its opposite. If the state cannot be read, that failure
        // is the answer and nothing is changed.
        auto m = p.is_maximized(label);
        out = m ? unit(p.set_maximized(label, !*m)) : result<json>(m.err());
    } else if (command == "close") {
        // A page's close request is handled like the window manager's: the window hides.
        out = unit(p.hide_window(label));
        // Sent only once the window is really hidden, so a failed hide tells the pages nothing.
        if (out) a.events().emit(hidden_event, json(nullptr));
    } else if (command == "is_visible") {
        // The queries share this pattern: the value is wrapped as JSON, or the platform's failure
        // is passed on.
        auto v = p.window_visible(label);
        out = v ? result<json>(json(*v)) : result<json>(v.err());
    } else if (command == "is_maximized") {
        auto v = p.is_maximized(label);
        out = v ? result<json>(json(*v)) : result<json>(v.err());
    } else if (command == "is_minimized") {
        auto v = p.is_minimized(label);
        out = v ? result<json>(json(*v)) : result<json>(v.err());
    } else if (command == "scale_factor") {
        auto v = p.scale_factor(label);
        out = v ? result<json>(json(*v)) : result<json>(v.err());
    } else if (command == "title") {
        auto v = p.window_title(label);
        out = v ? result<json>(json(*v)) : result<json>(v.err());
    } else if (command == "inner_size" || command == "outer_size" || command == "inner_position" ||
               command == "outer_position") {
        // Four commands share this path: the prefix picks the geometry and the word "size" picks
        // the fields. `outer_position` thus reads the outer geometry and answers its x and y.
        bool outer = command.rfind("outer", 0) == 0;
        auto g = outer ? p.outer_geometry(label) : p.inner_geometry(label);
        if (!g)
            out = g.err();
        else if (command.find("size") != std::string::npos)
            out = size_json(g->width, g->height);
        else
            out = pos_json(g->x, g->y);
    } else if (command == "set_size") {
        auto d = read_dims(value, "width", "height");
        out = d ? unit(p.set_size(label, d->a, d->b, d->logical)) : result<json>(d.err());
    } else if (command == "set_min_size") {
        // Null passes on no minimum at all, so the unit flag beside it has no numbers to apply to.
        // Any other value must be a full size.
        if (value.is_null())
            out = unit(p.set_min_size(label, std::nullopt, true));
        else {
            auto d = read_dims(value, "width", "height");
            out = d ? unit(p.set_min_size(label, std::make_pair(d->a, d->b), d->logical)) : result<json>(d.err());
        }
    } else if (command == "set_position") {
        auto d = read_dims(value, "x", "y");
        out = d ? unit(p.set_position(label, d->a, d->b, d->logical)) : result<json>(d.err());
    } else if (command == "set_always_on_top") {
        auto f = flag("set_always_on_top");
        out = f ? unit(p.set_always_on_top(label, *f)) : result<json>(f.err());
    } else if (command == "set_always_on_bottom") {
        auto f = flag("set_always_on_bottom");
        out = f ? unit(p.set_always_on_bottom(label, *f)) : result<json>(f.err());
    } else if (command == "current_monitor" || command == "primary_monitor") {
        auto m = p.current_monitor(label);
        if (!m)
            out = json(nullptr);
        else
            out = json{{"name", m->name},
                       {"size", size_json(m->width, m->height)},
                       {"position", pos_json(m->x, m->y)},
                       {"scaleFactor", m->scale}};
    } else {
        out = fail("plugin:window|" + command + ": not supported on this platform");
    }
    // The earlier exits reply and return at once, so a call gets exactly one reply.
    reply(std::move(out));
}

}  // namespace mirv
