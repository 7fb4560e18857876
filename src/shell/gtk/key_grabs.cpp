/*
 * Turns shortcut text into a modifier mask and a keysym, grabs that key on the X root window, and
 * reports its presses and releases. Text is parsed before the X server is asked for anything, so
 * spelling errors never reach it. Granted combinations sit in one list shared by the methods that
 * add and drop grabs and by the event filter, which looks up key events there. Without an X
 * display no filter is installed and the list stays empty.
 */
#include "shell/gtk/key_grabs.hpp"

#include "core/log_fmt.hpp"
#include "core/try.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

namespace zv::shell::gtk {

namespace {

using core::log::logger;

// The modifiers an accelerator may name; the lock modifiers are not among them.
constexpr unsigned kNamedModifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

struct ModifierName {
    std::string_view name;
    unsigned mask;
};
// Names are in lower case because the text is lowered before the lookup. Two spellings share
// ControlMask, so "ctrl+control+a" is refused as naming a modifier twice.
constexpr std::array<ModifierName, 5> kModifiers{{
    {"ctrl", ControlMask}, {"control", ControlMask}, {"shift", ShiftMask}, {"alt", Mod1Mask}, {"super", Mod4Mask}}};

struct KeyName {
    std::string_view name;
    // Spelled as XStringToKeysym expects, which is case-sensitive: "pageup" has to become "Prior".
    const char* keysym;
};
constexpr std::array<KeyName, 16> kKeys{{{"space", "space"},
                                         {"tab", "Tab"},
                                         {"enter", "Return"},
                                         {"escape", "Escape"},
                                         {"backspace", "BackSpace"},
                                         {"delete", "Delete"},
                                         {"insert", "Insert"},
                                         {"home", "Home"},
                                         {"end", "End"},
                                         {"pageup", "Prior"},
                                         {"pagedown", "Next"},
                                         {"up", "Up"},
                                         {"down", "Down"},
                                         {"left", "Left"},
                                         {"right", "Right"},
                                         {"print", "Print"}}};

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char may hold for bytes outside ASCII.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::optional<unsigned> modifier_of(std::string_view part) {
    const std::string name = lower(part);
    for (const auto& m : kModifiers) {
        if (m.name == name) return m.mask;
    }
    return std::nullopt;
}

KeySym keysym_of(std::string_view part) {
    const std::string name = lower(part);
    // The name is already lowered, so "A" and "a" give the same keysym, and Shift counts only when
    // named. A lone "f" is taken here as a letter, before the function keys are tried.
    if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0])) != 0) return XStringToKeysym(name.c_str());
    // At most two digits may follow the "f", which keeps std::stoi within range, and a leading
    // zero is turned away. "F12" gives n = 12 and the name "F12"; "f25" passes this test but not
    // the limit of 24, matches nothing in the table below and ends as NoSymbol.
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' &&
        std::all_of(name.begin() + 1, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
        name[1] != '0') {
        const int n = std::stoi(name.substr(1));
        if (n <= 24) return XStringToKeysym(("F" + std::to_string(n)).c_str());
    }
    for (const auto& k : kKeys) {
        if (k.name == name) return XStringToKeysym(k.keysym);
    }
    return NoSymbol;
}

struct Combination {
    unsigned modifiers = 0;
    KeySym keysym = NoSymbol;
    bool operator==(const Combination&) const = default;
};

// Splits at each plus sign; every part but the last must be a modifier and the last must be a key.
// "Ctrl+Shift+a" yields ControlMask | ShiftMask with the keysym of a. A key alone, such as
// "print", is accepted with no modifiers.
std::expected<Combination, std::string> parse(std::string_view text) {
    const auto refuse = [text](std::string_view why) {
        return std::unexpected("\"" + std::string(text) + "\" is not a shortcut: " + std::string(why));
    };
    std::vector<std::string_view> parts;
    // Runs at least once, so empty text gives one empty part and is refused below. "ctrl++" gives
    // "ctrl" and two empty parts, so the plus key cannot be written as a sign.
    for (std::size_t start = 0;;) {
        const std::size_t plus = text.find('+', start);
        parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    Combination combination;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        if (part.empty()) return refuse("an empty part");
        const auto modifier = modifier_of(part);
        if (i + 1 < parts.size()) {
            if (!modifier) return refuse("\"" + std::string(part) + "\" is not a modifier");
            if ((combination.modifiers & *modifier) != 0) return refuse("\"" + std::string(part) + "\" twice");
            combination.modifiers |= *modifier;
        } else {
            if (modifier) return refuse("no key after the modifiers");
            combination.keysym = keysym_of(part);
            if (combination.keysym == NoSymbol) return refuse("\"" + std::string(part) + "\" is not a key");
        }
    }
    return combination;
}

