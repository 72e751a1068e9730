// The start-up floor: the least a GTK 3 + WebKitGTK 4.1 program does to show a page of its own
// URI scheme in a window. One window, one web view, a one-line page served from memory; the page
// writes "floor: page booted" to the console once its load event has run, and the console goes to
// standard output (as velt_local's does under VELT_PAGE_CONSOLE=stdout). The start-up benchmark
// runs it beside velt_local; SIGTERM ends it.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstring>
#include <initializer_list>

namespace {

constexpr char k_page[] =
    "<!doctype html><title>floor</title><p>floor</p>"
    "<script>addEventListener('load', () => console.info('floor: page booted'))</script>";

void on_request(WebKitURISchemeRequest* request, gpointer) {
    GBytes* bytes = g_bytes_new_static(k_page, std::strlen(k_page));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), "text/html");
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

gboolean on_quit_signal(gpointer) {
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) return 1;
    std::signal(SIGPIPE, SIG_IGN);
    for (int sig : {SIGTERM, SIGINT}) g_unix_signal_add(sig, on_quit_signal, nullptr);

    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "floor", on_request, nullptr, nullptr);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    g_object_unref(settings);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://localhost/");
    gtk_widget_show_all(window);
    gtk_main();
    g_object_unref(context);
    return 0;
}
