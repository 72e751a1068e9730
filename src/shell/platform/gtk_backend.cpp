// The shell's platform on GTK 3 and WebKitGTK 4.1: the loop, the one window and its web view, the
// app scheme, the bridge's message handler, page scripts, the folder picker and the automation
// session. Every function here runs on the main thread except `wake`.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <clocale>
#include <csignal>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/bridge.hpp"
#include "shell/main_queue.hpp"
#include "shell/platform/gobject.hpp"
#include "shell/platform/platform.hpp"

namespace velt::shell::platform {

namespace {

// A script message reply kept for an answer that may come later (from the main_queue). It holds the
// reply alone and no script context of the engine: the engine may release the message's context
// while a call is awaited, and a context the shell made or kept would have to share the process's
// script engine with the engine's own. The answer goes back as text, which needs no context.
class pending_reply {
public:
    explicit pending_reply(WebKitScriptMessageReply* r) : m_reply(webkit_script_message_reply_ref(r)) {}
    ~pending_reply() { webkit_script_message_reply_unref(m_reply); }
    pending_reply(const pending_reply&) = delete;
    pending_reply& operator=(const pending_reply&) = delete;
    WebKitScriptMessageReply* get() const noexcept { return m_reply; }

private:
    WebKitScriptMessageReply* m_reply;
};

// The page is first drawn once it has loaded (its document, stylesheet and scripts), not while
// they are still arriving: the first frame then shows the page its scripts have started, and the
// page is not laid out and drawn twice at start-up. A page whose load never ends is still drawn
// after the engine's own time limit.
void hold_first_paint_until_loaded(WebKitSettings* settings) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (std::string_view(webkit_feature_get_identifier(feature)) == "SuppressesIncrementalRendering")
            webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
    webkit_feature_list_unref(features);
}

class webkit_gtk_backend final : public backend {
public:
    webkit_gtk_backend(main_queue& main, backend_hooks hooks) : m_main(main), m_hooks(std::move(hooks)) {}

    status init(const backend_options& options) override;
    status create_window(const window_spec& spec) override;
    void evaluate_in_page(const std::string& script) override;
    void pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) override;
    void run_loop() override;
    void quit() override;
    void wake() override;

private:
    bool shows_own_page() const;
    bool allowed_top_level(std::string_view uri) const;

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
    static void on_view_close(WebKitWebView*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                                      gpointer self);
    static void on_window_destroy(GtkWidget*, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
    static gboolean on_quit_signal(gpointer self);
    static gboolean on_drain(gpointer self);
    static gboolean on_ready(gpointer self);

    main_queue& m_main;
    backend_hooks m_hooks;
    backend_options m_options;
    gobject_ptr<WebKitWebContext> m_context;
    gobject_ptr<WebKitUserContentManager> m_content;
    GtkWidget* m_window = nullptr;  // owned by GTK (toplevel); null once destroyed
    WebKitWebView* m_view = nullptr;
    bool m_loop_running = false;
};

status webkit_gtk_backend::init(const backend_options& options) {
    m_options = options;
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot initialise GTK: no display available");
    // GTK set the locale from the environment; numbers are never formatted by it.
    std::setlocale(LC_NUMERIC, "C");
    std::signal(SIGPIPE, SIG_IGN);
    m_main.bind_to_current_thread();

    const std::string data_dir = options.web_data_dir.string();
    const std::string cache_dir = options.web_cache_dir.string();
    gobject_ptr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
    m_context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(m_context.get()),
                                                          std::string(k_app_scheme).c_str());
    webkit_web_context_register_uri_scheme(m_context.get(), std::string(k_app_scheme).c_str(), on_scheme_request, this,
                                           nullptr);
    if (options.automation) {
        webkit_web_context_set_automation_allowed(m_context.get(), TRUE);
        g_signal_connect(m_context.get(), "automation-started", G_CALLBACK(on_automation_started), this);
    }
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_quit_signal, this);
    return {};
}