// The modifier bit NumLock sets on this server's keyboard; 0 when it has none.
unsigned num_lock_mask(Display* display) {
    const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
    // Unused slots of the modifier map hold 0, so searching for keycode 0 would match them and
    // return a false bit.
    if (num_lock == 0) return 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (map == nullptr) return 0;
    unsigned mask = 0;
    for (int modifier = 0; modifier < 8; ++modifier) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            // The map is a flat table of eight rows, one per modifier bit, each max_keypermod
            // wide. A match in row 4 gives 1u << 4, which is Mod2Mask.
            if (map->modifiermap[modifier * map->max_keypermod + k] == num_lock) mask = 1u << modifier;
        }
    }
    XFreeModifiermap(map);
    return mask;
}

}  // namespace

// State behind KeyGrabs. GDK keeps its raw address as the filter's data, so it must stay in place
// until the filter is removed. The list holds only grabs whose variants were all granted, with no
// combination twice.
struct KeyGrabs::Impl {
    struct Grab {
        std::string accelerator;
        Combination combination;
        // Fixed when the grab is made: events are matched against it and the ungrab names it,
        // without looking the keysym up again.
        KeyCode keycode = 0;
        std::vector<unsigned> variants;  // as grabbed, whatever the keyboard's mapping is by the time they go back
        bool down = false;  // repeats of a held key are not presses
    };

    Report report;
    GdkDisplay* gdk_display = nullptr;
    Display* display = nullptr;  // null when the toolkit's display is not an X server
    Window root = 0;
    std::vector<Grab> grabs;

    // The grabs of one combination: as named, and with CapsLock and NumLock
    // on, whose bits the server would otherwise count as modifiers.
    std::vector<unsigned> variants(unsigned modifiers) const {
        const unsigned num_lock = num_lock_mask(display);
        std::vector<unsigned> out{modifiers, modifiers | LockMask};
        // Skips the NumLock pair when its bit adds nothing new, as the masks would repeat. For
        // Ctrl (4), with CapsLock at 2 and NumLock at 16, the result is 4, 6, 20 and 22.
        if (num_lock != 0 && num_lock != LockMask && (num_lock & modifiers) == 0) {
            out.push_back(modifiers | num_lock);
            out.push_back(modifiers | num_lock | LockMask);
        }
        return out;
    }

    void ungrab(const Grab& grab) {
        // X errors arrive asynchronously, and outside a trap GDK's handler would end the program.
        // The trap collects them until the pop.
        gdk_x11_display_error_trap_push(gdk_display);
        for (const unsigned modifiers : grab.variants) XUngrabKey(display, grab.keycode, modifiers, root);
        // Waits for the server: it has let go once this returns, and another
        // program may take the combination at once.
        if (gdk_x11_display_error_trap_pop(gdk_display) != 0) {
            logger<"shell">()->warn("The server refused to give back the grab of {}", grab.accelerator);
        }
    }

    // Returns GDK_FILTER_REMOVE for events that belong to a grab, repeats included, so GDK handles
    // them no further; others pass on. On a press, masking the state drops the lock bits: 20 (Ctrl
    // with NumLock) becomes 4 and matches plain Ctrl.
    GdkFilterReturn filter(const XEvent& event) {
        if ((event.type != KeyPress && event.type != KeyRelease) || event.xkey.window != root) return GDK_FILTER_CONTINUE;
        const auto it = std::find_if(grabs.begin(), grabs.end(), [&event](const Grab& grab) {
            if (grab.keycode != event.xkey.keycode) return false;
            // A release counts whatever modifiers are still held by then.
            return event.type == KeyRelease ? grab.down : (event.xkey.state & kNamedModifiers) == grab.combination.modifiers;
        });
        if (it == grabs.end()) return GDK_FILTER_CONTINUE;
        const bool pressed = event.type == KeyPress;
        if (pressed && it->down) return GDK_FILTER_REMOVE;
        // Set before the report, since the handler may erase this entry and leave the iterator
        // dangling. Nothing after the call may use it.
        it->down = pressed;
        // The handler may unregister shortcuts as it runs: it gets its own copy.
        const std::string accelerator = it->accelerator;
        // GDK calls the filter from C code, which exceptions must not unwind through, so they end
        // here in the log.
        try {
            if (report) report(accelerator, pressed ? ShortcutState::pressed : ShortcutState::released);
        } catch (const std::exception& e) {
            logger<"shell">()->error("The shortcut handler of {} panicked: {}", accelerator, e.what());
        } catch (...) {
            logger<"shell">()->error("The shortcut handler of {} panicked", accelerator);
        }
        return GDK_FILTER_REMOVE;
    }

