// The GTK side of window mode: the native functions of the boundary, the reader window with its remembered
// placement and zoom, the reader keys, printing, full screen, one reader per user and display, and the
// WebKitGTK view that keeps to the local site (the find bar and the downloads have files of their own).
// Everything here runs on the program's first thread, inside GTK's main loop once the window exists; the
// state below is therefore not locked. Built into the window library (window_library.h), not the program.
#include "reader/native/gtk/window_library.h"

#include <gdk/gdkkeysyms.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/platform.h"
#include "reader/native/core/commands.h"
#include "reader/native/core/policy.h"
#include "reader/native/gtk/downloads.h"
#include "reader/native/gtk/find_bar.h"
#include "reader/native/gtk/journal.h"
#include "reader/native/gtk/language.h"
#include "reader/native/gtk/placement.h"
#include "reader/native/gtk/raise.h"
#include "reader/windowed.h"

namespace program::gtk {

namespace {

#include "reader_icon.inc"

using native::Command;
using native::DialogText;

struct NativeState {
    bool displayOpen = false;
    GApplication* application = nullptr;  // the running reader's claim on the session bus; null without one
    std::string systemLanguage;           // what docsSystemLanguage last returned; lives until the program ends
    std::string startUrl;
    GtkWidget* mainWindow = nullptr;  // null before the window exists and once it has been destroyed
    WebKitWebView* webView = nullptr;
    // The window's rectangle when last seen neither maximised nor minimised, and whether it was maximised
    // before it was last minimised.
    Rect normal;
    bool haveNormal = false;
    bool wasMaximized = false;
    bool fullScreen = false;
    double wheel = 0;  // Ctrl+wheel movement not yet turned into a zoom step
    native::CrashRecovery recovery;
};

NativeState& state() {
    static NativeState s;
    return s;
}

const char* title() { return text(DialogText::title); }

std::string narrow(const char16_t* text) { return program::narrow(text ? std::u16string_view(text) : u""); }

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
    showError(std::string(text(DialogText::failurePrefix)) + what);
    if (GtkWidget* window = state().mainWindow) gtk_widget_destroy(window);
}

// --- the files beside each other in the configuration folder: placement and zoom ---

std::optional<std::string> settingsPath(const char* name) {
    auto config = platform::userConfigDir();
    if (!config) return std::nullopt;
    return platform::joinPath({*config, "Corvane", "OfflineDocs", name});
}

std::optional<std::string> readSetting(const char* name) {
    auto path = settingsPath(name);
    if (!path) return std::nullopt;
    auto text = platform::readSmallFile(*path, 1024);  // far longer than any record
    if (!text) return std::nullopt;
    return *text;
}

// Written so that a reader finds the old record or the new one, never half of one. Failures lose the
// setting silently.
void writeSetting(const char* name, const std::string& text) {
    auto path = settingsPath(name);
    if (!path || !platform::makeDirs(platform::parentFolder(*path))) return;
    (void)platform::writeFileSafely(*path, text);
}

constexpr const char* kPlacementFile = "window-placement";
constexpr const char* kZoomFile = "zoom";

// --- placement ---

std::vector<MonitorInfo> listMonitors(GdkDisplay* display) {
    std::vector<MonitorInfo> list;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        MonitorInfo info;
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
    std::vector<MonitorInfo> monitors = listMonitors(display);
    if (monitors.empty()) {
        gtk_window_set_default_size(window, 1680, 1100);
        return;
    }
    auto text = readSetting(kPlacementFile);
    std::optional<Placement> saved = text ? parsePlacement(*text) : std::nullopt;
    WindowStart start = restorePlacement(saved, monitors, monitorUnderPointer(display));
    gtk_window_set_default_size(window, start.frame.width, start.frame.height);
    gtk_window_move(window, start.frame.x, start.frame.y);
    if (start.maximized) gtk_window_maximize(window);
}

constexpr int kNotNormal = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_FULLSCREEN |
                           GDK_WINDOW_STATE_TILED;

void rememberNormal(GtkWindow* window) {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    if (!surface || (gdk_window_get_state(surface) & kNotNormal)) return;
    NativeState& st = state();
    gtk_window_get_position(window, &st.normal.x, &st.normal.y);
    gtk_window_get_size(window, &st.normal.width, &st.normal.height);
    st.haveNormal = true;
}

void savePlacement(GtkWindow* window) {
    NativeState& st = state();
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
    Placement p;
    p.monitor = name;
    p.x = st.normal.x - g.x;
    p.y = st.normal.y - g.y;
    p.width = st.normal.width;
    p.height = st.normal.height;
    p.scale = gdk_monitor_get_scale_factor(monitor);
    p.maximized = (ws & GDK_WINDOW_STATE_ICONIFIED) ? st.wasMaximized : (ws & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    if (p.width > 0 && p.height > 0 && p.scale > 0) writeSetting(kPlacementFile, formatPlacement(p));
}

gboolean onConfigure(GtkWidget* window, GdkEvent*, gpointer) {
    rememberNormal(GTK_WINDOW(window));
    return FALSE;
}

gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer) {
    const GdkWindowState now = event->new_window_state;
    if (!(now & GDK_WINDOW_STATE_ICONIFIED)) state().wasMaximized = (now & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
        state().fullScreen = (now & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        note(state().fullScreen ? "full screen" : "full screen left");
    }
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

// --- zoom ---

void applyZoom(double factor, bool keep) {
    NativeState& st = state();
    webkit_web_view_set_zoom_level(st.webView, factor);
    const std::string kept = native::formatZoom(factor);
    if (keep) writeSetting(kZoomFile, kept);
    note("zoom " + kept.substr(0, kept.size() - 1));
}

void restoreZoom() {
    auto text = readSetting(kZoomFile);
    std::optional<double> factor = text ? native::parseZoom(*text) : std::nullopt;
    if (factor && *factor != 1.0) applyZoom(*factor, false);
}

// --- the web view ---

// Inside the site: the address begins with the start URL, byte for byte.
bool inside(std::string_view uri) { return native::insideSite(uri, std::string_view(state().startUrl)); }

// Hands an address to the system's default handler, for https, http and mailto only (exact prefixes).
void openExternal(const std::string& uri) {
    if (!native::externalScheme(std::string_view(uri))) return;
    GdkAppLaunchContext* context = nullptr;
    if (GtkWidget* window = state().mainWindow)
        context = gdk_display_get_app_launch_context(gtk_widget_get_display(window));
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), context ? G_APP_LAUNCH_CONTEXT(context) : nullptr, &error))
        g_clear_error(&error);  // as with a click on a link that nothing handles: nothing happens
    if (context) g_object_unref(context);
}

