/*
 * Answers questions about the X desktop over one XCB connection: which window is active, what
 * state it is in, where its contents lie, which monitor shows a rectangle and at what scale things
 * are drawn. connect() opens the connection, finds the root window and interns the atoms, and the
 * queries then work from these through impl_. Properties are read through Impl::cardinals and
 * Impl::text, which keep a refused request apart from a property that is not there; the public
 * methods turn the refusal into DesktopError::unavailable. monitor_of builds on monitors.
 */
#include "devices/desktop_windows.hpp"

#include "core/try.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace zv::devices {

namespace {

// Replies and errors of the connection are ours to free.
template <class T>
struct Reply {
    T* value = nullptr;
    explicit Reply(T* v) : value(v) {}
    // Freeing null does nothing, so a request that got no reply or no error needs no special case.
    ~Reply() { std::free(value); }
    // Two copies would free the same block twice.
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    T* operator->() const { return value; }
    explicit operator bool() const { return value != nullptr; }
};

// Indexes both kAtomNames and Impl::atoms, so a new atom goes before kAtomCount and its name to
// the same place in kAtomNames.
enum AtomName : std::size_t {
    kActiveWindow,
    kWmPid,
    kWmState,
    kNetWmState,
    kNetWmStateHidden,
    kNetWmStateFullscreen,
    kMotifWmHints,
    kResourceManager,
    kAtomCount,
};

constexpr std::array<std::string_view, kAtomCount> kAtomNames{
    "_NET_ACTIVE_WINDOW", "_NET_WM_PID",     "WM_STATE",         "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_FULLSCREEN", "_MOTIF_WM_HINTS", "RESOURCE_MANAGER",
};

// ICCCM's iconic state of WM_STATE.
constexpr std::uint32_t kIconicState = 3;
// _MOTIF_WM_HINTS: the flag that the decorations field counts, and the field's index.
constexpr std::uint32_t kMotifDecorationsFlag = 2;
// The decorations are the third value, after the flags and the functions.
constexpr std::size_t kMotifDecorationsField = 2;
constexpr double kDefaultDpi = 96.0;

// The point from which the X server's 16-bit coordinates are no real window's.
constexpr std::uint32_t kLargestSide = 32767;

}  // namespace

struct DesktopWindows::Impl {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    std::array<xcb_atom_t, kAtomCount> atoms{};
    bool randr = false;

    // A connection that failed must be disconnected too, since xcb_connect returns an object even
    // then. The early returns of connect() rely on this.
    ~Impl() {
        if (connection != nullptr) xcb_disconnect(connection);
    }

    // A property's 32-bit values; none when the window has no such property,
    // an error when the window system refuses (the window is gone among others).
    std::expected<std::optional<std::vector<std::uint32_t>>, bool> cardinals(xcb_window_t window, xcb_atom_t property,
                                                                            xcb_atom_t type, std::uint32_t longest) {
        const auto cookie = xcb_get_property(connection, 0, window, property, type, 0, longest);
        xcb_generic_error_t* error = nullptr;
        Reply reply(xcb_get_property_reply(connection, cookie, &error));
        // Declared after the reply call has filled in the pointer; an error that was asked for
        // belongs to the caller and would leak otherwise.
        Reply failure(error);
        if (!reply) return std::unexpected(true);
        // An absent property comes back as a successful reply with type none. A property of
        // another type than the one asked for comes back without its data, so it gives an empty
        // vector, and callers have to test for that as well.
        if (reply->format != 32 || reply->type == XCB_ATOM_NONE) return std::optional<std::vector<std::uint32_t>>();
        const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.value));
        // XCB gives the length in bytes: 12 bytes are three values.
        const int count = xcb_get_property_value_length(reply.value) / 4;
        return std::optional(std::vector<std::uint32_t>(values, values + std::max(0, count)));
    }

    std::expected<std::string, bool> text(xcb_window_t window, xcb_atom_t property) {
        // The length is counted in 4-byte units, so up to 4 MiB are read and a longer text is cut
        // there.
        const auto cookie = xcb_get_property(connection, 0, window, property, XCB_ATOM_STRING, 0, 1 << 20);
        xcb_generic_error_t* error = nullptr;
        Reply reply(xcb_get_property_reply(connection, cookie, &error));
        Reply failure(error);
        if (!reply) return std::unexpected(true);
        // An absent property has format 0 and so reads as an empty text, not as an error.
        if (reply->format != 8) return std::string();
        const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply.value));
        return std::string(bytes, static_cast<std::size_t>(std::max(0, xcb_get_property_value_length(reply.value))));
    }
};

