/*
 * Runs the application's windows, web views, tray and dialogs on one GTK main loop, with their
 * shared state in Impl. Other threads reach the toolkit through a locked task queue that an idle
 * source drains, either without waiting (post) or blocking for a result (on_main). A page's
 * message passes the checks of on_page_message, becomes a call in the book and is answered through
 * its PageReply; events go the other way as scripts run in the pages. create() must come first and
 * run() must follow on the same thread; run() also takes everything down in a fixed order.
 */
#include "core/try.hpp"
#include "shell/gtk.hpp"

#include "core/log_fmt.hpp"
#include "platform/known_folders.hpp"
#include "platform/local_socket.hpp"
#include "platform/owner_only.hpp"
#include "shell/calls.hpp"
#include "shell/gtk/assets.hpp"
#include "shell/gtk/key_grabs.hpp"
#include "shell/linux/instance.hpp"
#include "shell/linux/line_clients.hpp"
#include "shell/protocol.hpp"

#include <glib-unix.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace zv::shell {

namespace {

using core::log::logger;

// The scheme is also written out in kOrigin and in the Content-Security-Policy of
// on_asset_request; the three must change together.
constexpr std::string_view kScheme = "zv";
constexpr std::string_view kOrigin = "zv://app/";
// The name pages post their requests to.
constexpr const char* kMessageHandler = "zv";
// A second launch hands over one short line; anything longer is not one.
constexpr std::size_t kMaxLaunchLine = std::size_t{1} << 20;
// The error of calls that needed the main thread after post() had begun to refuse tasks.
constexpr std::string_view kLoopEnded = "the shell's loop has ended";

// The bridge every page of ours gets before its own scripts run: `invoke`
// sends the request object of the line protocol and settles its promise with
// the one answer, which comes back as the reply to the message (an answer
// line); `listen` receives the events, which the native side runs `receive`
// with. Answers the bridge cannot match to a call of its own reach the
// "refused" listeners.
constexpr const char* kBridgeScript = R"JS((() => {
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  const handler = window.webkit.messageHandlers.zv;
  const deliver = (name, payload) => {
    for (const fn of listeners.get(name) ?? []) {
      try { fn(payload); } catch (e) { console.error(e); }
    }
  };
  const bridge = {
    invoke(cmd, args) {
      const id = next++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        // A reply lost with its window has no page left to settle.
        handler.postMessage(JSON.stringify({ id, cmd, args: args ?? {} })).then(answered, () => {});
      });
    },
    listen(name, fn) {
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(fn);
    },
    receive(message) {
      if ('event' in message) return deliver(message.event, message.payload);
      const call = pending.get(message.id);
      if (!call) return deliver('refused', message);
      pending.delete(message.id);
      if ('ok' in message) call.resolve(message.ok); else call.reject(message.err);
    },
  };
  const answered = (line) => bridge.receive(JSON.parse(line));
  Object.freeze(bridge);
  Object.defineProperty(window, '__zv', { value: bridge, writable: false, configurable: false });
})();)JS";

bool is_app_url(std::string_view uri) { return uri.starts_with(kOrigin); }

// A window's own URL: relative ones are the front end's files.
std::expected<std::string, std::string> app_url(std::string_view url) {
    if (url.find("://") == std::string_view::npos) {
        while (url.starts_with('/')) url.remove_prefix(1);
        return std::string(kOrigin) + std::string(url);
    }
    if (is_app_url(url)) return std::string(url);
    return std::unexpected("a window shows only the application's pages, not " + std::string(url));
}

// Physical pixels of a GDK rectangle in logical ones.
PhysicalRect physical(const GdkRectangle& r, int scale) {
    // At scale 2 a rectangle at x 10 with width 800 becomes x 20 with width 1600. A negative width
    // or height counts as 0, since it would turn into a huge number when made unsigned; the
    // position keeps its sign.
    return PhysicalRect{r.x * scale, r.y * scale, static_cast<std::uint32_t>(std::max(0, r.width) * scale),
                        static_cast<std::uint32_t>(std::max(0, r.height) * scale)};
}

// Without a GPU (no DRM render node) the only GL there is is Mesa's software
// renderer, whose driver and LLVM alone hold some 50 MB in this process while
// giving the web views nothing: the web process composites on the CPU either
// way, and its frames reach this process through shared memory. So the
// toolkit leaves GL alone and the web process paints straight into shared
// memory. WebKit asks EGL for the GPU's render node unless one is named; the
// name given opens nothing and is opened only for frames in GPU memory, which
// are off. A variable the user set stays as it is.
void paint_without_gl_when_no_gpu() {
    std::error_code error;
    // With an error code the iterator does not throw when the folder is missing: the loop then has
    // no turns, which counts as having no GPU.
    for (const auto& node : std::filesystem::directory_iterator("/dev/dri", error)) {
        if (node.path().filename().string().starts_with("renderD")) return;
    }
    g_setenv("GDK_GL", "disable", FALSE);
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/no-render-node", FALSE);
}

// GDK gives both rectangles in logical pixels, so the same scale factor turns each into physical
// ones. The model may be null, which becomes an empty name.
Monitor monitor_of(GdkMonitor* monitor) {
    GdkRectangle area{};
    GdkRectangle work{};
    gdk_monitor_get_geometry(monitor, &area);
    gdk_monitor_get_workarea(monitor, &work);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return Monitor{model != nullptr ? model : "", physical(area, scale), physical(work, scale)};
}

}  // namespace

class GtkShellWindow;