std::string requestUri(WebKitNavigationAction* action) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri ? uri : "";
}

// Navigations to addresses outside the site are cancelled; the user's own go to the default handler. What
// the view cannot show is downloaded (WebKit's own handling would drop it).
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
            return FALSE;  // the default handling: shown, or downloaded when sent as an attachment
        webkit_policy_decision_download(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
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

// A page's process that ends unasked is replaced once: the page is loaded again. A second end within a
// minute is a failure. The box and the end of the window come from the main loop, once the view has finished
// emitting: the view must not be destroyed inside its own signal.
void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    NativeState& st = state();
    if (!st.mainWindow || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    if (st.recovery.reloadAfterCrash(native::CrashRecovery::Clock::now())) {
        note("page process ended: reloading");
        g_idle_add(
            [](gpointer) -> gboolean {
                if (state().webView) webkit_web_view_reload(state().webView);
                return G_SOURCE_REMOVE;
            },
            nullptr);
        return;
    }
    const char* what = text(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? DialogText::pageProcessOutOfMemory
                                                                                : DialogText::pageProcessEnded);
    g_idle_add(
        [](gpointer what) -> gboolean {
            if (state().mainWindow) reportFailure(static_cast<const char*>(what));
            return G_SOURCE_REMOVE;
        },
        const_cast<char*>(what));
}

// Without the developer tools the menu offers no "Inspect Element", whatever WebKit would add.
gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    bool inspect = false;
    for (GList* item = webkit_context_menu_get_items(menu); item;) {
        GList* next = item->next;
        auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
        if (webkit_context_menu_item_get_stock_action(entry) == WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT) {
            if (native::devToolsOn(std::getenv(native::kDevToolsVariable)))
                inspect = true;
            else
                webkit_context_menu_remove(menu, entry);
        }
        item = next;
    }
    note(inspect ? "context menu with Inspect Element" : "context menu without Inspect Element");
    return FALSE;
}