status webkit_gtk_backend::create_window(const window_spec& spec) {
    const window_config& config = *spec.config;
    m_content.reset(webkit_user_content_manager_new());
    const char* allow[] = {"velt://localhost/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(spec.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(m_content.get(), script);
    webkit_user_script_unref(script);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(m_content.get(), "velt", nullptr))
        return fail("cannot register the command bridge");
    g_signal_connect(m_content.get(), "script-message-with-reply-received::velt", G_CALLBACK(on_message), this);

    gobject_ptr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings.get(), config.developer_tools ? TRUE : FALSE);
    hold_first_paint_until_loaded(settings.get());
    if (m_options.page_console_to_stdout)
        webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), TRUE);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context.get(),
                                              "user-content-manager", m_content.get(), "settings", settings.get(),
                                              "is-controlled-by-automation", m_options.automation ? TRUE : FALSE,
                                              nullptr));
    if (view == nullptr) return fail("cannot create the web view");
    m_view = view;
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), this);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), this);

    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(m_window), std::string(config.title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(m_window), config.width, config.height);
    gtk_window_set_resizable(GTK_WINDOW(m_window), config.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(GTK_WINDOW(m_window), config.decorated ? TRUE : FALSE);
    gtk_window_set_role(GTK_WINDOW(m_window), std::string(config.label).c_str());
    if (spec.icon_rgba.size() == static_cast<std::size_t>(k_icon_size * k_icon_size * 4)) {
        GBytes* bytes = g_bytes_new_static(spec.icon_rgba.data(), spec.icon_rgba.size());
        gobject_ptr<GdkPixbuf> icon(
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, k_icon_size, k_icon_size, k_icon_size * 4));
        g_bytes_unref(bytes);
        gtk_window_set_icon(GTK_WINDOW(m_window), icon.get());
    }
    // The minimum size holds on the web view, which fills the window (also without a window manager).
    gtk_widget_set_size_request(GTK_WIDGET(view), config.min_width, config.min_height);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(view));
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_window_destroy), this);

    webkit_web_view_load_uri(view, spec.url.c_str());
    if (config.visible) gtk_widget_show_all(m_window);
    if (config.focused) gtk_window_present(GTK_WINDOW(m_window));
    return {};
}

bool webkit_gtk_backend::allowed_top_level(std::string_view uri) const {
    for (const auto& origin : m_options.allowed_origins) {
        std::string prefix = origin;
        if (prefix.back() != '/') prefix += '/';
        if (uri.starts_with(prefix)) return true;
        // The page's own generated downloads (blob: URLs of its origin).
        if (uri.starts_with("blob:" + prefix)) return true;
    }
    return false;
}

bool webkit_gtk_backend::shows_own_page() const {
    if (m_view == nullptr) return false;
    const char* uri = webkit_web_view_get_uri(m_view);
    if (uri == nullptr) return false;
    std::string_view text(uri);
    return !text.starts_with("blob:") && allowed_top_level(text);
}

void webkit_gtk_backend::evaluate_in_page(const std::string& script) {
    if (!shows_own_page()) return;
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        "velt-bridge", nullptr, nullptr, nullptr);
}

void webkit_gtk_backend::pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) {
    struct picking {
        std::function<void(std::optional<std::string>)> done;
        gobject_ptr<GtkFileChooserNative> chooser;  // released once the answer is in
    };
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), m_window ? GTK_WINDOW(m_window) : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Scegli", "_Annulla");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    auto* state = new picking{std::move(done), gobject_ptr<GtkFileChooserNative>(chooser)};
    g_signal_connect_data(
        chooser, "response",
        G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
            std::unique_ptr<picking> owned(static_cast<picking*>(data));
            std::optional<std::string> path;
            if (response == GTK_RESPONSE_ACCEPT) {
                gchar_ptr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
                if (name) path = std::string(name.get());
            }
            gtk_native_dialog_hide(dialog);
            owned->chooser.reset();
            owned->done(std::move(path));
        }),
        state, nullptr, G_CONNECT_DEFAULT);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void webkit_gtk_backend::run_loop() {
    g_idle_add_full(G_PRIORITY_HIGH, on_ready, this, nullptr);
    m_loop_running = true;
    gtk_main();
    m_loop_running = false;
}

void webkit_gtk_backend::quit() {
    if (m_loop_running) gtk_main_quit();
}

void webkit_gtk_backend::wake() {
    // Always through an idle source, never synchronously: a post from inside a drain must not run
    // ahead of the jobs of that drain.
    g_idle_add_full(G_PRIORITY_DEFAULT, on_drain, this, nullptr);
}

gboolean webkit_gtk_backend::on_drain(gpointer self) {
    static_cast<webkit_gtk_backend*>(self)->m_main.drain();
    return G_SOURCE_REMOVE;
}

