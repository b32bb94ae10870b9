#pragma once
// Native file dialogs: a folder picker and a save-file dialog. Each blocks the
// calling thread until the player answers, while the dialog itself is shown
// and run on the event-loop thread (through a desktop portal where one runs).
//
//   auto choice = dialogs::save_file("stridewell.zip");   // on a worker thread
//   if (auto path = dialogs::local_path(choice)) write_to(*path);

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace stridewell_shell::dialogs {

// What a dialog answered: nothing, a local path, or an address for a place
// that has no local path (a portal or a remote folder may answer one).
struct Choice {
  enum class Kind { Cancelled, Path, Address };
  Kind kind = Kind::Cancelled;
  std::string value;  // the path or the address; empty when cancelled

  static Choice cancelled() { return {}; }
  static Choice path(std::string path) { return {Kind::Path, std::move(path)}; }
  static Choice address(std::string address) { return {Kind::Address, std::move(address)}; }
  bool operator==(const Choice&) const = default;
};

// The dialog a caller asked for, as a script sees it.
struct Request {
  enum class Kind { Folder, Save };
  Kind kind = Kind::Folder;
  std::string title;                                  // Folder: the window's title
  std::optional<std::filesystem::path> start_folder;  // Folder: where it opens; the dialog's default when absent
  std::string suggested_name;                         // Save: the file name offered
};

// The folder picker. Blocks until the player answers. On the event-loop
// thread, which the dialog needs, it cannot wait and answers cancelled.
Choice pick_folder(const std::string& title, const std::optional<std::filesystem::path>& start_folder);

// The save-file dialog offering `suggested_name`, which asks before it lets
// the player pick an existing file. Blocks as pick_folder does.
Choice save_file(const std::string& suggested_name);

// The local path of a choice: a path as it is; an address only when its
// scheme is "file", its host is absent or exactly "localhost" and it has a
// path, percent-decoded ("file:///tmp/a%20b.zip" gives "/tmp/a b.zip").
// nullopt for a cancel and for every other address.
std::optional<std::filesystem::path> local_path(const Choice& choice);

// Answers every dialog of this process with `script`, on the caller's
// thread, instead of showing one, until the object ends. For tests, which
// have no player to answer.
class ScriptedDialogs {
 public:
  explicit ScriptedDialogs(std::function<Choice(const Request&)> script);
  ScriptedDialogs(const ScriptedDialogs&) = delete;
  ScriptedDialogs& operator=(const ScriptedDialogs&) = delete;
  ~ScriptedDialogs();
};

}  // namespace stridewell_shell::dialogs