// --- the reader keys and buttons ---

void print() {
    WebKitPrintOperation* operation = webkit_print_operation_new(state().webView);
    note("print dialog");
    webkit_print_operation_run_dialog(operation, GTK_WINDOW(state().mainWindow));
    g_object_unref(operation);
}

void carryOut(Command c) {
    NativeState& st = state();
    WebKitWebView* view = st.webView;
    if (!view || !st.mainWindow) return;
    switch (c) {
    case Command::back:
        if (webkit_web_view_can_go_back(view)) webkit_web_view_go_back(view);
        break;
    case Command::forward:
        if (webkit_web_view_can_go_forward(view)) webkit_web_view_go_forward(view);
        break;
    case Command::reload:
        webkit_web_view_reload(view);
        break;
    case Command::openFind:
        openFind();
        break;
    case Command::findNext:
        findAgain(1);
        break;
    case Command::findPrevious:
        findAgain(-1);
        break;
    case Command::closeFind:
        closeFind();
        break;
    case Command::zoomIn:
    case Command::zoomOut:
        applyZoom(native::zoomStep(webkit_web_view_get_zoom_level(view), c == Command::zoomIn ? 1 : -1), true);
        break;
    case Command::zoomReset:
        applyZoom(1.0, true);
        break;
    case Command::print:
        print();
        break;
    case Command::toggleFullScreen:
        if (st.fullScreen)
            gtk_window_unfullscreen(GTK_WINDOW(st.mainWindow));
        else
            gtk_window_fullscreen(GTK_WINDOW(st.mainWindow));
        break;
    case Command::leaveFullScreen:
        gtk_window_unfullscreen(GTK_WINDOW(st.mainWindow));
        break;
    case Command::none:
        break;
    }
}

native::Key keyOf(guint keyval) {
    using native::Key;
    switch (keyval) {
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left:
        return Key::left;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right:
        return Key::right;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
        return Key::enter;
    case GDK_KEY_Escape:
        return Key::escape;
    case GDK_KEY_F3:
        return Key::f3;
    case GDK_KEY_F5:
        return Key::f5;
    case GDK_KEY_F11:
        return Key::f11;
    case GDK_KEY_f:
    case GDK_KEY_F:
        return Key::letterF;
    case GDK_KEY_p:
    case GDK_KEY_P:
        return Key::letterP;
    case GDK_KEY_r:
    case GDK_KEY_R:
        return Key::letterR;
    case GDK_KEY_plus:
    case GDK_KEY_KP_Add:
        return Key::plus;
    case GDK_KEY_equal:
        return Key::equals;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
        return Key::minus;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
        return Key::zero;
    default:
        return Key::other;
    }
}

// Seen by the window before the page or the find bar's field: our keys are taken, all others go on.
gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer) {
    NativeState& st = state();
    native::KeyPress press{keyOf(event->keyval), (event->state & GDK_CONTROL_MASK) != 0,
                           (event->state & GDK_MOD1_MASK) != 0, (event->state & GDK_SHIFT_MASK) != 0};
    const native::WindowModes modes{findBarOpen(), findFieldHasKeyboard(), st.fullScreen};
    const Command c = native::commandFor(press, modes);
    if (c == Command::none) return FALSE;
    carryOut(c);
    return TRUE;
}

