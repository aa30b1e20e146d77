// The GTK side of window mode: the native functions of the boundary, the reader window with its remembered
// placement, and the WebKitGTK view that keeps to the local site. Everything here runs on the program's
// first thread, inside GTK's main loop once the window exists; the state below is therefore not locked.
#include "reader/native/gtk/gtk.h"
#include "reader/native/gtk/proxy.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <clocale>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "docupdate/docupdate.h"
#include "platform/platform.h"
#include "reader/native/gtk/language.h"
#include "reader/native/gtk/placement.h"
#include "reader/startup.h"

namespace reader::gtk {

namespace {

struct nativeState {
    bool displayOpen = false;
    std::string systemLanguage;  // what docsSystemLanguage last returned; lives until the program ends
    std::string startUrl;
    GtkWidget* mainWindow = nullptr;  // null before the window exists and once it has been destroyed
    WebKitWebView* webView = nullptr;
    // The window's rectangle when last seen neither maximised nor minimised, and whether it was maximised
    // before it was last minimised.
    rect normal;
    bool haveNormal = false;
    bool wasMaximized = false;
};

nativeState& state() {
    static nativeState s;
    return s;
}

const char* title() { return dialogText("Corvane 离线文档", "Corvane Offline Docs"); }

std::string narrow(const char16_t* text) { return reader::narrow(text ? std::u16string_view(text) : u""); }

// An error box over the window (if any), waiting for the user. The text goes to standard error too: on
// Linux the reader is often started from a terminal, and without a display that is the only place for it.
void showError(const std::string& text) {
    base::log::line(text);
    if (!state().displayOpen) return;
    GtkWidget* box = gtk_message_dialog_new(state().mainWindow ? GTK_WINDOW(state().mainWindow) : nullptr,
                                            GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), title());
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
}

// The window's failure box: the prefix by language and what failed. Then the window goes, without saving
// its placement, which ends the main loop and so window mode.
void reportFailure(const std::string& what) {
    showError(std::string(dialogText("无法打开阅读窗口。", "Could not open the reader. ")) + what);
    if (GtkWidget* window = state().mainWindow) gtk_widget_destroy(window);
}

// --- placement ---

std::optional<std::string> placementPath() {
    auto config = platform::UserConfigDir();
    if (!config) return std::nullopt;
    return platform::JoinPath({*config, "Corvane", "OfflineDocs", "window-placement"});
}

std::optional<placement> readPlacement() {
    auto path = placementPath();
    if (!path) return std::nullopt;
    auto text = platform::ReadSmallFile(*path, 1024);  // far longer than any record
    if (!text) return std::nullopt;
    return parsePlacement(*text);
}

// Written so that a reader finds the old record or the new one, never half of one. Failures lose the
// placement silently.
void writePlacement(const placement& p) {
    auto path = placementPath();
    if (!path || !platform::MakeDirs(platform::ParentFolder(*path))) return;
    (void)platform::WriteFileSafely(*path, formatPlacement(p));
}

std::vector<monitorInfo> listMonitors(GdkDisplay* display) {
    std::vector<monitorInfo> list;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        monitorInfo info;
        const char* model = gdk_monitor_get_model(m);  // on X11 the output's connector name
        info.name = model ? model : "";
        GdkRectangle g, w;
        gdk_monitor_get_geometry(m, &g);
        gdk_monitor_get_workarea(m, &w);
        info.geometry = {g.x, g.y, g.width, g.height};
        info.workArea = {w.x, w.y, w.width, w.height};
        info.scale = gdk_monitor_get_scale_factor(m);
        list.push_back(info);
    }
    return list;
}

std::size_t monitorUnderPointer(GdkDisplay* display) {
    int x = 0, y = 0;
    if (GdkSeat* seat = gdk_display_get_default_seat(display))
        if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* at = gdk_display_get_monitor_at_point(display, x, y);
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        if (gdk_display_get_monitor(display, i) == at) return std::size_t(i);
    return 0;
}