gboolean webkit_gtk_backend::on_ready(gpointer self) {
    auto* b = static_cast<webkit_gtk_backend*>(self);
    if (b->m_hooks.ready) b->m_hooks.ready();
    return G_SOURCE_REMOVE;
}

gboolean webkit_gtk_backend::on_quit_signal(gpointer self) {
    static_cast<webkit_gtk_backend*>(self)->quit();
    return G_SOURCE_CONTINUE;
}

void webkit_gtk_backend::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* b = static_cast<webkit_gtk_backend*>(self);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto served = b->m_hooks.serve(uri ? uri : "");
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.message().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* body = new std::string(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    gobject_ptr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    const gint64 size = static_cast<gint64>(g_bytes_get_size(bytes));
    g_bytes_unref(bytes);
    gobject_ptr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(served->status), nullptr);
    // The Content-Type must be in the same header set: setting the headers drops a separate type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : served->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean webkit_gtk_backend::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self) {
    auto* b = static_cast<webkit_gtk_backend*>(self);
    auto kept = std::make_shared<pending_reply>(reply);
    reply_sink sink = [b, kept](reply_outcome outcome) {
        if (b->m_view == nullptr) return;  // the window is gone
        // Every answer, a value or a failure, is the envelope's JSON text, carried by the reply's
        // text channel (which the page receives as a rejection and decodes): it makes no script
        // value, so the shell takes no reference to any script context. The key order of the
        // record is kept, as it would not be by an object crossing to the web process.
        const std::string text = reply_text(std::move(outcome));
        webkit_script_message_reply_return_error_message(kept->get(), text.c_str());
    };
    std::string message;
    if (jsc_value_is_string(value)) {
        gchar_ptr s(jsc_value_to_string(value));
        if (s) message = s.get();
    }
    b->m_hooks.message(std::move(message), b->shows_own_page(), reply_channel(b->m_main, std::move(sink)));
    return TRUE;
}

gboolean webkit_gtk_backend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer self) {
    auto* b = static_cast<webkit_gtk_backend*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri != nullptr && b->allowed_top_level(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* webkit_gtk_backend::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean webkit_gtk_backend::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

void webkit_gtk_backend::on_view_close(WebKitWebView*, gpointer self) {
    auto* b = static_cast<webkit_gtk_backend*>(self);
    if (b->m_window != nullptr) gtk_widget_destroy(b->m_window);
}

void webkit_gtk_backend::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* b = static_cast<webkit_gtk_backend*>(self);
    if (event == WEBKIT_LOAD_STARTED && b->m_hooks.page_load_started) b->m_hooks.page_load_started();
}

// Dropped files and folders join the file scope; the drop itself goes on to the web view, whose
// navigation to the file is refused by the policy.
void webkit_gtk_backend::on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                                       gpointer self) {
    auto* b = static_cast<webkit_gtk_backend*>(self);
    if (data == nullptr || !b->m_hooks.files_dropped) return;
    gchar** uris = gtk_selection_data_get_uris(data);
    if (uris == nullptr) return;
    std::vector<std::string> paths;
    for (gchar** uri = uris; *uri != nullptr; ++uri) {
        gchar* file = g_filename_from_uri(*uri, nullptr, nullptr);  // null for non-file URIs
        if (file != nullptr) paths.emplace_back(file);
        g_free(file);
    }
    g_strfreev(uris);
    if (!paths.empty()) b->m_hooks.files_dropped(std::move(paths));
}

void webkit_gtk_backend::on_window_destroy(GtkWidget*, gpointer self) {
    auto* b = static_cast<webkit_gtk_backend*>(self);
    b->m_view = nullptr;
    b->m_window = nullptr;
    if (b->m_hooks.exit_requested) b->m_hooks.exit_requested();
    b->quit();
}

void webkit_gtk_backend::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "velt");
    webkit_application_info_set_version(info, 0, 9, 9);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

WebKitWebView* webkit_gtk_backend::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<webkit_gtk_backend*>(self)->m_view;
}

}  // namespace

std::unique_ptr<backend> make_gtk_backend(main_queue& main, backend_hooks hooks) {
    return std::make_unique<webkit_gtk_backend>(main, std::move(hooks));
}

}  // namespace velt::shell::platform