DesktopWindows::DesktopWindows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DesktopWindows::~DesktopWindows() = default;

std::expected<std::unique_ptr<DesktopWindows>, std::string> DesktopWindows::connect() {
    auto impl = std::make_unique<Impl>();
    int screen_number = 0;
    impl->connection = xcb_connect(nullptr, &screen_number);
    if (impl->connection == nullptr || xcb_connection_has_error(impl->connection) != 0) {
        return std::unexpected(std::string("cannot connect to the display"));
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(impl->connection));
    // The screen number comes from the display's name. For screen 1 the iterator steps once; a
    // number past the last screen leaves rem at 0, which the next test refuses.
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return std::unexpected(std::string("the display has no such screen"));
    impl->root = screens.data->root;

    std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies{};
    // All requests go out before the first reply is awaited, so the names cost about one round
    // trip together and not one each.
    for (std::size_t i = 0; i < kAtomCount; ++i) {
        // The 0 asks the server to create an atom it does not know yet, so a desktop that never
        // used a name still gets a valid atom for it.
        cookies[i] = xcb_intern_atom(impl->connection, 0, static_cast<std::uint16_t>(kAtomNames[i].size()),
                                     kAtomNames[i].data());
    }
    for (std::size_t i = 0; i < kAtomCount; ++i) {
        Reply reply(xcb_intern_atom_reply(impl->connection, cookies[i], nullptr));
        if (!reply) return std::unexpected("the display does not name " + std::string(kAtomNames[i]));
        impl->atoms[i] = reply->atom;
    }
    // Monitors come from RandR 1.5; without it the screen is one monitor.
    Reply version(xcb_randr_query_version_reply(
        impl->connection, xcb_randr_query_version(impl->connection, 1, 5), nullptr));
    // Version 1.5 passes and 1.4 does not. Without a reply this is false, and monitors() falls
    // back to the whole screen.
    impl->randr = version && (version->major_version > 1 || version->minor_version >= 5);
    return std::unique_ptr<DesktopWindows>(new DesktopWindows(std::move(impl)));
}

std::expected<std::optional<DesktopWindowId>, DesktopError> DesktopWindows::foreground() {
    auto& x = *impl_;
    auto active = x.cardinals(x.root, x.atoms[kActiveWindow], XCB_ATOM_WINDOW, 1);
    if (!active) return std::unexpected(DesktopError::unavailable);
    // No property, an empty one and the window none all mean that no window is active, which is an
    // answer and not a failure.
    if (!*active || (*active)->empty() || (**active)[0] == XCB_WINDOW_NONE) return std::optional<DesktopWindowId>();
    return std::optional<DesktopWindowId>((**active)[0]);
}

