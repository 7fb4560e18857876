// The windowed shell's global shortcuts on the suite's display: what a press
// of a registered combination reaches, and what happens when another X client
// holds the combination first.

#include "gtk_test_shell.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <mutex>
#include <tuple>

namespace zv::shell {
namespace {

using namespace std::chrono_literals;

// Another program on the display, holding key grabs of its own on the root window.
class OtherClient {
public:
    explicit OtherClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
    ~OtherClient() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    OtherClient(const OtherClient&) = delete;
    OtherClient& operator=(const OtherClient&) = delete;

    bool open() const { return display_ != nullptr; }
    // Whether the server granted the grab of the letter O with `modifiers`.
    bool grab(unsigned modifiers) { return request([&] { XGrabKey(display_, o(), modifiers, root(), False, GrabModeAsync, GrabModeAsync); }); }
    void ungrab(unsigned modifiers) {
        request([&] { XUngrabKey(display_, o(), modifiers, root()); });
    }

private:
    static inline int error_ = 0;
    static int record(Display*, XErrorEvent* event) {
        error_ = event->error_code;
        return 0;
    }
    // Makes one request and waits for the server's verdict on it. The error
    // handler is the process's: it is this client's only while the request is out.
    template <class F>
    bool request(F&& f) {
        XSync(display_, False);
        error_ = 0;
        const auto previous = XSetErrorHandler(record);
        f();
        XSync(display_, False);
        XSetErrorHandler(previous);
        return error_ == 0;
    }
    KeyCode o() const { return XKeysymToKeycode(display_, XK_o); }
    ::Window root() const { return DefaultRootWindow(display_); }

    Display* display_;
};

constexpr unsigned kCtrlShift = ControlMask | ShiftMask;
// Xvfb's keyboard puts NumLock on Mod2.
constexpr unsigned kNumLock = Mod2Mask;

// A windowed shell without windows on the suite's display.
class GtkShellShortcuts : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
        auto built = test_shell({}, {});
        ASSERT_TRUE(built) << built.error().text;
        owned = std::move(*built);
    }

    const test::Xvfb& x = suite_display();
    std::unique_ptr<GtkShell> owned;
    GtkShell& shell() { return *owned; }
};

TEST_F(GtkShellShortcuts, APressIsHeardOnceOnTheMainThreadWhateverTheLocksAndNotOnceUnregistered) {
    std::mutex mutex;
    std::vector<std::tuple<std::string, ShortcutState, bool>> heard;
    const auto heard_count = [&](std::size_t n) {
        return test::eventually([&] {
            std::lock_guard lock(mutex);
            return heard.size() >= n;
        }, 10s);
    };
    std::jthread worker;
    auto code = run_bounded(shell(), [&](Shell& app) {
        app.set_shortcut_handler([&](std::string_view accelerator, ShortcutState state) {
            std::lock_guard lock(mutex);
            heard.emplace_back(std::string(accelerator), state, app.on_main_thread());
        });
        worker = std::jthread([&] {
            [&] {
                ASSERT_TRUE(app.register_shortcut("Ctrl+Shift+O"));
                x.run("xdotool key ctrl+shift+o");
                ASSERT_TRUE(heard_count(2));
                // Held past the server's repeat delay, the key repeats its
                // press: one press all the same.
                x.run("xdotool keydown ctrl+shift+o sleep 1.5 keyup o keyup shift keyup ctrl");
                ASSERT_TRUE(heard_count(4));
                x.run("xdotool key Num_Lock key ctrl+shift+o key Num_Lock");
                ASSERT_TRUE(heard_count(6)) << "not heard with NumLock on";
                x.run("xdotool key Caps_Lock key ctrl+shift+o key Caps_Lock");
                ASSERT_TRUE(heard_count(8)) << "not heard with CapsLock on";
                // Fewer or more modifiers are other combinations; the marker's
                // press comes after them, so whatever they brought is in by then.
                ASSERT_TRUE(app.register_shortcut("Ctrl+Alt+P"));
                x.run("xdotool key ctrl+o key ctrl+shift+alt+o key ctrl+alt+p");
                ASSERT_TRUE(heard_count(10));
                EXPECT_TRUE(app.unregister_shortcut("ctrl+shift+O"));
                EXPECT_EQ(app.unregister_shortcut("Ctrl+Shift+O").error(), "no global shortcut Ctrl+Shift+O is registered");
                x.run("xdotool key ctrl+shift+o key ctrl+alt+p");
                ASSERT_TRUE(heard_count(12));
            }();
            app.request_exit(0);
        });
    });
    worker.join();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 0);

    using Heard = std::tuple<std::string, ShortcutState, bool>;
    const Heard o_down{"Ctrl+Shift+O", ShortcutState::pressed, true};
    const Heard o_up{"Ctrl+Shift+O", ShortcutState::released, true};
    const Heard p_down{"Ctrl+Alt+P", ShortcutState::pressed, true};
    const Heard p_up{"Ctrl+Alt+P", ShortcutState::released, true};
    EXPECT_EQ(heard, (std::vector<Heard>{o_down, o_up, o_down, o_up, o_down, o_up, o_down, o_up, p_down, p_up, p_down, p_up}));
}

