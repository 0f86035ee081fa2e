#pragma once
// The native open-file and save-file dialogs (GtkFileChooserNative), shown
// for the window without blocking the main loop. GTK types stay in the .cpp.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

typedef struct _GtkWindow GtkWindow;

namespace quorvane::shell {

// `done` receives the answer's JSON: a path, an array of paths (multiple), or
// null when the user cancelled; or an error text for options that cannot be
// read. Runs on the main thread; `done` is called there, exactly once.
using DialogDone = std::function<void(std::expected<std::string, std::string>)>;

void show_open_dialog(GtkWindow* parent, std::string_view options_json, DialogDone done);
void show_save_dialog(GtkWindow* parent, std::string_view options_json, DialogDone done);

}  // namespace quorvane::shell