std::expected<std::optional<DesktopWindowState>, DesktopError> DesktopWindows::state(DesktopWindowId id) {
    auto& x = *impl_;
    const auto window = static_cast<xcb_window_t>(id);
    xcb_generic_error_t* error = nullptr;
    Reply attributes(
        xcb_get_window_attributes_reply(x.connection, xcb_get_window_attributes(x.connection, window), &error));
    Reply failure(error);
    if (!attributes) {
        // A bad-window error means the window no longer exists, which is reported as no state.
        // Other failures are errors. A window that goes away after this point makes the property
        // reads below fail instead, and then the answer is unavailable.
        if (error != nullptr && error->error_code == XCB_WINDOW) return std::optional<DesktopWindowState>();
        return std::unexpected(DesktopError::unavailable);
    }
    DesktopWindowState state;
    // Viewable means that the window and all its ancestors are mapped; a mapped window inside an
    // unmapped parent does not count.
    state.visible = attributes->map_state == XCB_MAP_STATE_VIEWABLE;

    // The type of WM_STATE is the atom WM_STATE itself, hence the same atom twice.
    auto wm_state = x.cardinals(window, x.atoms[kWmState], x.atoms[kWmState], 2);
    auto net_state = x.cardinals(window, x.atoms[kNetWmState], XCB_ATOM_ATOM, 64);
    auto transient = x.cardinals(window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 1);
    auto pid = x.cardinals(window, x.atoms[kWmPid], XCB_ATOM_CARDINAL, 1);
    if (!wm_state || !net_state || !transient || !pid) return std::unexpected(DesktopError::unavailable);
    // Either sign is enough for minimized: the iconic state of WM_STATE or the hidden atom in
    // _NET_WM_STATE.
    const bool iconic = *wm_state && !(*wm_state)->empty() && (**wm_state)[0] == kIconicState;
    const bool hidden = *net_state && std::ranges::find(**net_state, x.atoms[kNetWmStateHidden]) != (*net_state)->end();
    state.minimized = iconic || hidden;
    state.owned = *transient && !(*transient)->empty() && (**transient)[0] != XCB_WINDOW_NONE;
    // Without the property the pid keeps its default; a window does not have to name its process.
    if (*pid && !(*pid)->empty()) state.pid = (**pid)[0];
    return std::optional(state);
}

std::expected<DesktopClientArea, DesktopError> DesktopWindows::client_area(DesktopWindowId id) {
    auto& x = *impl_;
    const auto window = static_cast<xcb_window_t>(id);
    Reply geometry(xcb_get_geometry_reply(x.connection, xcb_get_geometry(x.connection, window), nullptr));
    if (!geometry) return std::unexpected(DesktopError::unavailable);
    if (geometry->width > kLargestSide || geometry->height > kLargestSide) {
        return std::unexpected(DesktopError::invalid_geometry);
    }
    // The position in the geometry reply is relative to the parent, which is often the window
    // manager's frame. Translating the window's own point 0,0 to the root gives the place on the
    // screen.
    Reply origin(xcb_translate_coordinates_reply(
        x.connection, xcb_translate_coordinates(x.connection, window, x.root, 0, 0), nullptr));
    if (!origin) return std::unexpected(DesktopError::unavailable);

    auto motif = x.cardinals(window, x.atoms[kMotifWmHints], x.atoms[kMotifWmHints], 5);
    auto net_state = x.cardinals(window, x.atoms[kNetWmState], XCB_ATOM_ATOM, 64);
    if (!motif || !net_state) return std::unexpected(DesktopError::unavailable);
    // The decorations value counts only when its flag is set. Values 2, 0, 0 mean undecorated; 0,
    // 0, 0 say nothing about decorations, and the window is taken as decorated. The size test
    // guards the read of the third value.
    const bool undecorated = *motif && (*motif)->size() > kMotifDecorationsField &&
                             ((**motif)[0] & kMotifDecorationsFlag) != 0 && (**motif)[kMotifDecorationsField] == 0;
    const bool fullscreen =
        *net_state && std::ranges::find(**net_state, x.atoms[kNetWmStateFullscreen]) != (*net_state)->end();
    return DesktopClientArea{DesktopRect{origin->dst_x, origin->dst_y, geometry->width, geometry->height},
                             !undecorated && !fullscreen};
}