gboolean onButton(GtkWidget*, GdkEventButton* event, gpointer) {
    if (event->type != GDK_BUTTON_PRESS) return FALSE;
    const Command c = native::commandForButton(event->button);
    if (c == Command::none) return FALSE;
    carryOut(c);
    return TRUE;
}

// Ctrl+wheel zooms by one step per notch (a touchpad's small movements add up to one) and never scrolls.
gboolean onScroll(GtkWidget*, GdkEventScroll* event, gpointer) {
    if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
    double& wheel = state().wheel;
    if (event->direction == GDK_SCROLL_UP) wheel = 1;
    else if (event->direction == GDK_SCROLL_DOWN) wheel = -1;
    else if (event->direction == GDK_SCROLL_SMOOTH) wheel -= event->delta_y;
    if (wheel >= 1 || wheel <= -1) {
        carryOut(native::commandForWheel(true, wheel));
        wheel = 0;
    }
    return TRUE;
}

// A test program's journal tells each finished load and the frame of the window painted next (a bench's
// "page painted"), naming the page that had loaded: by then the view may be on its way to another. The
// shipped program, which keeps no journal, asks for no extra frame.
std::optional<std::string> paintPending;  // the page whose frame is awaited

void onAfterPaint(GdkFrameClock* clock, gpointer view) {
    g_signal_handlers_disconnect_by_func(clock, reinterpret_cast<gpointer>(onAfterPaint), view);
    note("painted " + *paintPending);
    paintPending.reset();
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    const std::string uri = webkit_web_view_get_uri(view);
    note("loaded " + uri);
    if (paintPending || !journaling()) return;
    if (GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(view))) {
        paintPending = uri;
        g_signal_connect(clock, "after-paint", G_CALLBACK(onAfterPaint), view);
        gtk_widget_queue_draw(GTK_WIDGET(view));
    }
}

// The view keeps its data and cache under the data folder and shows the start URL.
WebKitWebView* createWebView(const std::string& dataFolder) {
    const std::string cache = platform::joinPath({dataFolder, "cache"});
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", dataFolder.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    watchDownloads(context);
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    g_object_unref(context);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // As in the Windows view, a page's script may ask for a window; the request is handled in "create".
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, native::devToolsOn(std::getenv(native::kDevToolsVariable)));
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(onCreate), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
    g_signal_connect(view, "button-press-event", G_CALLBACK(onButton), nullptr);
    g_signal_connect(view, "scroll-event", G_CALLBACK(onScroll), nullptr);
    return view;
}

// --- the program's identity and the one reader per session ---

constexpr const char* kApplicationId = "com.corvane.OfflineDocs";

// The icon of every window of the program, from the drawing of the Windows icon.
void setIcon() {
    GList* images = nullptr;
    for (const auto& image : kIconImages) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (loader && gdk_pixbuf_loader_write(loader, image.bytes, image.length, nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr))
            if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
                images = g_list_append(images, g_object_ref(pixbuf));
        if (loader) g_object_unref(loader);
    }
    gtk_window_set_default_icon_list(images);
    g_list_free_full(images, g_object_unref);
}

bool openDisplay() {
    NativeState& st = state();
    if (!st.displayOpen) {
        // GTK would set every locale category from the environment; numbers must keep the C form that the
        // log and the JSON code write, so only characters and messages follow the user.
        gtk_disable_setlocale();
        std::setlocale(LC_CTYPE, "");
        std::setlocale(LC_MESSAGES, "");
        // The program's name and the window's class are the application id, which the desktop entry names.
        g_set_prgname(kApplicationId);
        st.displayOpen = gtk_init_check(nullptr, nullptr);
        if (st.displayOpen) {
            gdk_set_program_class(kApplicationId);  // not capitalised, as GTK's own default would be
            g_set_application_name(title());
            setIcon();
        }
    }
    if (!st.displayOpen) base::log::line(text(DialogText::noDisplay));
    return st.displayOpen;
}