// The reply a page waits for on one message: given once, on the main thread,
// and let go there (a holder the last answer drops elsewhere hands it over).
class PageReply {
public:
    // To be constructed on the main thread, whose id is taken here for the destructor to compare
    // with. The reply and the context are borrowed from the signal that brought them, so a
    // reference to each is taken to keep them after its handler returns.
    PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))),
          main_thread_(std::this_thread::get_id()) {}
    PageReply(const PageReply&) = delete;
    PageReply& operator=(const PageReply&) = delete;
    // The last holder may be a responder on a worker thread, but the references have to be
    // released on the main thread. There they go at once; elsewhere the two pointers are packed up
    // and handed to an idle source.
    ~PageReply() {
        if (std::this_thread::get_id() == main_thread_) {
            release(reply_, context_);
            return;
        }
        // Copied out of the object, which is gone by the time the idle source runs.
        auto* held = new std::pair<WebKitScriptMessageReply*, JSCContext*>(reply_, context_);
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* pair = static_cast<std::pair<WebKitScriptMessageReply*, JSCContext*>*>(data);
                release(pair->first, pair->second);
                delete pair;
                // Runs once: the source would otherwise be called again with the pair already
                // deleted.
                return G_SOURCE_REMOVE;
            },
            held, nullptr);
    }
    // Main thread only.
    void give(std::string_view line) {
        // The script value is made from a C string, and a view need not end in a null byte.
        const std::string text(line);
        JSCValue* value = jsc_value_new_string(context_, text.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

private:
    static void release(WebKitScriptMessageReply* reply, JSCContext* context) {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::thread::id main_thread_;
};

// Held by shared pointer so that signal handlers, queued tasks and responders can keep weak
// references and find out that the shell has gone, instead of using it after its end.
struct GtkShell::Impl : std::enable_shared_from_this<GtkShell::Impl> {
    GtkShell* shell = nullptr;
    // Stays in place once create() has filled it: the scheme handler is given the address of
    // `assets` inside it.
    GtkOptions options;
    // The thread that ran create(). Code on it calls the toolkit directly; other threads go
    // through the queue.
    std::thread::id main_thread;
    GMainLoop* loop = nullptr;
    WebKitWebContext* context = nullptr;
    InstanceHold instance;
    // Zero while no source watches the listener, so that run() and the destructor do not both
    // remove it.
    guint instance_source = 0;
    // The clients of the line protocol's socket, when the shell serves one.
    std::unique_ptr<LineClients> lines;
    // Shared with the responders, which may answer after the shell has been destroyed.
    std::shared_ptr<CallBook> calls = std::make_shared<CallBook>();

    // Guards the queue and the four fields after it, down to `restarting`.
    std::mutex queue_mutex;
    std::deque<std::function<void()>> queue;
    // True while an idle source for drain() is pending, so a burst of posts makes one source and
    // not one per task.
    bool drain_scheduled = false;
    // Set under the lock and not cleared again. From then on post() refuses tasks and drain()
    // stops before its next one.
    bool exiting = false;
    int exit_code = 0;
    bool restarting = false;

    // Only touched on the main thread.
    std::map<std::string, std::shared_ptr<GtkShellWindow>, std::less<>> windows;
    AppIndicator* indicator = nullptr;
    // The menu the indicator shows now, kept so that build_tray_menu can destroy it after putting
    // the next one in place.
    GtkWidget* tray_menu_widget = nullptr;

    // The handlers may stay empty. Without `invoke` a command is refused as not found; the other
    // handlers are tested before they are called.
    InvokeHandler invoke;
    RunEventHandler run_events;
    std::function<void(SecondLaunch)> second_launch;
    std::function<void(std::string_view)> tray_menu;
    // Kept for form: an indicator reports no clicks on its icon, it opens its menu.
    std::function<void(const TrayIconEvent&)> tray_icon;
    std::function<void(Window&, WindowEvent&)> window_events;
    std::function<void(std::string_view, ShortcutState)> shortcut;
    // Made on the main thread with the shell; the handler above hears its presses.
    std::unique_ptr<gtk::KeyGrabs> key_grabs;

    // Queues `task` for the main thread; false (the task dropped) once the loop has ended.
    bool post(std::function<void()> task);
    void drain();
    void end_loop(int code, bool restart);
    // Runs `f` on the main thread and waits for its result; `ended` when the loop has ended first.
    template <class F>
    auto on_main(F&& f, decltype(f()) ended) -> decltype(f());
    // Runs the bridge's `receive` with `line` in the window `label`, if it is still there.
    void deliver(const std::string& label, std::string_view line);
    void on_page_message(const std::string& label, WebKitWebView* view, JSCValue* value,
                         const std::shared_ptr<PageReply>& reply);
    void accept_launches();
    void build_tray_menu(const TrayMenu& menu);
};

// One window and its web view. Every toolkit call runs on the main thread;
// a call from another thread waits for the main thread to make it.
class GtkShellWindow final : public Window, public std::enable_shared_from_this<GtkShellWindow> {
public:
    GtkShellWindow(std::weak_ptr<GtkShell::Impl> impl, std::string label) : impl_(std::move(impl)), label_(std::move(label)) {}

    std::string label() const override { return label_; }

    std::expected<void, std::string> set_title(std::string_view title) override {
        // Copied to get a terminated string for GTK, since the view may be a piece of a longer
        // text.
        return act([t = std::string(title)](GtkWindow* w, WebKitWebView*) { gtk_window_set_title(w, t.c_str()); });
    }
    std::expected<void, std::string> set_zoom(double factor) override {
        // Written as a negated comparison so that NaN, which compares false with everything, is
        // refused along with zero and negative factors.
        if (!(factor > 0.0)) return std::unexpected(std::string("a zoom factor must be above zero"));
        return act([factor](GtkWindow*, WebKitWebView* v) { webkit_web_view_set_zoom_level(v, factor); });
    }
    std::expected<std::optional<Monitor>, std::string> current_monitor() override {
        return query<std::optional<Monitor>>([](GtkWindow* w, WebKitWebView*) -> std::optional<Monitor> {
            GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
            // A window has a GdkWindow only once it is realized. Before that the primary monitor
            // is taken, and when there is no primary one, the first in the list. The result is
            // empty only if the display has no monitor.
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
            GdkMonitor* monitor = gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk)
                                                 : gdk_display_get_primary_monitor(display);
            if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
                monitor = gdk_display_get_monitor(display, 0);
            }
            if (monitor == nullptr) return std::nullopt;
            return monitor_of(monitor);
        });
    }
    std::expected<PhysicalSize, std::string> inner_size() override {
        return query<PhysicalSize>([](GtkWindow* w, WebKitWebView*) {
            int width = 0;
            int height = 0;
            // GTK sizes are logical: 800 by 600 at scale 2 is reported as 1600 by 1200.
            gtk_window_get_size(w, &width, &height);
            const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
            return PhysicalSize{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
        });
    }
    std::expected<PhysicalSize, std::string> outer_size() override {
        return query<PhysicalSize>([](GtkWindow* w, WebKitWebView*) {
            int width = 0;
            int height = 0;
            gtk_window_get_size(w, &width, &height);
            // The frame is the window manager's: known once the window is on screen.
            if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w)); gdk != nullptr && gtk_widget_get_visible(GTK_WIDGET(w))) {
                GdkRectangle frame{};
                gdk_window_get_frame_extents(gdk, &frame);
                // The larger value wins in each direction, so the outer size is not reported
                // smaller than the content. Until the window is on screen, outer and inner size
                // are the same.
                width = std::max(width, frame.width);
                height = std::max(height, frame.height);
            }
            const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
            return PhysicalSize{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
        });
    }
    std::expected<void, std::string> set_inner_size(PhysicalSize size) override {
        return act([size](GtkWindow* w, WebKitWebView*) {
            // The division drops the remainder: 801 physical pixels at scale 2 ask for 400 logical
            // ones. A size below one logical pixel becomes 1, because GTK does not take zero.
            const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
            gtk_window_resize(w, std::max(1, static_cast<int>(size.width) / scale),
                              std::max(1, static_cast<int>(size.height) / scale));
        });
    }
    std::expected<void, std::string> center() override {
        // The monitor, the outer size and the move are three separate trips to the main thread
        // when called from another one, so the window can change between them. An error in either
        // of the first two ends the method before anything moves.
        auto monitor = ZV_TRY(current_monitor());
        if (!monitor) return std::unexpected(std::string("no monitor to centre the window on"));
        auto outer = ZV_TRY(outer_size());
        const auto area = monitor->work_area;
        // Subtracted in 64 bits, as the unsigned difference would wrap for a window larger than
        // the work area. A space of 1920 and a size of 800 give 560; a size of 2000 gives -40,
        // which lets the window stick out equally on both sides.
        const auto offset = [](std::uint32_t space, std::uint32_t size) {
            return static_cast<std::int32_t>((static_cast<std::int64_t>(space) - size) / 2);
        };
        // The work area need not begin at the origin: panels and other monitors shift it, so its
        // own corner is added.
        const std::int32_t x = area.x + offset(area.width, outer.width);
        const std::int32_t y = area.y + offset(area.height, outer.height);
        return act([x, y](GtkWindow* w, WebKitWebView*) {
            // The target was worked out in physical pixels and gtk_window_move takes logical ones:
            // 560 at scale 2 becomes 280.
            const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
            gtk_window_move(w, x / scale, y / scale);
        });
    }
    std::expected<void, std::string> show() override {
        return act([this](GtkWindow* w, WebKitWebView*) {
            gtk_widget_show(GTK_WIDGET(w));
            // Presenting asks the window manager for the focus too, which a
            // window that never takes it must not do.
            if (focusable_) gtk_window_present(w);
        });
    }
    std::expected<void, std::string> hide() override {
        return act([](GtkWindow* w, WebKitWebView*) { gtk_widget_hide(GTK_WIDGET(w)); });
    }
    std::expected<void, std::string> unminimize() override {
        return act([](GtkWindow* w, WebKitWebView*) { gtk_window_deiconify(w); });
    }
    std::expected<void, std::string> set_focus() override {
        return act([](GtkWindow* w, WebKitWebView*) { gtk_window_present(w); });
    }
    std::expected<bool, std::string> is_visible() override {
        return query<bool>([](GtkWindow* w, WebKitWebView*) { return gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE; });
    }
    std::expected<bool, std::string> is_minimized() override {
        return query<bool>([](GtkWindow* w, WebKitWebView*) {
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
            // A window that has not been realized has no state to read and counts as not
            // minimized.
            return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
        });
    }
    std::expected<void, std::string> navigate(std::string_view url) override {
        // Checked before the window is asked, so an address outside the application comes back as
        // an error and the present page stays.
        auto target = ZV_TRY(app_url(url));
        return act([t = std::move(target)](GtkWindow*, WebKitWebView* v) { webkit_web_view_load_uri(v, t.c_str()); });
    }
    std::expected<void, std::string> set_webview_visible(bool visible) override {
        // Hides the view alone; its window stays as it is.
        return act([visible](GtkWindow*, WebKitWebView* v) { gtk_widget_set_visible(GTK_WIDGET(v), visible); });
    }
    std::expected<void, std::string> set_memory_target(MemoryTarget) override {
        // WebKitGTK fixes a web view's memory limits when its process starts.
        return std::unexpected(std::string("the web view has no memory target to set"));
    }
    std::expected<void, std::string> set_position(std::int32_t x, std::int32_t y) override {
        return act([x, y](GtkWindow* w, WebKitWebView*) {
            const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
            gtk_window_move(w, x / scale, y / scale);
        });
    }
    std::expected<void, std::string> evaluate_script(std::string_view script) override {
        return act([text = std::string(script)](GtkWindow*, WebKitWebView* v) {
            // The length goes along, so the text needs no terminator. No callback is given:
            // success means that the script was handed to the view, not that it ran without an
            // error.
            webkit_web_view_evaluate_javascript(v, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
        });
    }
    std::expected<void, std::string> set_ignore_cursor_events(bool ignore) override {
        return act([ignore](GtkWindow* w, WebKitWebView*) { set_input_shape(w, ignore); });
    }
    std::expected<std::uint64_t, std::string> native_handle() override {
        auto id = query<std::uint64_t>([](GtkWindow* w, WebKitWebView*) -> std::uint64_t {
            // Realizing makes the X window even when the window has not been shown, so a hidden
            // window has a handle too.
            gtk_widget_realize(GTK_WIDGET(w));
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
            if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return 0;
            return gdk_x11_window_get_xid(gdk);
        });
        // Zero is not the id of an X window, which lets it stand for "none" inside the query, for
        // example on a Wayland display.
        if (id && *id == 0) return std::unexpected(std::string("the window has no X window"));
        return id;
    }
    std::expected<void, std::string> close() override {
        // The destroy handler forgets the window and frees its label.
        return act([](GtkWindow* w, WebKitWebView*) { gtk_widget_destroy(GTK_WIDGET(w)); });
    }

    // Main thread only.
    void build(const WindowConfig& config, WebKitWebContext* context, const std::string& initialization_script = {});
    void apply_style(const WindowStyle& style);
    void apply_settings(const WindowSettings& settings);
    // To be set before build(), which starts the first load; build_window does it in that order.
    void set_page_load_handler(std::function<void(Window&, PageLoad)> handler) { on_page_load_ = std::move(handler); }
    void page_load(PageLoad load) {
        if (on_page_load_) on_page_load_(*this, load);
    }
    // An empty input shape lets the pointer's events through to the window below.
    static void set_input_shape(GtkWindow* w, bool ignore) {
        if (!ignore) {
            // A null region removes the custom shape, and the whole window takes input again. This
            // is not the same as the empty region below, which takes none.
            gtk_widget_input_shape_combine_region(GTK_WIDGET(w), nullptr);
            return;
        }
        cairo_region_t* nothing = cairo_region_create();
        gtk_widget_input_shape_combine_region(GTK_WIDGET(w), nothing);
        cairo_region_destroy(nothing);
    }
    GtkWindow* gtk_window() const { return window_; }
    WebKitWebView* view() const { return view_; }
    // Called when the GTK window is destroyed or about to be. Holders of this object may keep it
    // longer; their calls then fail in query() instead of touching freed widgets.
    void forget() {
        window_ = nullptr;
        view_ = nullptr;
    }

private:
    template <class F>
    std::expected<void, std::string> act(F&& f) {
        // query() has to return a value, so an action without a result is wrapped in one that
        // gives true, and only its error is passed on.
        auto done = query<bool>([&f](GtkWindow* w, WebKitWebView* v) {
            f(w, v);
            return true;
        });
        if (!done) return std::unexpected(done.error());
        return {};
    }
    template <class T, class F>
    std::expected<T, std::string> query(F&& f) {
        // Three things can stop a call: the shell object has gone, the loop takes no more tasks,
        // or this window was closed. Each has its own error text. The last is tested inside the
        // task, on the main thread, because that is where the pointers are cleared.
        auto impl = impl_.lock();
        if (!impl) return std::unexpected(std::string("the shell has ended"));
        // Captured by reference because on_main waits for the task: `f` and this window are still
        // there while it runs.
        return impl->on_main([this, &f]() -> std::expected<T, std::string> {
            if (window_ == nullptr) return std::unexpected("the window " + label_ + " was closed");
            return f(window_, view_);
        }, std::unexpected(std::string(kLoopEnded)));
    }

    // Weak, because Impl owns the windows: a shared pointer back would keep both alive for good.
    std::weak_ptr<GtkShell::Impl> impl_;
    const std::string label_;
    // Both pointers are null until build() has run and again after forget(). They are read and
    // written on the main thread.
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // Kept for show(), which presents the window only when it may take the focus.
    bool focusable_ = true;
    std::function<void(Window&, PageLoad)> on_page_load_;
};