// Puts the new, not yet shown window where it was last closed, or at the default size in the middle.
void placeWindow(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    std::vector<monitorInfo> monitors = listMonitors(display);
    if (monitors.empty()) {
        gtk_window_set_default_size(window, 1680, 1100);
        return;
    }
    windowStart start = restorePlacement(readPlacement(), monitors, monitorUnderPointer(display));
    gtk_window_set_default_size(window, start.frame.width, start.frame.height);
    gtk_window_move(window, start.frame.x, start.frame.y);
    if (start.maximized) gtk_window_maximize(window);
}

constexpr int kNotNormal = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_FULLSCREEN |
                           GDK_WINDOW_STATE_TILED;

void rememberNormal(GtkWindow* window) {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    if (!surface || (gdk_window_get_state(surface) & kNotNormal)) return;
    nativeState& st = state();
    gtk_window_get_position(window, &st.normal.x, &st.normal.y);
    gtk_window_get_size(window, &st.normal.width, &st.normal.height);
    st.haveNormal = true;
}

void savePlacement(GtkWindow* window) {
    nativeState& st = state();
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    if (!surface) return;
    rememberNormal(window);
    if (!st.haveNormal) return;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(window)), surface);
    const char* name = monitor ? gdk_monitor_get_model(monitor) : nullptr;
    if (!name || !*name) return;
    GdkRectangle g;
    gdk_monitor_get_geometry(monitor, &g);
    const GdkWindowState ws = gdk_window_get_state(surface);
    placement p;
    p.monitor = name;
    p.x = st.normal.x - g.x;
    p.y = st.normal.y - g.y;
    p.width = st.normal.width;
    p.height = st.normal.height;
    p.scale = gdk_monitor_get_scale_factor(monitor);
    p.maximized = (ws & GDK_WINDOW_STATE_ICONIFIED) ? st.wasMaximized : (ws & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    if (p.width > 0 && p.height > 0 && p.scale > 0) writePlacement(p);
}

gboolean onConfigure(GtkWidget* window, GdkEvent*, gpointer) {
    rememberNormal(GTK_WINDOW(window));
    return FALSE;
}

gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer) {
    if (!(event->new_window_state & GDK_WINDOW_STATE_ICONIFIED))
        state().wasMaximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    return FALSE;
}

// Closing the window saves its placement; the default handling then destroys it.
gboolean onDelete(GtkWidget* window, GdkEvent*, gpointer) {
    savePlacement(GTK_WINDOW(window));
    return FALSE;
}

void onDestroy(GtkWidget*, gpointer) {
    state().mainWindow = nullptr;
    state().webView = nullptr;
    gtk_main_quit();
}

// The end of the session (SIGTERM, SIGHUP) and an interrupt from a terminal close the window as the user
// would: the placement is saved and window mode ends normally.
gboolean onEndSignal(gpointer) {
    if (GtkWidget* window = state().mainWindow) {
        savePlacement(GTK_WINDOW(window));
        gtk_widget_destroy(window);
    }
    return G_SOURCE_CONTINUE;
}

// --- the web view ---

// Inside the site: the address begins with the start URL, byte for byte.
bool inside(std::string_view uri) {
    const std::string& start = state().startUrl;
    return uri.size() >= start.size() && uri.compare(0, start.size(), start) == 0;
}

// Hands an address to the system's default handler, for https, http and mailto only (exact prefixes).
void openExternal(const std::string& uri) {
    for (const char* scheme : {"https://", "http://", "mailto:"}) {
        if (!uri.starts_with(scheme)) continue;
        GdkAppLaunchContext* context = nullptr;
        if (GtkWidget* window = state().mainWindow)
            context = gdk_display_get_app_launch_context(gtk_widget_get_display(window));
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(uri.c_str(), context ? G_APP_LAUNCH_CONTEXT(context) : nullptr,
                                               &error))
            g_clear_error(&error);  // as with a click on a link that nothing handles: nothing happens
        if (context) g_object_unref(context);
        return;
    }
}

std::string requestUri(WebKitNavigationAction* action) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri ? uri : "";
}