// A later start brings the window to the front, with the keyboard.
void onActivate(GApplication*, gpointer) {
    GtkWidget* window = state().mainWindow;
    if (!window) return;
    raiseWindow(GTK_WINDOW(window));
    note("raised by a second start");
}

// The name on the session bus: the application id and the display, so that there is one reader per user
// and display (":0" gives com.corvane.OfflineDocs.D_0).
std::string uniqueName() {
    std::string name = std::string(kApplicationId) + ".D";
    const char* display = gdk_display_get_name(gdk_display_get_default());
    for (const char* c = display ? display : ""; *c; ++c)
        name += g_ascii_isalnum(*c) ? *c : '_';
    return name;
}

// One reader per user and display: the first claims its name on the session bus; a later one asks it to
// raise its window and ends. Without a session bus every start is on its own, as before.
bool handedToRunningReader() {
    NativeState& st = state();
    if (st.application) return false;
    const std::string name = uniqueName();
    if (!g_application_id_is_valid(name.c_str())) return false;
    GApplication* app = g_application_new(name.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
        g_clear_error(&error);
        g_object_unref(app);
        return false;
    }
    if (!g_application_get_is_remote(app)) {
        g_signal_connect(app, "activate", G_CALLBACK(onActivate), nullptr);
        st.application = app;  // held until the program ends, and with it the name on the bus
        return false;
    }
    g_application_activate(app);
    if (GDBusConnection* bus = g_application_get_dbus_connection(app)) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(app);
    base::log::line(text(DialogText::alreadyRunning));
    return true;
}

// --- the native boundary ---

int docsRuntimeReady(const char16_t*) { return openDisplay() ? 1 : 0; }

const char* docsSystemLanguage() {
    NativeState& st = state();
    st.systemLanguage = localeTag(messagesLocale());
    return st.systemLanguage.c_str();
}

void docsWindow(const char16_t* startUrl, const char16_t* dataFolder) {
    NativeState& st = state();
    st.startUrl = narrow(startUrl);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title());
    placeWindow(GTK_WINDOW(window));
    g_signal_connect(window, "configure-event", G_CALLBACK(onConfigure), nullptr);
    g_signal_connect(window, "window-state-event", G_CALLBACK(onWindowState), nullptr);
    g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), nullptr);
    g_signal_connect(window, "key-press-event", G_CALLBACK(onKey), nullptr);
    st.mainWindow = window;

    guint endSignals[] = {g_unix_signal_add(SIGTERM, onEndSignal, nullptr),
                          g_unix_signal_add(SIGHUP, onEndSignal, nullptr),
                          g_unix_signal_add(SIGINT, onEndSignal, nullptr)};

    // The download notice above the view, the find bar below it.
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    st.webView = createWebView(narrow(dataFolder));
    gtk_box_pack_start(GTK_BOX(column), makeDownloadNotice(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(st.webView), TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(column), makeFindBar(st.webView), FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), column);
    restoreZoom();
    webkit_web_view_load_uri(st.webView, st.startUrl.c_str());
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(st.webView));

    if (st.mainWindow) gtk_main();
    for (guint id : endSignals) g_source_remove(id);
}

void docsError(const char16_t* text) { showError(narrow(text)); }

// The four native functions of the GTK window, no loader library, and the data folder "WebKit".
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

}  // namespace

}  // namespace program::gtk

bool corvane_reader_window(http::Server& server) {
    using namespace program::gtk;
    if (!openDisplay()) return false;
    if (handedToRunningReader()) return true;
    return program::serveWindowed(server, nativeWindow()) != program::WindowedEnd::noWebView;
}