namespace {

// What a signal handler is given in place of a pointer to the window. The label is looked up in
// the map at each signal, so one that arrives after the window has left the map finds nothing and
// does no harm.
struct ViewLink {
    std::weak_ptr<GtkShell::Impl> impl;
    std::string label;
};

// Called by GLib when the connection goes; each connection was given a link of its own, so none is
// deleted twice.
void free_view_link(gpointer data, GClosure*) { delete static_cast<ViewLink*>(data); }

// Does nothing when the shell has gone, nobody listens or the window has left the map. The event
// is passed by reference so that what the handler sets in it, such as `prevent_close`, gets back
// to the caller.
void report_window_event(const ViewLink& link, WindowEvent& event) {
    auto impl = link.impl.lock();
    if (!impl || !impl->window_events) return;
    const auto it = impl->windows.find(link.label);
    if (it == impl->windows.end()) return;
    impl->window_events(*it->second, event);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    WindowEvent event{WindowEvent::Kind::close_requested, false};
    report_window_event(*static_cast<ViewLink*>(data), event);
    // TRUE stops GTK's own reaction, which is to destroy the window. With no handler set the flag
    // stays false and the window closes, after which on_destroy clears up.
    return event.prevent_close ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    const auto& link = *static_cast<ViewLink*>(data);
    auto impl = link.impl.lock();
    if (!impl) return;
    if (auto it = impl->windows.find(link.label); it != impl->windows.end()) {
        // Cleared before the map lets go of its pointer: someone else may still hold the window
        // and must find it closed. When the shell itself is being destroyed the map is already
        // empty and nothing is done here.
        it->second->forget();
        impl->windows.erase(it);
    }
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    // GTK sends this for a move as well, so a resize may be reported though the size is the same.
    // FALSE lets GTK go on with its own handling.
    WindowEvent event{WindowEvent::Kind::resized, false};
    report_window_event(*static_cast<ViewLink*>(data), event);
    return FALSE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState* state, gpointer data) {
    // Minimising and restoring change the window's state, not its size: they
    // are reported as a resize, the event on which the minimised state is read.
    if ((state->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0) {
        WindowEvent event{WindowEvent::Kind::resized, false};
        report_window_event(*static_cast<ViewLink*>(data), event);
    }
    return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent load, gpointer data) {
    // The two stages between these, redirected and committed, are not reported.
    if (load != WEBKIT_LOAD_STARTED && load != WEBKIT_LOAD_FINISHED) return;
    const auto& link = *static_cast<ViewLink*>(data);
    auto impl = link.impl.lock();
    if (!impl) return;
    const auto it = impl->windows.find(link.label);
    if (it == impl->windows.end()) return;
    // The window may go in the handler: it is held until the handler returns.
    const auto window = it->second;
    window->page_load(load == WEBKIT_LOAD_FINISHED ? PageLoad::finished : PageLoad::started);
}

gboolean on_focus(GtkWidget*, GdkEventFocus*, gpointer data) {
    // Gaining and losing the focus both come here and are reported as the same event.
    WindowEvent event{WindowEvent::Kind::focus_changed, false};
    report_window_event(*static_cast<ViewLink*>(data), event);
    return FALSE;
}

// The window shows its page's own title once the page has one, as a browser does.
void on_page_title(WebKitWebView* view, GParamSpec*, gpointer window) {
    const char* title = webkit_web_view_get_title(view);
    // A page without a title leaves the one from the window's configuration in place.
    if (title != nullptr && *title != '\0') gtk_window_set_title(GTK_WINDOW(window), title);
}

// Every message is answered: through its reply, kept until the call has its answer.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    // FALSE tells WebKit that nobody took the message. Once the window is found the message is
    // taken with TRUE, and the PageReply made here holds its own reference to the reply until the
    // last copy goes.
    const auto& link = *static_cast<ViewLink*>(data);
    auto impl = link.impl.lock();
    if (!impl) return FALSE;
    const auto it = impl->windows.find(link.label);
    if (it == impl->windows.end()) return FALSE;
    impl->on_page_message(link.label, it->second->view(), value,
                          std::make_shared<PageReply>(reply, jsc_value_get_context(value)));
    return TRUE;
}

// Pages stay inside the application's front end: any other address, in the
// window or a frame of it, is refused, and no page opens a window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // A response decision is not a navigation decision, so the cast below would be wrong for it;
    // FALSE leaves it to WebKit's default.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    // A new window is refused even for an address of the application. Frames ask through the same
    // navigation decision, so they meet the same test.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr || !is_app_url(uri)) {
        logger<"shell">()->warn("Refused to leave the application's pages for {}", uri != nullptr ? uri : "(none)");
        webkit_policy_decision_ignore(decision);
        // TRUE says that the decision has been made; without it WebKit would go on to its default.
        return TRUE;
    }
    return FALSE;
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    // The address of `options.assets`, given when create() registered the scheme.
    const auto& files = *static_cast<const std::span<const gtk::Asset>*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const gtk::AssetAnswer answer = uri != nullptr && is_app_url(uri)
                                        ? gtk::find_asset(files, webkit_uri_scheme_request_get_path(request))
                                        : gtk::AssetAnswer{};
    // The stream reads the bytes where they lie and frees nothing, so they have to outlive the
    // response. Files compiled into the executable and the literal of the 404 do.
    GInputStream* stream = g_memory_input_stream_new_from_data(answer.bytes.data(),
                                                               static_cast<gssize>(answer.bytes.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.bytes.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    const std::string content_type(answer.content_type);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    // The front end's own files are the only sources a page may load.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers replace the response's own, its type among them.
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    // Inline code is let in for styles only. Scripts fall under `default-src` and must come from
    // files of the scheme; images may also be data URLs.
    soup_message_headers_append(headers, "Content-Security-Policy",
                                "default-src zv:; style-src zv: 'unsafe-inline'; img-src zv: data:");
    // The response takes over the headers, so they are not freed here, unlike the response and the
    // stream below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

void GtkShellWindow::build(const WindowConfig& config, WebKitWebContext* context,
                           const std::string& initialization_script) {
    // Puts the window together in an order that matters: scripts and message handler first, then
    // the view made with them, then the signals, and the page load after those, so that the first
    // page finds the bridge and its first load events are heard.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The bridge comes first, so the initialization script of a window can already use
    // `window.__zv`.
    for (const char* source : {kBridgeScript, initialization_script.c_str()}) {
        if (*source == '\0') continue;
        // Injected in the top frame only: a page inside a frame gets no bridge.
        WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    // Registered before the load, because the bridge script reads
    // `window.webkit.messageHandlers.zv` as soon as it runs.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);

    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    // The view has its own reference by now, which also keeps `content` valid for the signal
    // connected further down.
    g_object_unref(content);
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, config.title.c_str());
    gtk_window_set_default_size(window_, std::max(1, static_cast<int>(config.inner_size.width)),
                                std::max(1, static_cast<int>(config.inner_size.height)));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // The view is shown inside a window that is still hidden, so showing the window later is
    // enough to show both.
    gtk_widget_show(GTK_WIDGET(view_));

    // Makes a new link for each connection, since each one frees its own.
    const auto link = [this] { return new ViewLink{impl_, label_}; };
    // The part after `::` is the handler's name and must be the same as kMessageHandler, or the
    // messages reach nobody.
    g_signal_connect_data(content, "script-message-with-reply-received::zv", G_CALLBACK(on_script_message), link(),
                          free_view_link, GConnectFlags{});
    // The window is passed as a bare pointer, which will do because the view lives inside it.
    g_signal_connect_data(view_, "notify::title", G_CALLBACK(on_page_title), window_, nullptr, GConnectFlags{});
    g_signal_connect_data(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr, nullptr, GConnectFlags{});
    g_signal_connect_data(view_, "load-changed", G_CALLBACK(on_load_changed), link(), free_view_link, GConnectFlags{});
    g_signal_connect_data(window_, "delete-event", G_CALLBACK(on_delete), link(), free_view_link, GConnectFlags{});
    g_signal_connect_data(window_, "destroy", G_CALLBACK(on_destroy), link(), free_view_link, GConnectFlags{});
    g_signal_connect_data(window_, "configure-event", G_CALLBACK(on_configure), link(), free_view_link,
                          GConnectFlags{});
    g_signal_connect_data(window_, "window-state-event", G_CALLBACK(on_state), link(), free_view_link,
                          GConnectFlags{});
    g_signal_connect_data(window_, "focus-in-event", G_CALLBACK(on_focus), link(), free_view_link, GConnectFlags{});
    g_signal_connect_data(window_, "focus-out-event", G_CALLBACK(on_focus), link(), free_view_link, GConnectFlags{});

    // A bad address does not stop the window from being made. That can happen for the windows in
    // the options; build_window checks the address before it gets here.
    if (auto url = app_url(config.url)) {
        webkit_web_view_load_uri(view_, url->c_str());
    } else {
        logger<"shell">()->error("Window {} keeps a blank page: {}", label_, url.error());
    }
    // Before the window is shown: a visual has to be chosen before the window is realized.
    apply_style(config.style);
    if (config.visible) gtk_widget_show(GTK_WIDGET(window_));
}

// Only turns away from GTK's defaults. A field that asks for the default does nothing, so a second
// call can add to the style but cannot take back what an earlier one set.
void GtkShellWindow::apply_style(const WindowStyle& style) {
    if (!style.decorations) gtk_window_set_decorated(window_, FALSE);
    if (style.transparent) {
        // Without a visual with alpha (no compositing) the window stays opaque.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window_)))) {
            gtk_widget_set_visual(GTK_WIDGET(window_), visual);
        }
        // Two layers would hide what is behind the window: the background GTK draws and the one of
        // the web view. The first is left to the application, which draws none, and the second is
        // made fully transparent.
        gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }
    if (style.always_on_top) gtk_window_set_keep_above(window_, TRUE);
    if (style.skip_taskbar) {
        gtk_window_set_skip_taskbar_hint(window_, TRUE);
        gtk_window_set_skip_pager_hint(window_, TRUE);
    }
    // This also works before the window is realized; GTK keeps the shape and applies it then.
    if (style.click_through) set_input_shape(window_, true);
}

// For windows made while the shell runs. The part shared with the configured windows goes through
// apply_style; the rest is about size and focus.
void GtkShellWindow::apply_settings(const WindowSettings& settings) {
    apply_style(WindowStyle{.decorations = settings.decorations, .transparent = settings.transparent,
                            .always_on_top = settings.always_on_top, .skip_taskbar = settings.skip_taskbar,
                            .click_through = false});
    // Without decorations the window manager draws no frame, and with it no shadow.
    gtk_window_set_resizable(window_, settings.resizable ? TRUE : FALSE);
    focusable_ = settings.focusable;
    gtk_window_set_accept_focus(window_, settings.focusable ? TRUE : FALSE);
    // Takes the focus on appearing only if the window may have it at all and was asked to:
    // focusable without `focused` gives FALSE, and so does `focused` without focusable.
    gtk_window_set_focus_on_map(window_, settings.focusable && settings.focused ? TRUE : FALSE);
    // Keeps the keyboard focus from the view as well as from the window around it.
    if (!settings.focusable) gtk_widget_set_can_focus(GTK_WIDGET(view_), FALSE);
}

// May be called from any thread, and on the main thread too, where the task still waits for a
// later turn of the loop. True means queued, not run: a task still in the queue when the loop ends
// is dropped.
bool GtkShell::Impl::post(std::function<void()> task) {
    {
        std::lock_guard lock(queue_mutex);
        // Tested under the same lock with which run() sets the flag and takes the queue, so a task
        // is either in the queue run() takes or refused here; it cannot fall between the two.
        if (!exiting) {
            queue.push_back(std::move(task));
            if (!drain_scheduled) {
                drain_scheduled = true;
                // The weak reference keeps a drain queued behind the loop's end harmless.
                auto* self = new std::weak_ptr<Impl>(weak_from_this());
                // Normal priority in place of the low one idle sources have by default, so that
                // redrawing and input do not hold the tasks back.
                g_idle_add_full(
                    G_PRIORITY_DEFAULT,
                    [](gpointer data) -> gboolean {
                        if (auto impl = static_cast<std::weak_ptr<Impl>*>(data)->lock()) impl->drain();
                        return G_SOURCE_REMOVE;
                    },
                    self, [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
            }
            return true;
        }
    }
    // Dropped outside the lock: what the task holds (a responder) may write as it goes.
    task = nullptr;
    return false;
}

void GtkShell::Impl::drain() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(queue_mutex);
        // The whole queue is taken at once and run without the lock, so a task may post another.
        // That one goes in the next batch with a source of its own, and a task that keeps posting
        // itself does not lock the loop out.
        batch.swap(queue);
        // Cleared together with the swap: a post right after it finds an empty queue and has to
        // schedule a new drain.
        drain_scheduled = false;
    }
    for (auto& task : batch) {
        {
            std::lock_guard lock(queue_mutex);
            // Looked at before each task, because the one just run may have ended the loop. The
            // tasks left in the batch are destroyed without running.
            if (exiting) break;
        }
        // An exception must not leave through GLib, whose C code calls this; it is logged and the
        // next task goes on.
        try {
            task();
        } catch (const std::exception& e) {
            logger<"shell">()->error("A main-thread task panicked: {}", e.what());
        } catch (...) {
            logger<"shell">()->error("A main-thread task panicked");
        }
        // Releases what the task holds as soon as it is done, not when the whole batch is.
        task = nullptr;
    }
}

// The code of the last call wins, but a restart once asked for stays: restart followed by an exit
// with code 3 still restarts.
void GtkShell::Impl::end_loop(int code, bool restart) {
    {
        std::lock_guard lock(queue_mutex);
        exiting = true;
        exit_code = code;
        restarting = restarting || restart;
    }
    // Stops a loop that is running. One that has not started yet would not notice, which is why
    // run() looks at `exiting` first.
    if (loop != nullptr) g_main_loop_quit(loop);
}

template <class F>
auto GtkShell::Impl::on_main(F&& f, decltype(f()) ended) -> decltype(f()) {
    using Result = decltype(f());
    // On the main thread the work is done on the spot. Queued, it would wait for a loop that
    // cannot turn while its own thread is waiting.
    if (std::this_thread::get_id() == main_thread) return f();
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    // `f` is captured by reference, since this frame stays until the result is there. When the
    // loop takes no more tasks, `ended` is returned and `f` is not run.
    if (!post([promise, &f] { promise->set_value(f()); })) return ended;
    try {
        return future.get();
    } catch (const std::future_error&) {
        // The loop ended with the task still queued.
        return ended;
    }
}

void GtkShell::Impl::deliver(const std::string& label, std::string_view line) {
    const auto it = windows.find(label);
    // The window may have gone, or not have a view, by the time the event gets here.
    if (it == windows.end() || it->second->view() == nullptr) return;
    // The line is put in the script as it is, because JSON text is also a JavaScript expression.
    // So `line` must be whole JSON and not free text. The first half of the condition skips pages
    // without a bridge.
    std::string script = "window.__zv && window.__zv.receive(";
    script.append(line);
    script += ");";
    webkit_web_view_evaluate_javascript(it->second->view(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

// Tests a message in steps, from the page it came from to the window it names, and turns it into a
// call only if it passes them all. Runs on the main thread, where the signal arrives.
void GtkShell::Impl::on_page_message(const std::string& label, WebKitWebView* view, JSCValue* value,
                                      const std::shared_ptr<PageReply>& reply) {
    // Looks at the address the view shows now. on_decide_policy already keeps pages inside the
    // application; this is a second test right where commands come in.
    const char* page = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    if (page == nullptr || !is_app_url(page)) {
        logger<"shell">()->warn("Ignored a request from a page outside the application: {}", page != nullptr ? page : "");
        return;
    }
    // Answers straight away, without a call in the book. Where the request could not be read the
    // id is null; the bridge finds no pending call for it and passes the answer to its "refused"
    // listeners.
    const auto refuse = [&reply](const Json& id, std::string text) {
        reply->give(answer_line(id, Answer{false, Json(std::move(text))}));
    };
    if (!jsc_value_is_string(value)) {
        refuse(nullptr, "invalid request: expected the request as JSON text");
        return;
    }
    // WebKit allocates the text and g_free releases it on each way out. A null result becomes an
    // empty line and is left to parse_request.
    std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), g_free);
    const std::string_view line = text ? std::string_view(text.get()) : std::string_view();
    // Measured in bytes and before parsing, so an overlong request costs no parse.
    if (line.size() > kMaxRequestLine) {
        refuse(nullptr, "invalid request: line longer than " + std::to_string(kMaxRequestLine) + " bytes");
        return;
    }
    auto request = parse_request(line);
    if (!request) {
        refuse(request.error().id, request.error().text);
        return;
    }
    // A page calls as the window it is in; it cannot speak for another one.
    if (request->window_named && request->window != label) {
        // Only a name that is given and differs is refused. Without one the page calls as its own
        // window, since `label` is what gets passed on below.
        refuse(request->id, "invalid request: `window`: a page calls only as its own window");
        return;
    }
    // Weak, because the writer below is kept in the call, the call in the book and the book in
    // Impl: a shared pointer would close that circle.
    std::weak_ptr<Impl> self = weak_from_this();
    invoke_request(std::move(*request), label, *shell, invoke, calls, [self, reply](std::string_view answer) {
        auto impl = self.lock();
        if (!impl) return;
        // An answer given on the main thread (most are) goes at once, without a turn of the loop.
        if (std::this_thread::get_id() == impl->main_thread) {
            reply->give(answer);
            return;
        }
        // The view ends with this call, so the text is copied for the later turn. Once the loop
        // has ended the post is refused and the page gets no reply from here.
        impl->post([reply, line = std::string(answer)] { reply->give(line); });
    });
}

// Watches the single-instance socket from the main loop. A connection gets a source and a buffer
// of its own, so a launch that arrives in pieces does not hold up the windows. Without a listener
// there is nothing to watch.
void GtkShell::Impl::accept_launches() {
    if (!instance.listener) return;
    struct Client {
        std::weak_ptr<Impl> impl;
        os::UniqueFd fd;
        std::string buffer;
    };
    // On the heap because the source outlives this call; the source's destroy function deletes it
    // when the source is removed.
    auto* self = new std::weak_ptr<Impl>(weak_from_this());
    instance_source = g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, instance.listener.get(), G_IO_IN,
        [](gint listener, GIOCondition, gpointer data) -> gboolean {
            auto impl = static_cast<std::weak_ptr<Impl>*>(data)->lock();
            if (!impl) return G_SOURCE_REMOVE;
            // Non-blocking, so that a read cannot stall the loop, and closed on exec, so that
            // programs started from here do not inherit the connection.
            os::UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            // A failed accept costs that one connection; the listener is still watched.
            if (!fd) return G_SOURCE_CONTINUE;
            // Tested before a byte is read. On return the descriptor closes itself, which ends the
            // connection.
            if (!platform::local_socket::peer_is_same_user(fd.get())) {
                logger<"shell">()->warn("Refused a local connection from another user");
                return G_SOURCE_CONTINUE;
            }
            // Belongs to the source made next and is deleted with it, which also closes the
            // connection.
            auto* client = new Client{impl, std::move(fd), {}};
            g_unix_fd_add_full(
                G_PRIORITY_DEFAULT, client->fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                [](gint fd, GIOCondition, gpointer data) -> gboolean {
                    auto& c = *static_cast<Client*>(data);
                    char chunk[4096];
                    const ssize_t n = ::read(fd, chunk, sizeof chunk);
                    // Nothing to read yet, or interrupted: no error, so the source stays for the
                    // next try.
                    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
                    if (n > 0) c.buffer.append(chunk, static_cast<std::size_t>(n));
                    // The end of the stream, a read error and a line over the limit all stop the
                    // reading.
                    const bool ended = n <= 0 || c.buffer.size() > kMaxLaunchLine;
                    const auto newline = c.buffer.find('\n');
                    if (newline == std::string::npos && !ended) return G_SOURCE_CONTINUE;
                    auto impl = c.impl.lock();
                    if (impl && c.buffer.size() <= kMaxLaunchLine) {
                        // With a newline, only the text before it counts. If the peer closed
                        // without one, `newline` is npos and the whole buffer is taken. For
                        // `abc\ndef` that is `abc`; for a closed `abc` it is `abc` too.
                        auto launch = platform::decode_second_launch(std::string_view(c.buffer).substr(0, newline));
                        if (!launch) {
                            logger<"shell">()->warn("Ignored a malformed second launch: {}", launch.error());
                        } else if (impl->second_launch) {
                            impl->second_launch(std::move(*launch));
                        }
                    }
                    // One launch per connection: removing the source deletes the client.
                    return G_SOURCE_REMOVE;
                },
                client, [](gpointer data) { delete static_cast<Client*>(data); });
            return G_SOURCE_CONTINUE;
        },
        self, [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
}

// Builds a new menu for each update and does not change the old one. Needs an indicator, which
// create_tray and update_tray see to.
void GtkShell::Impl::build_tray_menu(const TrayMenu& menu) {
    GtkWidget* widget = gtk_menu_new();
    for (const auto& item : menu.items) {
        GtkWidget* row = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
        gtk_widget_set_sensitive(row, item.enabled);
        if (!item.separator) {
            // Each row owns the id it reports, so the TrayMenu may go after this call. Separators
            // report nothing and get no handler.
            auto* link = new std::pair<std::weak_ptr<Impl>, std::string>(weak_from_this(), item.id);
            g_signal_connect_data(
                row, "activate", G_CALLBACK((+[](GtkMenuItem*, gpointer data) {
                    auto& [weak, id] = *static_cast<std::pair<std::weak_ptr<Impl>, std::string>*>(data);
                    if (auto impl = weak.lock(); impl && impl->tray_menu) impl->tray_menu(id);
                })),
                link, [](gpointer data, GClosure*) { delete static_cast<std::pair<std::weak_ptr<Impl>, std::string>*>(data); },
                GConnectFlags{});
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(widget), row);
    }
    gtk_widget_show_all(widget);
    app_indicator_set_menu(indicator, GTK_MENU(widget));
    app_indicator_set_title(indicator, menu.tooltip.c_str());
    // The old menu goes last, when the indicator already points to the new one.
    if (tray_menu_widget != nullptr) gtk_widget_destroy(tray_menu_widget);
    tray_menu_widget = widget;
}

namespace {

// The folder `name` of a user's base folder, made owner-only; why not, when it cannot be.
std::expected<std::string, std::string> private_web_folder(const std::expected<std::filesystem::path, std::string>& base,
                                                           const std::string& name) {
    if (!base) return std::unexpected(base.error());
    const auto folder = *base / name;
    // An existing base is not enough: a folder that cannot be made owner-only is an error here,
    // with its path in the text.
    if (auto made = platform::make_owner_only_folder(folder); !made) {
        return std::unexpected(folder.string() + ": " + made.error().reason);
    }
    return folder.string();
}

// The web views' context. Their own data (storage, caches) goes in the
// folder `name` of the user's data and of the user's cache folder, each made
// owner-only before the web views first write there, as every private folder
// of ours: the toolkit would leave it readable by all. When either cannot be
// made private, the web views keep nothing on disk in this run.
WebKitWebContext* new_web_context(const std::string& name) {
    // No name means the toolkit's own folders, with no rights set by us.
    if (name.empty()) return webkit_web_context_new();
    const auto data = private_web_folder(platform::user_data_dir(), name);
    // If the data folder failed, its error is carried over into `cache`, so the one test below
    // covers both folders and the warning names the one that failed.
    const auto cache = data ? private_web_folder(platform::user_cache_dir(), name) : data;
    WebKitWebsiteDataManager* manager = nullptr;
    if (cache) {
        // Laid out as the toolkit's own default context does, HSTS records with the data.
        manager = webkit_website_data_manager_new("base-data-directory", data->c_str(), "base-cache-directory",
                                                  cache->c_str(), "hsts-cache-directory", data->c_str(), nullptr);
    } else {
        logger<"shell">()->warn("The web view keeps no data on disk in this run, its folder is not private: {}",
                                cache.error());
        manager = webkit_website_data_manager_new_ephemeral();
    }
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    // The context keeps its own reference to the manager.
    g_object_unref(manager);
    return context;
}

}  // namespace

GtkShell::GtkShell() : impl_(std::make_shared<Impl>()) { impl_->shell = this; }

// Undoes create() and also what a run() that never took place has left. Parts that run() has
// already taken down are marked by a zero source or an empty listener and are skipped.
GtkShell::~GtkShell() {
    // First, so that no request of a socket client comes in while the rest is taken apart.
    if (impl_->lines) impl_->lines->stop();
    // The toolkit outlives the shell: its windows and icon go with it.
    impl_->key_grabs.reset();
    // Destroying a window runs on_destroy, which erases from the map. The windows are moved out so
    // that this loop walks a map nobody changes.
    auto windows = std::move(impl_->windows);
    // A moved-from map may hold anything valid; this makes it empty for certain.
    impl_->windows.clear();
    for (auto& [label, window] : windows) {
        // Taken before forget(), which clears it.
        GtkWindow* widget = window->gtk_window();
        window->forget();
        if (widget != nullptr) gtk_widget_destroy(GTK_WIDGET(widget));
    }
    if (impl_->indicator != nullptr) g_object_unref(impl_->indicator);
    if (impl_->tray_menu_widget != nullptr) gtk_widget_destroy(impl_->tray_menu_widget);
    if (impl_->context != nullptr) g_object_unref(impl_->context);
    if (impl_->loop != nullptr) g_main_loop_unref(impl_->loop);
    if (impl_->instance_source != 0) g_source_remove(impl_->instance_source);
    // After a run the listener has been reset and the path is left alone; it may belong to another
    // instance by then.
    if (impl_->instance.listener && impl_->options.instance_socket) ::unlink(impl_->options.instance_socket->c_str());
}

// Goes from what can fail without a trace to what leaves something behind: display, instance lock,
// then the shell with its windows and sockets. From the point where the shell exists, an early
// return destroys it and so undoes what was made.
std::expected<std::unique_ptr<GtkShell>, GtkBuildError> GtkShell::create(GtkOptions options) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as not set.
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
        return std::unexpected(
            GtkBuildError{GtkBuildError::Kind::no_display, "no display to open windows on (start with --headless)"});
    }
    // Has to come before the toolkit starts, which reads GDK_GL while it does; child processes
    // inherit the variables too.
    paint_without_gl_when_no_gpu();
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        // When `display` is null `wayland` is not, by the test above, so the text is not built
        // from a null pointer.
        return std::unexpected(GtkBuildError{GtkBuildError::Kind::no_display,
                                             std::string("cannot open the display ") +
                                                 (display != nullptr ? display : wayland) + " (start with --headless)"});
    }

    // Needs the options while they are still whole; they are moved into the shell further down.
    auto hold = hold_instance(options.instance_lock, options.instance_socket, options.args);
    if (!hold) {
        return std::unexpected(GtkBuildError{
            hold.error().already_running ? GtkBuildError::Kind::already_running : GtkBuildError::Kind::failed,
            hold.error().text});
    }

    // The constructor is private, which std::make_unique cannot get past.
    std::unique_ptr<GtkShell> shell(new GtkShell());
    auto& impl = *shell->impl_;
    // Moved in before an address inside the options is handed out below.
    impl.options = std::move(options);
    impl.instance = std::move(*hold);
    // Taken before the windows are built, so that their calls know they are on the main thread.
    impl.main_thread = std::this_thread::get_id();
    impl.loop = g_main_loop_new(nullptr, FALSE);

    // The windows below are all made with this one context, so the scheme has to be registered on
    // it before the first of them loads a page.
    impl.context = new_web_context(impl.options.web_data_name);
    webkit_web_context_register_uri_scheme(impl.context, std::string(kScheme).c_str(), on_asset_request,
                                           &impl.options.assets, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context);
    // Pages of the scheme then count as a secure origin, as those over HTTPS do.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
    for (const auto& config : impl.options.windows) {
        auto window = std::make_shared<GtkShellWindow>(shell->impl_, config.label);
        window->build(config, impl.context);
        impl.windows.emplace(config.label, std::move(window));
    }
    // The plain reference is enough because Impl owns the key grabs. The handler is looked up at
    // each press, so it may be set after create().
    impl.key_grabs = std::make_unique<gtk::KeyGrabs>([&impl](const std::string& accelerator, ShortcutState state) {
        if (impl.shortcut) impl.shortcut(accelerator, state);
    });
    impl.accept_launches();
    if (impl.options.ipc_socket) {
        auto listener = platform::local_socket::listen_owner_only(*impl.options.ipc_socket);
        // Returning here destroys the shell, its windows and its single-instance socket with it.
        if (!listener) return std::unexpected(GtkBuildError{GtkBuildError::Kind::failed, listener.error()});
        LineClients::Endpoints endpoints;
        endpoints.ipc_listener = std::move(*listener);
        endpoints.ipc_socket = impl.options.ipc_socket;
        // Weak, since the handlers end up in `lines`, which Impl owns.
        std::weak_ptr<Impl> weak = shell->impl_;
        LineClients::Handlers handlers;
        // A socket client calls as the window its request names, as on the headless shell.
        handlers.request = [weak](const std::string& line, LineWriter to) {
            if (auto self = weak.lock()) invoke_line(line, *self->shell, self->invoke, self->calls, std::move(to));
        };
        handlers.failed = [weak] {
            // Posted to the main thread like a normal exit, so the run event handler is asked
            // first and may prevent it.
            if (auto self = weak.lock()) self->shell->request_exit(1);
        };
        auto lines = LineClients::create(*shell, std::move(endpoints), std::move(handlers));
        if (!lines) return std::unexpected(GtkBuildError{GtkBuildError::Kind::failed, lines.error()});
        impl.lines = std::move(*lines);
    }
    return shell;
}

