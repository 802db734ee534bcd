// The benchmarks' eyes and hands on the X server: real input through XTEST and every change of
// the screen through X DAMAGE (on the root window: without a compositing manager, as under Xvfb,
// a window draws straight into the screen, so the root's damage is every window's drawing).
//
// It reads one command a line on standard input and answers each with one JSON line on standard
// output. Times are wall-clock milliseconds (CLOCK_REALTIME), the clock of the pages' own marks
// (performance.timeOrigin + performance.now()). A change is timed by the X server's own time stamp
// of the damage (its millisecond clock, CLOCK_MONOTONIC), carried over to the wall clock; input
// is timed when its request leaves for the server.
//
//   now                          {"t"}
//   find PID                     the largest mapped window of that process (_NET_WM_PID):
//                                {"window", "x", "y", "w", "h"} in root coordinates, or null
//   keymap CODEPOINT...          gives each character (hexadecimal code point) a spare key code
//                                of its own, so that "key" can type it; {"mapped": n}
//   move X Y                     moves the pointer; {"t"}
//   click X Y                    moves the pointer there (if it is not), then presses and releases
//                                the left button; {"t"}: when the press left
//   key CODEPOINT                presses and releases the key of a character given to "keymap";
//                                {"t"}: when the press left
//   frames SINCE [X Y W H]       the changes since SINCE (inside the rectangle, when given),
//                                grouped into frames (changes less than 4 ms apart):
//                                {"frames": [[first t, last t, changed pixels], ...]}
//   quiet MS TIMEOUT [X Y W H]   waits until nothing (inside the rectangle) has changed for MS
//                                milliseconds, at most TIMEOUT; {"quiet": true|false, "last": t of
//                                the last change seen or null}
//   clear                        forgets the changes seen so far; {"cleared": n}
//   skew                         how long after their time stamps the changes were read:
//                                {"n", "median", "max"} in ms (a check of the clock conversion)
//
// Errors answer {"error": text}; the probe then goes on.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

Display* dpy = nullptr;
Window root = 0;
int damage_event = 0, damage_error = 0;

double clock_ms(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}
double now_ms() { return clock_ms(CLOCK_REALTIME); }

// The server's time stamps are the low 32 bits of its CLOCK_MONOTONIC milliseconds. A stamp is
// carried to the wall clock through the two clocks read now; one that does not fit (another
// server clock) is replaced by the time it was read.
double server_to_wall(Time stamp) {
    const double mono = clock_ms(CLOCK_MONOTONIC), wall = now_ms();
    const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(mono));
    const double behind = static_cast<double>(static_cast<uint32_t>(low - static_cast<uint32_t>(stamp)));
    if (behind > 10000) return wall;
    return wall - (mono - static_cast<double>(static_cast<uint64_t>(mono))) - behind;
}

struct change {
    double t;
    int x, y, w, h;
};
std::vector<change> changes;
// How much later than its time stamp each change was read: the probe's own delay (see "skew").
std::vector<double> read_delays;

void read_events() {
    while (XPending(dpy)) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == damage_event + XDamageNotify) {
            auto* d = reinterpret_cast<XDamageNotifyEvent*>(&ev);
            const double t = server_to_wall(d->timestamp);
            changes.push_back({t, d->area.x, d->area.y, d->area.width, d->area.height});
            if (read_delays.size() < 100000) read_delays.push_back(now_ms() - t);
        }
    }
}

// Waits for X events for at most `ms` (0: only what is there).
void pump(int ms) {
    XFlush(dpy);
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    if (!XPending(dpy)) poll(&p, 1, ms);
    read_events();
}

struct rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool any = true;
};

long overlap(const change& c, const rect& r) {
    if (r.any) return static_cast<long>(c.w) * c.h;
    const int x0 = std::max(c.x, r.x), y0 = std::max(c.y, r.y);
    const int x1 = std::min(c.x + c.w, r.x + r.w), y1 = std::min(c.y + c.h, r.y + r.h);
    return x1 > x0 && y1 > y0 ? static_cast<long>(x1 - x0) * (y1 - y0) : 0;
}

rect read_rect(std::istringstream& in) {
    rect r;
    if (in >> r.x >> r.y >> r.w >> r.h) r.any = false;
    return r;
}

