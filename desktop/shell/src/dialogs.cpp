#include "stridewell_shell/dialogs.hpp"

#include <future>
#include <memory>
#include <mutex>

#include "app_impl.hpp"
#include "stridewell_shell/main_thread.hpp"
#include "swl_sync/http.hpp"
#include "swl_sync/text.hpp"

namespace stridewell_shell::dialogs {
namespace {

struct Scripts {
  std::mutex mutex;
  std::function<Choice(const Request&)> script;
};

Scripts& scripts() {
  // Lives for the whole process: a worker may ask for a dialog to the end.
  static Scripts* s = new Scripts;
  return *s;
}

std::function<Choice(const Request&)> current_script() {
  std::lock_guard lock(scripts().mutex);
  return scripts().script;
}

// One dialog on screen and the caller waiting for its answer; owned by the
// dialog's response handler from the moment it is shown.
struct Shown {
  GObjectPtr<GtkFileChooserNative> dialog;
  std::shared_ptr<std::promise<Choice>> answer;
};

Choice answer_of(GtkFileChooser* chooser, gint response) {
  if (response != GTK_RESPONSE_ACCEPT) return Choice::cancelled();
  GObjectPtr<GFile> file(gtk_file_chooser_get_file(chooser));
  if (!file) return Choice::cancelled();
  // A place with a local path (a mounted share included) is answered as one;
  // only a place without one stays an address.
  if (GCharPtr path(g_file_get_path(file.get())); path) return Choice::path(path.get());
  GCharPtr uri(g_file_get_uri(file.get()));
  return uri ? Choice::address(uri.get()) : Choice::cancelled();
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Dropping `shown` at the end releases the dialog, as GTK's own examples do
  // from this handler.
  std::unique_ptr<Shown> shown(static_cast<Shown*>(data));
  shown->answer->set_value(answer_of(GTK_FILE_CHOOSER(dialog), response));
}

void show(const Request& request, std::shared_ptr<std::promise<Choice>> answer) {
  const bool folder = request.kind == Request::Kind::Folder;
  const char* title = folder && !request.title.empty() ? request.title.c_str() : nullptr;
  auto shown = std::make_unique<Shown>();
  shown->answer = std::move(answer);
  shown->dialog.reset(gtk_file_chooser_native_new(
      title, nullptr, folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr));
  auto* chooser = GTK_FILE_CHOOSER(shown->dialog.get());
  if (folder) {
    if (request.start_folder) gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
  } else {
    gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  }
  GtkNativeDialog* native = GTK_NATIVE_DIALOG(shown->dialog.get());
  g_signal_connect(native, "response", G_CALLBACK(on_response), shown.release());
  gtk_native_dialog_show(native);
}

Choice run(const Request& request) {
  if (auto script = current_script()) return script(request);
  // The dialog answers through the event loop, which this thread would block.
  if (is_main_thread()) return Choice::cancelled();
  auto answer = std::make_shared<std::promise<Choice>>();
  auto answered = answer->get_future();
  // A task dropped unrun (the loop has ended) breaks the promise: cancelled.
  post_to_main([request, answer = std::move(answer)]() mutable { show(request, std::move(answer)); });
  try {
    return answered.get();
  } catch (const std::future_error&) {
    return Choice::cancelled();
  }
}

// `text` without its scheme, when the scheme is "file" (any case).
std::optional<std::string_view> after_file_scheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !swl_sync::text::iequals(text.substr(0, colon), "file")) return std::nullopt;
  return text.substr(colon + 1);
}

}  // namespace

Choice pick_folder(const std::string& title, const std::optional<std::filesystem::path>& start_folder) {
  return run(Request{Request::Kind::Folder, title, start_folder, {}});
}

Choice save_file(const std::string& suggested_name) {
  return run(Request{Request::Kind::Save, {}, std::nullopt, suggested_name});
}

std::optional<std::filesystem::path> local_path(const Choice& choice) {
  switch (choice.kind) {
    case Choice::Kind::Cancelled:
      return std::nullopt;
    case Choice::Kind::Path:
      if (choice.value.empty()) return std::nullopt;
      return std::filesystem::path(choice.value);
    case Choice::Kind::Address:
      break;
  }
  // Another scheme names no local file, even without a host ("trash:///x").
  auto rest = after_file_scheme(choice.value);
  if (!rest) return std::nullopt;
  rest = rest->substr(0, rest->find_first_of("?#"));
  if (rest->starts_with("//")) {
    const auto path_start = rest->find('/', 2);
    const std::string_view host = rest->substr(2, path_start == std::string_view::npos ? rest->npos : path_start - 2);
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest = path_start == std::string_view::npos ? std::string_view() : rest->substr(path_start);
  }
  if (!rest->starts_with('/')) return std::nullopt;
  std::string path = swl_sync::http::decode_component(*rest);
  // An encoded NUL would cut the path short where the system reads it.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(std::move(path));
}

ScriptedDialogs::ScriptedDialogs(std::function<Choice(const Request&)> script) {
  std::lock_guard lock(scripts().mutex);
  scripts().script = std::move(script);
}

ScriptedDialogs::~ScriptedDialogs() {
  std::lock_guard lock(scripts().mutex);
  scripts().script = nullptr;
}

}  // namespace stridewell_shell::dialogs