std::shared_ptr<Window> GtkShell::window(std::string_view label) {
    // Null stands for both an unknown label and a loop that takes no more tasks. The map compares
    // with std::less<>, so the view is looked up without making a string of it.
    return impl_->on_main([this, label]() -> std::shared_ptr<Window> {
        const auto it = impl_->windows.find(label);
        if (it == impl_->windows.end()) return nullptr;
        return it->second;
    }, nullptr);
}

std::expected<std::optional<Monitor>, std::string> GtkShell::primary_monitor() {
    return impl_->on_main([]() -> std::expected<std::optional<Monitor>, std::string> {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) return std::unexpected(std::string("no display"));
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        // Not every display names a primary monitor; the first one takes its place. An empty
        // result, unlike an error, means a display without monitors.
        if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        if (monitor == nullptr) return std::optional<Monitor>();
        return std::optional<Monitor>(monitor_of(monitor));
    }, std::unexpected(std::string(kLoopEnded)));
}

std::expected<std::vector<Monitor>, std::string> GtkShell::monitors() {
    return impl_->on_main([]() -> std::expected<std::vector<Monitor>, std::string> {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) return std::unexpected(std::string("no display"));
        GdkMonitor* primary = gdk_display_get_primary_monitor(display);
        std::vector<Monitor> out;
        // The primary monitor goes first, and the loop skips it so that it is not listed twice.
        // With no primary one the display's own order stands.
        if (primary != nullptr) out.push_back(monitor_of(primary));
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            if (monitor != nullptr && monitor != primary) out.push_back(monitor_of(monitor));
        }
        return out;
    }, std::unexpected(std::string(kLoopEnded)));
}

