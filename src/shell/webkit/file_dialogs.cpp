/*
 * Turns a JSON options text into a native GTK file chooser and hands the user's choice back as
 * JSON text. Both entry points parse their options first, configure a chooser and pass it to
 * show(), which stores dialog and callback in a heap-allocated PendingDialog and returns at once.
 * The main loop later delivers the "response" signal to on_response, which builds the answer,
 * calls the callback and releases the dialog. Options that do not parse reach the callback as an
 * error before a dialog exists.
 */
#include "shell/webkit/file_dialogs.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "common/json/codec.hpp"

namespace quorvane::shell {
namespace {

// Extensions are given without a leading dot: add_filters puts "*." in front, so "pdf" becomes the
// pattern "*.pdf".
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
  static constexpr std::string_view json_name = "FileFilter";
  static constexpr auto json_fields() {
    return std::tuple{json::field("name", &FileFilter::name), json::field("extensions", &FileFilter::extensions)};
  }
};

struct OpenOptions {
  std::optional<std::string> title;
  std::optional<bool> multiple;
  std::optional<bool> directory;
  std::optional<std::vector<FileFilter>> filters;
  static constexpr std::string_view json_name = "OpenDialogOptions";
  static constexpr auto json_fields() {
    return std::tuple{json::field("title", &OpenOptions::title), json::field("multiple", &OpenOptions::multiple),
                      json::field("directory", &OpenOptions::directory),
                      json::field("filters", &OpenOptions::filters)};
  }
};

// The JSON key of default_path is "defaultPath"; the other keys equal their member names.
struct SaveOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::optional<std::vector<FileFilter>> filters;
  static constexpr std::string_view json_name = "SaveDialogOptions";
  static constexpr auto json_fields() {
    return std::tuple{json::field("title", &SaveOptions::title),
                      json::field("defaultPath", &SaveOptions::default_path),
                      json::field("filters", &SaveOptions::filters)};
  }
};

// Owns the dialog until its response; then answers once and frees itself.
struct PendingDialog {
  // Carries the reference that gtk_file_chooser_native_new returned; on_response drops it.
  GtkFileChooserNative* dialog = nullptr;
  bool multiple = false;
  DialogDone done;
};

void add_filters(GtkFileChooser* chooser, const std::optional<std::vector<FileFilter>>& filters) {
  if (!filters) return;
  for (const auto& entry : *filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, entry.name.c_str());
    for (const auto& extension : entry.extensions) {
      // A lone "*" stays as it is, since "*.*" would leave out names without a dot.
      const auto pattern = extension == "*" ? std::string("*") : "*." + extension;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// g_file_get_path returns null for a file without a local path; that becomes an empty string here.
std::string path_of(GFile* file) {
  char* path = g_file_get_path(file);
  std::string out = path ? path : "";
  g_free(path);
  return out;
}

// The unique_ptr takes over what show() allocated, so the PendingDialog is freed when this handler
// returns.
void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
  auto* chooser = GTK_FILE_CHOOSER(native);
  // Stays null, the answer for a cancelled dialog, unless the response is ACCEPT.
  json::Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    // With `multiple` the answer is an array even when a single file was chosen.
    if (pending->multiple) {
      answer = json::Json::array();
      GSList* files = gtk_file_chooser_get_files(chooser);
      for (GSList* item = files; item; item = item->next) answer.push_back(path_of(G_FILE(item->data)));
      g_slist_free_full(files, g_object_unref);
    } else if (GFile* file = gtk_file_chooser_get_file(chooser)) {
      answer = path_of(file);
      g_object_unref(file);
    }
  }
  // The callback runs while the dialog still exists; the reference is dropped only afterwards.
  pending->done(json::dump_compact(answer));
  g_object_unref(pending->dialog);
}

void show(GtkFileChooserNative* dialog, bool multiple, DialogDone done) {
  auto* pending = new PendingDialog{dialog, multiple, std::move(done)};
  // From here on the signal handler owns `pending`, so nothing in this function may free it.
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void show_open_dialog(GtkWindow* parent, std::string_view options_json, DialogDone done) {
  auto options = json::from_text<OpenOptions>(options_json);
  // The callback runs before this function returns in this case, not later from the main loop.
  if (!options) return done(std::unexpected(options.error().to_string()));
  const bool directory = options->directory.value_or(false);
  const bool multiple = options->multiple.value_or(false);
  auto* dialog = gtk_file_chooser_native_new(options->title.value_or(directory ? "Open folder" : "Open").c_str(),
                                             parent,
                                             directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                       : GTK_FILE_CHOOSER_ACTION_OPEN,
                                             nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  // Keeps the choice to local files, because the answer is a plain path and not a URI.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  add_filters(GTK_FILE_CHOOSER(dialog), options->filters);
  show(dialog, multiple, std::move(done));
}

void show_save_dialog(GtkWindow* parent, std::string_view options_json, DialogDone done) {
  auto options = json::from_text<SaveOptions>(options_json);
  if (!options) return done(std::unexpected(options.error().to_string()));
  auto* dialog = gtk_file_chooser_native_new(options->title.value_or("Save").c_str(), parent,
                                             GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (options->default_path && !options->default_path->empty()) {
    const auto& suggested = *options->default_path;
    // A bare name such as "notes.txt" only fills the name field; "/tmp/notes.txt" has a slash and
    // so also selects the folder /tmp.
    if (suggested.find('/') == std::string::npos) {
      gtk_file_chooser_set_current_name(chooser, suggested.c_str());
    } else {
      GFile* file = g_file_new_for_path(suggested.c_str());
      gtk_file_chooser_set_file(chooser, file, nullptr);
      g_object_unref(file);
    }
  }
  add_filters(chooser, options->filters);
  // Passing false makes the answer a single path or null, never an array.
  show(dialog, false, std::move(done));
}

}  // namespace quorvane::shell
