/*
 * Tests how a dialog choice becomes a local path, and how dialogs behave by thread. Calls from a
 * worker thread go through a ScriptedDialogs script while it exists. A call made on the thread
 * that owns the default GLib main context answers cancelled at once instead of waiting.
 */
#include "stridewell_shell/dialogs.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include <glib.h>

namespace {

namespace dialogs = stridewell_shell::dialogs;
using dialogs::Choice;
using dialogs::Request;

// A plain path is returned undecoded. An address counts only with the scheme "file" in any case,
// an empty authority or exactly "localhost", and an absolute path. It is percent-decoded with "+"
// kept, and the query and fragment are dropped. A decoded NUL, another host or another scheme
// gives nothing.
TEST(Dialogs, local_path_takes_paths_and_only_local_file_addresses) {
  struct Case {
    Choice choice;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {Choice::cancelled(), std::nullopt},
      {Choice::path("/home/ana/stridewell.zip"), "/home/ana/stridewell.zip"},
      {Choice::path("/home/ana/50%25 off.zip"), "/home/ana/50%25 off.zip"},  // a path is never decoded
      {Choice::address("file:///home/ana/My%20Files/stridewell.zip"), "/home/ana/My Files/stridewell.zip"},
      {Choice::address("file://localhost/home/ana/x.zip"), "/home/ana/x.zip"},
      {Choice::address("FILE:///tmp/x.zip"), "/tmp/x.zip"},
      {Choice::address("file:/tmp/no-authority.zip"), "/tmp/no-authority.zip"},
      {Choice::address("file:///tmp/caf%C3%A9+1.zip"), "/tmp/caf\xC3\xA9+1.zip"},  // "+" stays "+"
      {Choice::address("file:///tmp/x.zip?query#part"), "/tmp/x.zip"},
      {Choice::address("file://nas/share/x.zip"), std::nullopt},
      {Choice::address("file://LOCALHOST/tmp/x.zip"), std::nullopt},  // exactly "localhost"
      {Choice::address("file://user@localhost/tmp/x.zip"), std::nullopt},
      {Choice::address("file://localhost"), std::nullopt},  // no path
      {Choice::address("file://"), std::nullopt},
      {Choice::address("file:relative/x.zip"), std::nullopt},
      {Choice::address("file:///tmp/a%00b.zip"), std::nullopt},  // would be cut short at the NUL
      {Choice::address("sftp://host/tmp/x.zip"), std::nullopt},
      {Choice::address("trash:///x.zip"), std::nullopt},  // no host, but no local file either
      {Choice::address("/tmp/x.zip"), std::nullopt},     // no scheme
  };
  for (const auto& c : cases) {
    const auto path = dialogs::local_path(c.choice);
    EXPECT_EQ(path ? std::optional<std::string>(path->string()) : std::nullopt, c.path) << c.choice.value;
  }
}

// The script answers in order from the front of answers and records each request with its kind,
// title, start folder and suggested name. asked is read only after run.get(), which waits for the
// worker thread to finish.
TEST(Dialogs, a_script_answers_both_dialogs_on_the_callers_thread_with_what_was_asked) {
  std::vector<Request> asked;
  std::vector<Choice> answers = {Choice::path("/games/wow"), Choice::address("smb://nas/x.zip"), Choice::cancelled()};
  dialogs::ScriptedDialogs scripted([&](const Request& request) {
    asked.push_back(request);
    const Choice next = answers.front();
    answers.erase(answers.begin());
    return next;
  });
  // From a worker thread, as the program calls them.
  auto run = std::async(std::launch::async, [] {
    return std::vector<Choice>{dialogs::pick_folder("Pick a folder", std::filesystem::path("/home/ana")),
                               dialogs::save_file("stridewell.zip"), dialogs::pick_folder("Again", std::nullopt)};
  });
  EXPECT_EQ(run.get(), (std::vector<Choice>{Choice::path("/games/wow"), Choice::address("smb://nas/x.zip"),
                                            Choice::cancelled()}));
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].kind, Request::Kind::Folder);
  EXPECT_EQ(asked[0].title, "Pick a folder");
  EXPECT_EQ(asked[0].start_folder, std::filesystem::path("/home/ana"));
  EXPECT_EQ(asked[1].kind, Request::Kind::Save);
  EXPECT_EQ(asked[1].suggested_name, "stridewell.zip");
  EXPECT_EQ(asked[2].start_folder, std::nullopt);
}

// The context is released afterwards so that other code can own it again.
TEST(Dialogs, on_the_event_loop_thread_a_dialog_answers_cancelled_at_once) {
  // Owning the default context makes this the event-loop thread; waiting here
  // for a dialog that answers through the loop would never end.
  GMainContext* context = g_main_context_default();
  ASSERT_TRUE(g_main_context_acquire(context));
  EXPECT_EQ(dialogs::save_file("stridewell.zip"), Choice::cancelled());
  EXPECT_EQ(dialogs::pick_folder("Pick a folder", std::nullopt), Choice::cancelled());
  g_main_context_release(context);
}

}  // namespace