std::expected<std::shared_ptr<Window>, std::string> GtkShell::build_window(WindowBuild build) {
    return impl_->on_main([this, &build]() -> std::expected<std::shared_ptr<Window>, std::string> {
        auto& impl = *impl_;
        // Labels are the keys by which signals and events find a window, and `emplace` would
        // quietly keep the old one.
        if (impl.windows.contains(build.label)) {
            return std::unexpected("a window labelled " + build.label + " is already open");
        }
        // Called for its error only: a bad address is refused before a window exists, where
        // build() would leave a blank page.
        ZV_TRY(app_url(build.url));
        auto window = std::make_shared<GtkShellWindow>(impl_, build.label);
        window->set_page_load_handler(std::move(build.on_page_load));
        // Entered before build(), because the signal handlers look the window up by its label.
        impl.windows.emplace(build.label, window);
        // Hidden while it is made: the settings apply before the window is first mapped.
        window->build(WindowConfig{build.label, build.title, {1, 1}, false, build.url, {}}, impl.context,
                      build.initialization_script);
        window->apply_settings(build.settings);
        if (build.settings.visible) gtk_widget_show(GTK_WIDGET(window->gtk_window()));
        return std::shared_ptr<Window>(window);
    }, std::unexpected(std::string(kLoopEnded)));
}

