/* The baseline of the page benchmarks: the least a WebKitGTK window needs to show a page that
   calls its host, and nothing else. A 1280 x 820 window loads the files of a folder through its
   own secure URI scheme and answers every script message at once, from memory, with no back end.

   Without ANSWERS every call gets a null result, which is all the start-up benchmark needs (the
   page's first answered call). With ANSWERS, a file of lines "METHOD<TAB>REPLY" (REPLY being the
   whole JSON text a back end answers, {"result": ...} or {"error": ...}), each call gets the
   recorded reply of its method, so that the page can go past its splash screen and stay on the
   same screen, with the same data, as the client it is compared with. Calls of a method missing
   from the file get a null result and are named once on standard error.
   Usage: bare_webview DIST_FOLDER [ANSWERS] */
#include <string.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char* dist;
/* method name -> reply text; NULL without an answers file. */
static GHashTable* answers;

static GHashTable* load_answers(const char* file) {
    gchar* text = NULL;
    GError* error = NULL;
    if (!g_file_get_contents(file, &text, NULL, &error)) {
        g_printerr("bare_webview: %s\n", error->message);
        g_error_free(error);
        return NULL;
    }
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    gchar** lines = g_strsplit(text, "\n", -1);
    for (gchar** line = lines; *line; ++line) {
        gchar* tab = strchr(*line, '\t');
        if (!tab || tab == *line) continue;
        g_hash_table_replace(table, g_strndup(*line, (gsize)(tab - *line)), g_strdup(tab + 1));
    }
    g_strfreev(lines);
    g_free(text);
    return table;
}

/* The method of one call message, the JSON text {"method": NAME, "args": [...]}. */
static gchar* method_of(JSCValue* message) {
    if (!jsc_value_is_string(message)) return NULL;
    gchar* text = jsc_value_to_string(message);
    JSCValue* call = jsc_value_new_from_json(jsc_value_get_context(message), text);
    g_free(text);
    gchar* method = NULL;
    if (call && jsc_value_is_object(call)) {
        JSCValue* name = jsc_value_object_get_property(call, "method");
        if (jsc_value_is_string(name)) method = jsc_value_to_string(name);
        g_object_unref(name);
    }
    if (call) g_object_unref(call);
    return method;
}

static const char* reply_for(JSCValue* message) {
    static const char* none = "{\"result\":null}";
    if (!answers) return none;
    gchar* method = method_of(message);
    if (!method) return none;
    const char* reply = g_hash_table_lookup(answers, method);
    if (!reply) {
        g_printerr("bare_webview: no recorded answer for %s\n", method);
        g_hash_table_insert(answers, method, g_strdup(none));
        return none;
    }
    g_free(method);
    return reply;
}

static void serve(WebKitURISchemeRequest* request, gpointer unused) {
    (void)unused;
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!path || !*path || g_strcmp0(path, "/") == 0) path = "/index.html";
    gchar* file = g_build_filename(dist, path, NULL);
    gchar* bytes = NULL;
    gsize size = 0;
    if (!g_file_get_contents(file, &bytes, &size, NULL)) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path);
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        g_free(file);
        return;
    }
    const char* mime = g_str_has_suffix(path, ".js")    ? "text/javascript"
                       : g_str_has_suffix(path, ".css") ? "text/css"
                       : g_str_has_suffix(path, ".svg") ? "image/svg+xml"
                                                        : "text/html";
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, (gssize)size, g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, (gint64)size);
    webkit_uri_scheme_response_set_content_type(response, mime);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "corvalet://app");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_free(file);
}

static gboolean answer(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                       gpointer unused) {
    (void)manager;
    (void)unused;
    JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), reply_for(value));
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    return TRUE;
}

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        g_printerr("usage: bare_webview DIST_FOLDER [ANSWERS]\n");
        return 2;
    }
    dist = argv[1];
    if (argc == 3 && !(answers = load_answers(argv[2]))) return 2;
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "corvalet", serve, NULL, NULL);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "corvalet");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "corvalet");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::corvalet", G_CALLBACK(answer), NULL);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "corvalet", NULL);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "corvalet://app/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
