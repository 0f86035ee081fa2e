// Preloaded (LD_PRELOAD) into the real program by the window test and the start-up
// benchmark, which watch it from outside and leave the program itself unchanged: the
// web view's console goes to standard output, the script named by QUORVANE_PROBE_SCRIPT
// is added to the page, and the first mapping of a real window is reported on standard
// error as "QUORVANE-MAPPED <wall-clock ms>". The benchmark preloads it into WebKitGTK's
// MiniBrowser too, for the mapping time measured the same way.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

void webkit_settings_set_enable_write_console_messages_to_stdout(WebKitSettings* settings, gboolean enabled) {
  (void)enabled;
  void (*real)(WebKitSettings*, gboolean) =
      (void (*)(WebKitSettings*, gboolean))dlsym(RTLD_NEXT, "webkit_settings_set_enable_write_console_messages_to_stdout");
  real(settings, TRUE);
}

WebKitUserContentManager* webkit_user_content_manager_new(void) {
  WebKitUserContentManager* (*real)(void) =
      (WebKitUserContentManager * (*)(void)) dlsym(RTLD_NEXT, "webkit_user_content_manager_new");
  WebKitUserContentManager* manager = real();
  const char* path = getenv("QUORVANE_PROBE_SCRIPT");
  gchar* text = NULL;
  if (path != NULL && g_file_get_contents(path, &text, NULL, NULL)) {
    WebKitUserScript* script = webkit_user_script_new(text, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    g_free(text);
  }
  return manager;
}

static gboolean on_map_event(GSignalInvocationHint* hint, guint count, const GValue* values, gpointer data) {
  (void)hint;
  (void)data;
  if (count == 0) return TRUE;
  GtkWidget* widget = GTK_WIDGET(g_value_get_object(&values[0]));
  // Only a top-level window people see; GTK's helper windows are tiny or off screen.
  if (!GTK_IS_WINDOW(widget) || gtk_widget_get_allocated_width(widget) < 100) return TRUE;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  fprintf(stderr, "QUORVANE-MAPPED %lld\n", (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000);
  fflush(stderr);
  return FALSE;  // once is enough
}

__attribute__((constructor)) static void watch_mapping(void) {
  // The web view's helper processes inherit the preload; only the program itself has windows.
  if (strncmp(program_invocation_short_name, "WebKit", 6) == 0) return;
  // The widget class registers its signals when first referenced, which GTK allows before it starts.
  g_type_class_ref(GTK_TYPE_WIDGET);
  guint map_event = g_signal_lookup("map-event", GTK_TYPE_WIDGET);
  if (map_event != 0) g_signal_add_emission_hook(map_event, 0, on_map_event, NULL, NULL);
}