std::expected<std::filesystem::path, std::string> GtkShell::app_data_dir() {
    // Works out the path and does not create the folder.
    auto base = ZV_TRY(platform::user_data_dir());
    return base / impl_->options.bundle_identifier;
}

std::span<const std::string> GtkShell::args() const { return impl_->options.args; }

void GtkShell::emit(std::string_view event, const Json& payload) {
    // Made once on the calling thread; the socket clients and the pages get the same text.
    std::string line = event_line(event, payload);
    if (impl_->lines) impl_->lines->emit(line);
    std::weak_ptr<Impl> self = impl_;
    // The pages can only be reached on the main thread. An event sent after the loop has ended is
    // dropped for them.
    impl_->post([self, line = std::move(line)] {
        auto impl = self.lock();
        if (!impl) return;
        for (const auto& [label, window] : impl->windows) impl->deliver(label, line);
    });
}

// The handlers are read when something arrives, so one set between create() and run() hears what
// the loop brings.
void GtkShell::set_invoke_handler(InvokeHandler handler) { impl_->invoke = std::move(handler); }
void GtkShell::set_run_event_handler(RunEventHandler handler) { impl_->run_events = std::move(handler); }
void GtkShell::set_second_launch_handler(std::function<void(SecondLaunch)> handler) {
    impl_->second_launch = std::move(handler);
}
void GtkShell::set_tray_menu_handler(std::function<void(std::string_view)> handler) {
    impl_->tray_menu = std::move(handler);
}
void GtkShell::set_tray_icon_handler(std::function<void(const TrayIconEvent&)> handler) {
    impl_->tray_icon = std::move(handler);
}
void GtkShell::set_window_event_handler(std::function<void(Window&, WindowEvent&)> handler) {
    impl_->window_events = std::move(handler);
}