std::string json_time(double t) {
    char b[64];
    std::snprintf(b, sizeof b, "%.2f", t);
    return b;
}

long card_prop(Window w, Atom a) {
    Atom type;
    int format;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    long v = -1;
    if (XGetWindowProperty(dpy, w, a, 0, 1, False, XA_CARDINAL, &type, &format, &n, &left, &data) == Success && data &&
        n == 1 && format == 32)
        v = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return v;
}

// The largest viewable window of the process among the root's children and their children (a
// window manager's frame holds the client one level down).
std::string find_window(long pid) {
    const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
    Window best = 0;
    long best_area = 0;
    XWindowAttributes best_attrs{};
    auto consider = [&](Window w, auto& self, int depth) -> void {
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy, w, &a)) return;
        if (a.map_state == IsViewable && card_prop(w, pid_atom) == pid &&
            static_cast<long>(a.width) * a.height > best_area) {
            best = w;
            best_area = static_cast<long>(a.width) * a.height;
            best_attrs = a;
        }
        if (depth == 0) return;
        Window r, parent, *kids = nullptr;
        unsigned n = 0;
        if (!XQueryTree(dpy, w, &r, &parent, &kids, &n)) return;
        for (unsigned i = 0; i < n; i++) self(kids[i], self, depth - 1);
        if (kids) XFree(kids);
    };
    Window r, parent, *kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(dpy, root, &r, &parent, &kids, &n))
        for (unsigned i = 0; i < n; i++) consider(kids[i], consider, 1);
    if (kids) XFree(kids);
    if (!best) return "null";
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(dpy, best, root, 0, 0, &x, &y, &child);
    std::ostringstream o;
    o << "{\"window\":" << best << ",\"x\":" << x << ",\"y\":" << y << ",\"w\":" << best_attrs.width
      << ",\"h\":" << best_attrs.height << "}";
    return o.str();
}

std::map<unsigned long, KeyCode> keys_of;  // code point -> key code given to it

std::string keymap(std::istringstream& in) {
    int min_code = 0, max_code = 0, per = 0;
    XDisplayKeycodes(dpy, &min_code, &max_code);
    KeySym* map = XGetKeyboardMapping(dpy, min_code, max_code - min_code + 1, &per);
    std::vector<bool> taken(256, false);
    for (int c = min_code; c <= max_code; c++) {
        for (int i = 0; i < per; i++)
            if (map[(c - min_code) * per + i] != NoSymbol) taken[c] = true;
    }
    for (auto& [cp, code] : keys_of) taken[code] = true;
    XFree(map);
    std::string hex;
    int mapped = 0;
    while (in >> hex) {
        const unsigned long cp = std::strtoul(hex.c_str(), nullptr, 16);
        if (keys_of.count(cp)) continue;
        int code = max_code;
        while (code >= min_code && taken[code]) code--;
        if (code < min_code) return "{\"error\":\"no spare key code\"}";
        taken[code] = true;
        KeySym sym = cp < 0x100 ? static_cast<KeySym>(cp) : static_cast<KeySym>(0x01000000 | cp);
        KeySym syms[2] = {sym, sym};
        XChangeKeyboardMapping(dpy, code, 2, syms, 1);
        keys_of[cp] = static_cast<KeyCode>(code);
        mapped++;
    }
    XSync(dpy, False);
    return "{\"mapped\":" + std::to_string(mapped) + "}";
}

std::string frames(std::istringstream& in) {
    double since = 0;
    in >> since;
    const rect r = read_rect(in);
    pump(0);
    std::ostringstream o;
    o << "{\"frames\":[";
    bool open = false, first = true;
    double start = 0, last = 0;
    long pixels = 0;
    auto close = [&] {
        if (!open) return;
        o << (first ? "" : ",") << "[" << json_time(start) << "," << json_time(last) << "," << pixels << "]";
        first = false;
        open = false;
    };
    for (const auto& c : changes) {
        if (c.t < since) continue;
        const long px = overlap(c, r);
        if (px == 0) continue;
        if (open && c.t - last >= 4) close();
        if (!open) {
            open = true;
            start = c.t;
            pixels = 0;
        }
        last = std::max(last, c.t);
        pixels += px;
    }
    close();
    o << "]}";
    return o.str();
}