std::expected<std::vector<DesktopMonitor>, DesktopError> DesktopWindows::monitors() {
    auto& x = *impl_;
    std::vector<DesktopMonitor> monitors;
    if (x.randr) {
        // The 1 asks for active monitors only.
        Reply reply(xcb_randr_get_monitors_reply(x.connection, xcb_randr_get_monitors(x.connection, x.root, 1), nullptr));
        if (!reply) return std::unexpected(DesktopError::unavailable);
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.value); it.rem > 0;
             xcb_randr_monitor_info_next(&it)) {
            // A name that cannot be read leaves the text empty; the monitor is still listed.
            Reply name(xcb_get_atom_name_reply(x.connection, xcb_get_atom_name(x.connection, it.data->name), nullptr));
            std::string text = name ? std::string(xcb_get_atom_name_name(name.value),
                                                  static_cast<std::size_t>(xcb_get_atom_name_name_length(name.value)))
                                    : std::string();
            monitors.push_back(DesktopMonitor{std::move(text),
                                              DesktopRect{it.data->x, it.data->y, it.data->width, it.data->height},
                                              it.data->primary != 0});
        }
    }
    // Also reached when RandR lists no monitor. After this block the list has at least one entry,
    // which the call of front() below needs.
    if (monitors.empty()) {
        Reply root(xcb_get_geometry_reply(x.connection, xcb_get_geometry(x.connection, x.root), nullptr));
        if (!root) return std::unexpected(DesktopError::unavailable);
        monitors.push_back(DesktopMonitor{"screen", DesktopRect{0, 0, root->width, root->height}, true});
    }
    // A desktop that names no primary monitor treats its first one as such.
    if (std::ranges::none_of(monitors, &DesktopMonitor::primary)) monitors.front().primary = true;
    return monitors;
}

std::expected<std::optional<DesktopMonitor>, DesktopError> DesktopWindows::monitor_of(const DesktopRect& rect) {
    auto monitors = ZV_TRY(this->monitors());
    // Counts in 64 bits, so that neither an edge such as x + width nor the area can overflow.
    // Rectangles that only touch have an overlap of 0.
    const auto overlap = [&rect](const DesktopRect& m) -> std::int64_t {
        const std::int64_t left = std::max<std::int64_t>(rect.x, m.x);
        const std::int64_t top = std::max<std::int64_t>(rect.y, m.y);
        const std::int64_t right = std::min<std::int64_t>(std::int64_t{rect.x} + rect.width, std::int64_t{m.x} + m.width);
        const std::int64_t bottom =
            std::min<std::int64_t>(std::int64_t{rect.y} + rect.height, std::int64_t{m.y} + m.height);
        return right > left && bottom > top ? (right - left) * (bottom - top) : 0;
    };
    const DesktopMonitor* best = nullptr;
    std::int64_t best_overlap = 0;
    for (const auto& m : monitors) {
        // The strict comparison keeps the earlier monitor on a tie and passes over those without
        // overlap. A window at x 1800, 400 wide and 600 high, covers 120 by 600 of a monitor that
        // ends at 1920 and 280 by 600 of the next one, so the next one is chosen.
        if (const auto o = overlap(m.area); o > best_overlap) {
            best = &m;
            best_overlap = o;
        }
    }
    if (best == nullptr) return std::optional<DesktopMonitor>();
    // Returns a copy, as best points into the local list.
    return std::optional(*best);
}

std::expected<double, DesktopError> DesktopWindows::dpi() {
    auto& x = *impl_;
    auto resources = x.text(x.root, x.atoms[kResourceManager]);
    if (!resources) return std::unexpected(DesktopError::unavailable);
    // One "name:\tvalue" line per resource; the desktop's scale is Xft.dpi.
    std::string_view rest = *resources;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // The last line may lack its newline; the rest then becomes empty and the loop ends after
        // it.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.starts_with("Xft.dpi:")) continue;
        // The length of "Xft.dpi:". The blanks after it must go too, because from_chars does not
        // skip them.
        line.remove_prefix(8);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        double value = 0;
        // Reads the number with a point whatever the locale: a line with a tab and 144 gives
        // 144.0.
        const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        if (ec == std::errc{} && value > 0) return value;
        // The first Xft.dpi line decides. If its value is not a positive number, the default holds
        // and later lines are not looked at.
        return kDefaultDpi;
    }
    return kDefaultDpi;
}

}  // namespace zv::devices