void GtkShell::post(std::function<void()> task) { impl_->post(std::move(task)); }

bool GtkShell::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

// Posted even from the main thread, so the caller finishes before the exit begins. The handler can
// hold the exit back through `prevent_exit`; the code used is the one asked for here.
void GtkShell::request_exit(int code) {
    impl_->post([this, code] {
        RunEvent event{RunEvent::Kind::exit_requested, code, false};
        if (impl_->run_events) impl_->run_events(event);
        if (!event.prevent_exit) impl_->end_loop(code, false);
    });
}

void GtkShell::restart() {
    // Unlike request_exit this does not ask the run event handler; the new process is started at
    // the end of run().
    impl_->post([this] { impl_->end_loop(0, true); });
}

bool GtkShell::wait_for_answers(std::chrono::steady_clock::time_point deadline) {
    return impl_->calls->wait_until_answered(deadline);
}

void GtkShell::message_dialog(MessageDialog dialog, std::function<void(DialogOutcome)> done) {
    std::weak_ptr<Impl> self = impl_;
    // The task is mutable so that `done` can be moved out of it into the dialog. If the task is
    // dropped, `done` goes without running.
    impl_->post([self, dialog = std::move(dialog), done = std::move(done)]() mutable {
        auto impl = self.lock();
        if (!impl) return;
        GtkWindow* parent = nullptr;
        // A dialog tied to a hidden window may not come up where the user sees it, so the main
        // window is the parent only while it is visible.
        if (auto it = impl->windows.find(kMainWindowLabel);
            it != impl->windows.end() && gtk_widget_get_visible(GTK_WIDGET(it->second->gtk_window()))) {
            parent = it->second->gtk_window();
        }
        // The texts go in through "%s", as GTK takes a format here and a percent sign in a title
        // would be read as one. With a choice the stock OK button is left out, because the two
        // buttons below replace it.
        GtkWidget* widget = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                                   dialog.choice ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s",
                                                   dialog.title.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s", dialog.message.c_str());
        gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
        if (dialog.choice) {
            // The second text is the declining button and is added first. The response ids, not
            // the order, decide the outcome below.
            gtk_dialog_add_button(GTK_DIALOG(widget), dialog.choice->second.c_str(), GTK_RESPONSE_REJECT);
            gtk_dialog_add_button(GTK_DIALOG(widget), dialog.choice->first.c_str(), GTK_RESPONSE_ACCEPT);
        }
        using Done = std::function<void(DialogOutcome)>;
        g_signal_connect_data(
            widget, "response", G_CALLBACK((+[](GtkDialog* d, gint response, gpointer data) {
                // OK counts as accepted, so a dialog with one button gives accepted as well.
                // Responses other than the buttons', such as closing the window, give closed.
                const auto outcome = response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_OK
                                         ? DialogOutcome::accepted
                                     : response == GTK_RESPONSE_REJECT ? DialogOutcome::declined
                                                                       : DialogOutcome::closed;
                auto& callback = *static_cast<Done*>(data);
                // Once: the dialog goes with its first answer.
                if (auto run = std::exchange(callback, nullptr)) run(outcome);
                // Destroying the dialog also drops this connection and with it the callback's
                // storage, so it comes after the callback has run.
                gtk_widget_destroy(GTK_WIDGET(d));
            })),
            new Done(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<Done*>(data); },
            GConnectFlags{});
        gtk_widget_show(widget);
    });
}