// Navigations to addresses outside the site are cancelled; the user's own go to the default handler.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;  // the default handling
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string uri = requestUri(action);
    if (inside(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    if (webkit_navigation_action_is_user_gesture(action)) openExternal(uri);
    return TRUE;
}

// A request for a new window never opens one: an inside address loads in this view, an outside one goes to
// the default handler when the user asked for it.
GtkWidget* onCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
    const std::string uri = requestUri(action);
    if (inside(uri))
        webkit_web_view_load_uri(view, uri.c_str());
    else if (webkit_navigation_action_is_user_gesture(action))
        openExternal(uri);
    return nullptr;
}

// The box and the end of the window come from the main loop, once the view has finished emitting: the
// view must not be destroyed inside its own signal.
void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    if (!state().mainWindow || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const char* what = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                           ? dialogText("页面进程内存不足。", "The page's process ran out of memory.")
                           : dialogText("页面进程意外结束。", "The page's process ended unexpectedly.");
    g_idle_add(
        [](gpointer text) -> gboolean {
            if (state().mainWindow) reportFailure(static_cast<const char*>(text));
            return G_SOURCE_REMOVE;
        },
        const_cast<char*>(what));
}

// The view keeps its data and cache under the data folder and shows the start URL.
WebKitWebView* createWebView(const std::string& dataFolder) {
    const std::string cache = platform::JoinPath({dataFolder, "cache"});
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", dataFolder.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    g_object_unref(context);
    // As in the Windows view, a page's script may ask for a window; the request is handled in "create".
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view), TRUE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(onCreate), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), nullptr);
    return view;
}

// --- the native boundary ---

int docsRuntimeReady(const char16_t*) {
    nativeState& st = state();
    if (!st.displayOpen) {
        // GTK would set every locale category from the environment; numbers must keep the C form that the
        // log and the JSON code write, so only characters and messages follow the user.
        gtk_disable_setlocale();
        std::setlocale(LC_CTYPE, "");
        std::setlocale(LC_MESSAGES, "");
        st.displayOpen = gtk_init_check(nullptr, nullptr);
    }
    if (st.displayOpen) return 1;
    base::log::line(dialogText("无法打开显示（DISPLAY 或 WAYLAND_DISPLAY），阅读窗口不会打开，离线文档仅作为本地服务运行。",
                               "No display could be opened (DISPLAY or WAYLAND_DISPLAY): the reader runs as a local "
                               "server without its window."));
    return 0;
}

const char* docsSystemLanguage() {
    nativeState& st = state();
    st.systemLanguage = localeTag(messagesLocale());
    return st.systemLanguage.c_str();
}

void docsWindow(const char16_t* startUrl, const char16_t* dataFolder) {
    nativeState& st = state();
    st.startUrl = narrow(startUrl);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title());
    placeWindow(GTK_WINDOW(window));
    g_signal_connect(window, "configure-event", G_CALLBACK(onConfigure), nullptr);
    g_signal_connect(window, "window-state-event", G_CALLBACK(onWindowState), nullptr);
    g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), nullptr);
    st.mainWindow = window;

    guint endSignals[] = {g_unix_signal_add(SIGTERM, onEndSignal, nullptr),
                          g_unix_signal_add(SIGHUP, onEndSignal, nullptr),
                          g_unix_signal_add(SIGINT, onEndSignal, nullptr)};

    st.webView = createWebView(narrow(dataFolder));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(st.webView));
    webkit_web_view_load_uri(st.webView, st.startUrl.c_str());
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(st.webView));

    if (st.mainWindow) gtk_main();
    for (guint id : endSignals) g_source_remove(id);
}

void docsError(const char16_t* text) { showError(narrow(text)); }

}  // namespace

NativeWindow nativeWindow() {
    NativeWindow native;
    native.docsRuntimeReady = docsRuntimeReady;
    native.docsSystemLanguage = docsSystemLanguage;
    native.docsWindow = docsWindow;
    native.docsError = docsError;
    native.loaderName = "";
    native.dataFolderName = "WebKit";
    return native;
}

bool serveGtkReader(http::Server& server) { return serveWindowed(server, nativeWindow()) != WindowedEnd::noWebView; }

void installWindow() {
    installGioProxy();
    WindowHook hook;
    hook.run = serveGtkReader;
    hook.wrap = docupdate::Wrap;
    hook.importPackage = docupdate::ImportPackage;
    installWindowRunner(std::move(hook));
}

}  // namespace reader::gtk