    static GdkFilterReturn on_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
        return static_cast<Impl*>(data)->filter(*static_cast<XEvent*>(xevent));
    }
};

KeyGrabs::KeyGrabs(Report report) : impl_(std::make_unique<Impl>()) {
    impl_->report = std::move(report);
    impl_->gdk_display = gdk_display_get_default();
    // Leaves display null, which the other methods test: add then refuses, while clear and the
    // destructor do nothing.
    if (impl_->gdk_display == nullptr || !GDK_IS_X11_DISPLAY(impl_->gdk_display)) return;
    impl_->display = GDK_DISPLAY_XDISPLAY(impl_->gdk_display);
    impl_->root = DefaultRootWindow(impl_->display);
    // A null window makes the filter see events for all windows, hence its own check for the root.
    gdk_window_add_filter(nullptr, &Impl::on_event, impl_.get());
}

KeyGrabs::~KeyGrabs() {
    if (impl_->display == nullptr) return;
    clear();
    // Must name the same function and data as the registration, and run before impl_ is freed, or
    // GDK would call into a dead object.
    gdk_window_remove_filter(nullptr, &Impl::on_event, impl_.get());
}

std::expected<void, std::string> KeyGrabs::add(std::string accelerator) {
    auto& impl = *impl_;
    const auto combination = ZV_TRY(parse(accelerator));
    if (impl.display == nullptr) return std::unexpected(std::string("global shortcuts need an X display"));
    // Compares parsed combinations, not text, so "Ctrl+A" collides with "control+a"; the message
    // shows the spelling registered first.
    const auto taken = std::find_if(impl.grabs.begin(), impl.grabs.end(),
                                    [&](const Impl::Grab& grab) { return grab.combination == combination; });
    if (taken != impl.grabs.end()) {
        return std::unexpected(accelerator + " is registered already (as " + taken->accelerator + ")");
    }
    Impl::Grab grab{accelerator, combination, XKeysymToKeycode(impl.display, combination.keysym),
                    impl.variants(combination.modifiers), false};
    // Has to come before the grab: keycode 0 is AnyKey to XGrabKey and would take every key with
    // these modifiers.
    if (grab.keycode == 0) return std::unexpected("this keyboard has no key for " + accelerator);

    gdk_x11_display_error_trap_push(impl.gdk_display);
    for (const unsigned modifiers : grab.variants) {
        // With owner_events False, key events are reported against the root window, as the filter
        // requires. The async modes keep keyboard and pointer events flowing during the grab.
        XGrabKey(impl.display, grab.keycode, modifiers, impl.root, False, GrabModeAsync, GrabModeAsync);
    }
    // The pop waits for the server's replies, so a refusal of any variant is known here, before
    // the grab enters the list.
    const int error = gdk_x11_display_error_trap_pop(impl.gdk_display);
    if (error != 0) {
        // The variants granted before the refusal go back too.
        impl.ungrab(grab);
        if (error == BadAccess) return std::unexpected("the combination " + accelerator + " is taken by another program");
        return std::unexpected("the combination " + accelerator + " could not be grabbed (X error " +
                               std::to_string(error) + ")");
    }
    impl.grabs.push_back(std::move(grab));
    return {};
}

// Any spelling of the combination will do, as in add. A key removed while held gets no release
// report, because the filter no longer finds its entry.
std::expected<void, std::string> KeyGrabs::remove(std::string_view accelerator) {
    auto& impl = *impl_;
    const auto combination = ZV_TRY(parse(accelerator));
    const auto it = std::find_if(impl.grabs.begin(), impl.grabs.end(),
                                 [&](const Impl::Grab& grab) { return grab.combination == combination; });
    if (it == impl.grabs.end()) return std::unexpected("no global shortcut " + std::string(accelerator) + " is registered");
    // Ungrab first: it reads the keycode and variants from the entry that the next line destroys.
    impl.ungrab(*it);
    impl.grabs.erase(it);
    return {};
}

void KeyGrabs::clear() {
    auto& impl = *impl_;
    if (impl.display == nullptr) return;
    for (const auto& grab : impl.grabs) impl.ungrab(grab);
    impl.grabs.clear();
}

}  // namespace zv::shell::gtk