namespace {

// The texts are plain pointers and are meant for string literals. An underscore in `accept` marks
// the shortcut key of the button.
struct ChooserKind {
    const char* title;
    GtkFileChooserAction action;
    const char* accept;
};

// The native chooser over `parent`, answering `done` once with the local path
// chosen or none.
void show_chooser(GtkWindow* parent, ChooserKind kind, const std::optional<FileFilter>& filter,
                  std::function<void(std::optional<std::filesystem::path>)> done) {
    // A native chooser is no widget: no container owns it, and the reference made here is held
    // until the response handler drops it.
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(kind.title, parent, kind.action, kind.accept, "_Cancel");
    // Remote places have no file path, and `done` is promised one.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    if (filter) {
        GtkFileFilter* shown = gtk_file_filter_new();
        gtk_file_filter_set_name(shown, filter->name.c_str());
        for (const std::string& extension : filter->extensions) {
            // The extension comes without its dot: `png` becomes the pattern `*.png`.
            gtk_file_filter_add_pattern(shown, ("*." + extension).c_str());
        }
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), shown);
    }
    using Done = std::function<void(std::optional<std::filesystem::path>)>;
    g_signal_connect_data(
        chooser, "response", G_CALLBACK((+[](GtkNativeDialog* d, gint response, gpointer data) {
            std::optional<std::filesystem::path> chosen;
            // A cancelled chooser, or one without a usable name, leaves `chosen` empty; `done`
            // still runs and learns that nothing was picked.
            if (response == GTK_RESPONSE_ACCEPT) {
                if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                    chosen = std::filesystem::path(name);
                    g_free(name);
                }
            }
            if (auto run = std::exchange(*static_cast<Done*>(data), nullptr)) run(std::move(chosen));
            // Drops the reference from show_chooser, after the file name has been read from the
            // chooser and the callback has run.
            g_object_unref(d);
        })),
        new Done(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<Done*>(data); },
        GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void GtkShell::pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) {
    pick(ChooserRequest{.folder = true, .filter = std::nullopt}, std::move(done));
}

void GtkShell::pick_file(FileFilter filter, std::function<void(std::optional<std::filesystem::path>)> done) {
    pick(ChooserRequest{.folder = false, .filter = std::move(filter)}, std::move(done));
}

void GtkShell::pick(ChooserRequest request, std::function<void(std::optional<std::filesystem::path>)> done) {
    std::weak_ptr<Impl> self = impl_;
    // The chooser answers later through its signal, so the task only opens it and the main loop
    // keeps turning meanwhile.
    impl_->post([self, request = std::move(request), done = std::move(done)]() mutable {
        auto impl = self.lock();
        if (!impl) return;
        GtkWindow* parent = nullptr;
        if (auto it = impl->windows.find(kMainWindowLabel); it != impl->windows.end()) parent = it->second->gtk_window();
        const ChooserKind kind = request.folder
                                     ? ChooserKind{"Choose a folder", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose"}
                                     : ChooserKind{"Open", GTK_FILE_CHOOSER_ACTION_OPEN, "_Open"};
        show_chooser(parent, kind, request.filter, std::move(done));
    });
}

std::expected<void, std::string> GtkShell::create_tray(TrayMenu menu) {
    return impl_->on_main([this, &menu]() -> std::expected<void, std::string> {
        auto& impl = *impl_;
        // One indicator per shell; a changed menu goes through update_tray.
        if (impl.indicator != nullptr) return std::unexpected(std::string("the tray is already built"));
        impl.indicator = app_indicator_new(impl.options.bundle_identifier.c_str(), "application-x-executable",
                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (impl.indicator == nullptr) return std::unexpected(std::string("the tray icon could not be built"));
        // The menu is in place before the indicator is made active, as an indicator shows itself
        // only with one.
        impl.build_tray_menu(menu);
        app_indicator_set_status(impl.indicator, APP_INDICATOR_STATUS_ACTIVE);
        return {};
    }, std::unexpected(std::string(kLoopEnded)));
}

std::expected<void, std::string> GtkShell::update_tray(TrayMenu menu) {
    return impl_->on_main([this, &menu]() -> std::expected<void, std::string> {
        if (impl_->indicator == nullptr) return std::unexpected(std::string("no tray has been built"));
        impl_->build_tray_menu(menu);
        return {};
    }, std::unexpected(std::string(kLoopEnded)));
}

void GtkShell::set_shortcut_handler(std::function<void(std::string_view, ShortcutState)> handler) {
    impl_->shortcut = std::move(handler);
}

std::expected<void, std::string> GtkShell::register_shortcut(std::string accelerator) {
    return impl_->on_main([this, &accelerator] { return impl_->key_grabs->add(std::move(accelerator)); },
                          std::unexpected(std::string(kLoopEnded)));
}

std::expected<void, std::string> GtkShell::unregister_shortcut(std::string_view accelerator) {
    return impl_->on_main([this, accelerator] { return impl_->key_grabs->remove(accelerator); },
                          std::unexpected(std::string(kLoopEnded)));
}

void GtkShell::unregister_all_shortcuts() {
    // on_main has to return something, so the task gives a value that nobody reads. After the loop
    // has ended nothing needs doing: run() clears the grabs itself.
    impl_->on_main([this] {
        impl_->key_grabs->clear();
        return true;
    }, false);
}

std::expected<bool, std::string> GtkShell::autostart_enabled() {
    if (!impl_->options.autostart) return std::unexpected(std::string("start at log-on is unavailable"));
    // Asked on the calling thread: the entry is not part of the toolkit, so there is no trip to
    // the main thread.
    return platform::autostart_enabled(*impl_->options.autostart);
}

std::expected<void, std::string> GtkShell::set_autostart_enabled(bool enabled) {
    if (!impl_->options.autostart) return std::unexpected(std::string("start at log-on is unavailable"));
    return platform::set_autostart_enabled(*impl_->options.autostart, enabled);
}

std::expected<std::shared_ptr<Updater>, std::string> GtkShell::build_updater() {
    return std::unexpected(std::string("the windowed shell does not install updates"));
}

// Runs set-up and the loop and then takes the shell down. Set-up that fails skips the loop but not
// the taking down, so callers of the book, socket clients and key grabs are dealt with in the same
// way in both cases.
std::expected<int, std::string> GtkShell::run(std::function<void(Shell&)> setup) {
    auto& impl = *impl_;
    if (impl.lines) impl.lines->start();
    // Kept until the end and not returned at once, because the steps after the loop must run
    // first.
    std::optional<std::string> failure;
    try {
        if (setup) setup(*this);
    } catch (const std::exception& e) {
        failure = std::string("set-up failed: ") + e.what();
    } catch (...) {
        failure = std::string("set-up failed");
    }
    // The exit may have been asked for and carried out during set-up, if that turned the loop
    // itself. Starting it now would lose that, as quitting does not affect a later start.
    bool ended = false;
    {
        std::lock_guard lock(impl.queue_mutex);
        ended = impl.exiting;
    }
    if (!failure && !ended) g_main_loop_run(impl.loop);

    std::deque<std::function<void()>> dropped;
    int code = 0;
    bool restarting = false;
    {
        std::lock_guard lock(impl.queue_mutex);
        // Set here as well for the case that the loop was not run. With the queue taken under the
        // same lock, later posts are refused and nothing new is added to it.
        impl.exiting = true;
        dropped.swap(impl.queue);
        code = impl.exit_code;
        restarting = impl.restarting;
    }
    // A set-up that failed gets no exit event; its error is the result.
    if (!failure) {
        RunEvent exit_event{RunEvent::Kind::exit, code, false};
        if (impl.run_events) impl.run_events(exit_event);
    }
    // No combination stays taken from the other programs once the shell has quit.
    impl.key_grabs->clear();
    // Every request read is answered before the shell ends, as in the headless shell.
    impl.calls->answer_all(Answer{false, Json(std::string(kQuittingUnfinished))});
    // Done outside the lock, since a responder held by a task may write as it goes, and before the
    // socket stops, so that such a line is written while the clients are still served.
    dropped.clear();
    // The socket goes with the run, not with the shell, which tasks still use.
    if (impl.lines) impl.lines->stop();
    // The source goes before the listener is closed, so that the loop does not watch a descriptor
    // that no longer belongs to it.
    if (impl.instance_source != 0) {
        g_source_remove(impl.instance_source);
        impl.instance_source = 0;
    }
    if (impl.instance.listener && impl.options.instance_socket) ::unlink(impl.options.instance_socket->c_str());
    // Tells the destructor that the path has been dealt with. It also closes the socket before a
    // restart, so the new process does not find this one listening.
    impl.instance.listener.reset();
    // A failed set-up comes before a restart: the error is returned and no new process is started.
    if (failure) return std::unexpected(*failure);
    // Comes last, when the sockets and grabs have been given up. Whatever restart_process returns
    // is passed on as the error of the run.
    if (restarting) return std::unexpected(restart_process(impl.options.args));
    return code;
}

}  // namespace zv::shell