TEST_F(GtkShellShortcuts, ACombinationAnotherProgramHoldsIsRefusedAndEveryGrabGoesBackWhenTheShellLetsGo) {
    OtherClient other(x.display());
    ASSERT_TRUE(other.open());
    const std::string taken = "the combination Ctrl+Shift+O is taken by another program";

    ASSERT_TRUE(other.grab(kCtrlShift));
    EXPECT_EQ(shell().register_shortcut("Ctrl+Shift+O").error(), taken);
    other.ungrab(kCtrlShift);

    // Held only with NumLock on: refused as well, and the variants the server
    // granted before the refusal are given back.
    ASSERT_TRUE(other.grab(kCtrlShift | kNumLock));
    EXPECT_EQ(shell().register_shortcut("Ctrl+Shift+O").error(), taken);
    EXPECT_TRUE(other.grab(kCtrlShift));
    EXPECT_TRUE(other.grab(kCtrlShift | LockMask));
    other.ungrab(AnyModifier);

    ASSERT_TRUE(shell().register_shortcut("Ctrl+Shift+O"));
    EXPECT_EQ(shell().register_shortcut("control+SHIFT+o").error(), "control+SHIFT+o is registered already (as Ctrl+Shift+O)");
    EXPECT_FALSE(other.grab(kCtrlShift | kNumLock | LockMask));
    shell().unregister_all_shortcuts();
    EXPECT_TRUE(other.grab(kCtrlShift | kNumLock | LockMask));
    other.ungrab(AnyModifier);

    // Quitting lets go of what is still registered.
    ASSERT_TRUE(shell().register_shortcut("Ctrl+Shift+O"));
    EXPECT_FALSE(other.grab(kCtrlShift));
    auto code = shell().run([](Shell& app) { app.request_exit(0); });
    ASSERT_TRUE(code) << code.error();
    EXPECT_TRUE(other.grab(kCtrlShift));
    other.ungrab(AnyModifier);
}

TEST_F(GtkShellShortcuts, OnlyModifiersAndOneKeyMakeAShortcut) {
    for (const auto& [text, why] : std::vector<std::pair<std::string, std::string>>{
             {"", "an empty part"},
             {"Ctrl+", "an empty part"},
             {"+O", "an empty part"},
             {"Ctrl++O", "an empty part"},
             {"Ctrl+Shift", "no key after the modifiers"},
             {"Ctrl+Ctrl+O", "\"Ctrl\" twice"},
             {"Ctrl+Control+O", "\"Control\" twice"},
             {"Hyper+O", "\"Hyper\" is not a modifier"},
             {" Ctrl+O", "\" Ctrl\" is not a modifier"},
             {"Ctrl+O+P", "\"O\" is not a modifier"},
             {"Ctrl+OO", "\"OO\" is not a key"},
             {"Ctrl+F0", "\"F0\" is not a key"},
             {"Ctrl+F25", "\"F25\" is not a key"},
             {"Ctrl+\xc3\x96", "\"\xc3\x96\" is not a key"},
             {"Ctrl+-", "\"-\" is not a key"},
         }) {
        const auto registered = shell().register_shortcut(text);
        ASSERT_FALSE(registered) << text;
        EXPECT_EQ(registered.error(), "\"" + text + "\" is not a shortcut: " + why);
    }
    for (const std::string text : {"F12", "Alt+F4", "Super+Space", "Control+Shift+1", "ctrl+alt+pagedown"}) {
        EXPECT_TRUE(shell().register_shortcut(text)) << text;
        EXPECT_TRUE(shell().unregister_shortcut(text)) << text;
    }
}

}  // namespace
}  // namespace zv::shell
