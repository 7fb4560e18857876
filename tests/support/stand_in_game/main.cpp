// A stand-in for the simulator's game window: a plain X window whose process
// runs an executable named as the simulator's, for the window observer's
// tests and for trying overlays by hand beside the test simulators.
//
//   iRacingSim64DX11.exe [--geometry WxH+X+Y] [--undecorated] [--tool] [--title TEXT]
//
// Prints "window <id>" (and "tool <id>" for --tool, a small tool window the
// game owns) once it has asked for its windows to be mapped, then runs until its standard input
// closes or it is ended.

#include <xcb/xcb.h>

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

struct Options {
    std::uint16_t width = 800;
    std::uint16_t height = 600;
    std::int16_t x = 100;
    std::int16_t y = 80;
    bool undecorated = false;
    bool tool = false;
    std::string title = "stand-in game";
};

bool parse_geometry(std::string_view text, Options& options) {
    int w = 0, h = 0, x = 0, y = 0;
    if (std::sscanf(std::string(text).c_str(), "%dx%d+%d+%d", &w, &h, &x, &y) != 4 || w <= 0 || h <= 0) return false;
    options.width = static_cast<std::uint16_t>(w);
    options.height = static_cast<std::uint16_t>(h);
    options.x = static_cast<std::int16_t>(x);
    options.y = static_cast<std::int16_t>(y);
    return true;
}

xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                                        nullptr);
    const xcb_atom_t value = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return value;
}

xcb_window_t open_window(xcb_connection_t* c, xcb_screen_t* screen, const Options& o, std::uint32_t colour,
                         std::string_view title) {
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {colour, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, o.x, o.y, o.width, o.height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    // Asks the window manager to place it where asked, as a game does.
    const std::uint32_t hints[18] = {1 | 4 | 8, static_cast<std::uint32_t>(o.x), static_cast<std::uint32_t>(o.y),
                                     o.width, o.height};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                        hints);
    return window;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--undecorated") {
            options.undecorated = true;
        } else if (arg == "--tool") {
            options.tool = true;
        } else if (arg == "--geometry" && i + 1 < argc && parse_geometry(argv[i + 1], options)) {
            ++i;
        } else if (arg == "--title" && i + 1 < argc) {
            options.title = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--geometry WxH+X+Y] [--undecorated] [--tool] [--title TEXT]\n", argv[0]);
            return 2;
        }
    }
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c) != 0) {
        std::fprintf(stderr, "cannot connect to the display\n");
        return 1;
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);
    xcb_screen_t* screen = screens.data;

    const xcb_window_t game = open_window(c, screen, options, 0x2860a0, options.title);
    if (options.undecorated) {
        // Motif hints: the decorations field counts, and asks for none.
        const std::uint32_t motif[5] = {2, 0, 0, 0, 0};
        const xcb_atom_t hints = atom(c, "_MOTIF_WM_HINTS");
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, game, hints, hints, 32, 5, motif);
    }
    xcb_map_window(c, game);
    xcb_window_t tool = XCB_WINDOW_NONE;
    if (options.tool) {
        Options small = options;
        small.width = 200;
        small.height = 120;
        tool = open_window(c, screen, small, 0xa06028, options.title + " tool");
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, tool, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1, &game);
        xcb_map_window(c, tool);
    }
    xcb_flush(c);
    // The window manager maps them in its own time: whoever waits for them asks the display.
    std::printf("window %u\n", game);
    if (tool != XCB_WINDOW_NONE) std::printf("tool %u\n", tool);
    std::fflush(stdout);

    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {0, POLLIN, 0}};
    while (true) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) std::free(event);
        if (xcb_connection_has_error(c) != 0) return 1;
        if (::poll(fds, 2, -1) < 0) continue;
        if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
            char byte = 0;
            if (::read(0, &byte, 1) <= 0) break;
        }
    }
    xcb_disconnect(c);
    return 0;
}
