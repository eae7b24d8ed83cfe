/* Saves an X window's contents as a PNG: window_screenshot WINDOW_ID OUT.png. The window tests use
   it to keep a picture of the real client window as a test artefact. */
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: window_screenshot WINDOW_ID OUT.png\n");
        return 2;
    }
    if (!gtk_init_check(&argc, &argv)) {
        fprintf(stderr, "window_screenshot: no display\n");
        return 1;
    }
    GdkDisplay* display = gdk_display_get_default();
    Window xid = (Window)strtoul(argv[1], NULL, 0);
    GdkWindow* window = gdk_x11_window_foreign_new_for_display(display, xid);
    if (!window) {
        fprintf(stderr, "window_screenshot: no window %s\n", argv[1]);
        return 1;
    }
    GdkPixbuf* pixels =
        gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
    GError* error = NULL;
    if (!pixels || !gdk_pixbuf_save(pixels, argv[2], "png", &error, NULL)) {
        fprintf(stderr, "window_screenshot: %s\n", error ? error->message : "could not read the window");
        return 1;
    }
    return 0;
}