std::string quiet(std::istringstream& in) {
    double ms = 0, timeout = 0;
    in >> ms >> timeout;
    const rect r = read_rect(in);
    const double began = now_ms();
    double last = -1;
    size_t seen = changes.size();
    for (;;) {
        pump(5);
        for (; seen < changes.size(); seen++)
            if (overlap(changes[seen], r) > 0) last = std::max(last, changes[seen].t);
        const double now = now_ms();
        if (now - std::max(began, last) >= ms)
            return "{\"quiet\":true,\"last\":" + (last < 0 ? std::string("null") : json_time(last)) + "}";
        if (now - began >= timeout)
            return "{\"quiet\":false,\"last\":" + (last < 0 ? std::string("null") : json_time(last)) + "}";
    }
}

void pointer_to(int x, int y) {
    XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
    XSync(dpy, False);
}

std::string press(unsigned code, bool button) {
    const double t = now_ms();
    if (button) {
        XTestFakeButtonEvent(dpy, code, True, CurrentTime);
        XTestFakeButtonEvent(dpy, code, False, CurrentTime);
    } else {
        XTestFakeKeyEvent(dpy, code, True, CurrentTime);
        XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    }
    XFlush(dpy);
    return "{\"t\":" + json_time(t) + "}";
}

std::string run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "now") return "{\"t\":" + json_time(now_ms()) + "}";
    if (cmd == "find") {
        long pid = 0;
        in >> pid;
        return find_window(pid);
    }
    if (cmd == "keymap") return keymap(in);
    if (cmd == "move" || cmd == "click") {
        int x = 0, y = 0;
        if (!(in >> x >> y)) return "{\"error\":\"" + cmd + " X Y\"}";
        Window r, c;
        int rx = -1, ry = -1, wx, wy;
        unsigned mask;
        XQueryPointer(dpy, root, &r, &c, &rx, &ry, &wx, &wy, &mask);
        if (rx != x || ry != y) pointer_to(x, y);
        if (cmd == "move") return "{\"t\":" + json_time(now_ms()) + "}";
        return press(1, true);
    }
    if (cmd == "key") {
        std::string hex;
        in >> hex;
        auto it = keys_of.find(std::strtoul(hex.c_str(), nullptr, 16));
        if (it == keys_of.end()) return "{\"error\":\"character not in the key map\"}";
        return press(it->second, false);
    }
    if (cmd == "frames") return frames(in);
    if (cmd == "quiet") return quiet(in);
    if (cmd == "skew") {
        std::vector<double> d = read_delays;
        std::sort(d.begin(), d.end());
        if (d.empty()) return "{\"n\":0}";
        return "{\"n\":" + std::to_string(d.size()) + ",\"median\":" + json_time(d[d.size() / 2]) +
               ",\"max\":" + json_time(d.back()) + "}";
    }
    if (cmd == "clear") {
        pump(0);
        const size_t n = changes.size();
        changes.clear();
        return "{\"cleared\":" + std::to_string(n) + "}";
    }
    return "{\"error\":\"unknown command\"}";
}

}  // namespace

int main() {
    dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "x11_probe: cannot open the display\n");
        return 1;
    }
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor)) {
        std::fprintf(stderr, "x11_probe: no XTEST\n");
        return 1;
    }
    if (!XDamageQueryExtension(dpy, &damage_event, &damage_error)) {
        std::fprintf(stderr, "x11_probe: no DAMAGE\n");
        return 1;
    }
    root = DefaultRootWindow(dpy);
    XDamageCreate(dpy, root, XDamageReportRawRectangles);
    XSync(dpy, False);
    std::cout << "{\"ready\":true}" << std::endl;
    // Standard input and the X connection are read in turn, so that no change waits in the queue.
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {ConnectionNumber(dpy), POLLIN, 0}};
    std::string pending;
    for (;;) {
        read_events();
        fds[0].revents = fds[1].revents = 0;
        if (poll(fds, 2, 1000) < 0) continue;
        if (fds[1].revents) read_events();
        if (!fds[0].revents) continue;
        char buf[4096];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            std::cout << run(line) << std::endl;
        }
    }
    XCloseDisplay(dpy);
    return 0;
}
