/*
 * Tests the account commands against a fake sync server. The tests check each command's HTTP
 * method, path, body and bearer token, and the sorted rewrite of the server's JSON. They check the
 * refusals made before anything is sent, either for no token or for an unusable device id, and the
 * words chosen for each kind of API error. They cover the export, which downloads an archive to a
 * place picked in a save dialog run inside a hold, and the delete-account page opened inside or
 * outside an AppImage. The fixture's linked Account reads a token file holding a newly added
 * device's token; the unlinked one points at a file that is never written.
 */
#include "stridewell_app/account.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "fake_server.hpp"
#include "temp_dir.hpp"
#include "xdg_open_recorder.hpp"

namespace {

namespace account = stridewell_app::account;
namespace fs = std::filesystem;
namespace json = swl_sync::json;
using stridewell_app::Account;
using stridewell_shell::dialogs::Choice;
using swl_sync::api::ApiError;
using swl_test::FakeServer;
using swl_test::Reply;

class AccountTest : public ::testing::Test {
 protected:
  FakeServer server;
  swl_test::TempDir data;
  Account linked{server.base(), data / "token"};
  Account unlinked{server.base(), data / "no-token"};
  // SetUp writes this token with a trailing newline after every member is built; the header checks
  // compare against the bare token, so the newline never reaches a request.
  std::string token = server.add_device("Desk");

  void SetUp() override { swl_test::write(data / "token", token + "\n"); }
};

// ---------------------------------------------------------------- server commands

TEST_F(AccountTest, each_command_calls_its_method_and_path_with_its_body_and_hands_on_the_answer) {
  struct Case {
    const char* what;
    std::function<account::Answer(const Account&)> run;
    std::string method;
    std::string path;
    std::string body;  // exactly as sent; empty for none
  };
  // The cases cover a negative id, the largest int64 written out in full, and a device name with
  // spaces and quotes that is sent unchanged.
  const Case cases[] = {
      {"characters", account::characters, "GET", "/v1/characters", ""},
      {"versions", [](auto& a) { return account::versions(a, -5); }, "GET", "/v1/characters/-5/versions", ""},
      {"versions of the largest id",
       [](auto& a) { return account::versions(a, std::numeric_limits<std::int64_t>::max()); }, "GET",
       "/v1/characters/9223372036854775807/versions", ""},
      {"restore", [](auto& a) { return account::restore(a, 7, -12); }, "POST", "/v1/characters/7/restore",
       R"({"version":-12})"},
      {"remove_character", [](auto& a) { return account::remove_character(a, 9); }, "DELETE", "/v1/characters/9",
       ""},
      {"devices", account::devices, "GET", "/v1/devices", ""},
      {"rename_device keeps the name as given",
       [](auto& a) { return account::rename_device(a, "pc-1_Az09", "  Gaming \"PC\"  "); }, "PATCH",
       "/v1/devices/pc-1_Az09", R"({"name":"  Gaming \"PC\"  "})"},
      {"unlink_device", [](auto& a) { return account::unlink_device(a, "pc-2"); }, "DELETE", "/v1/devices/pc-2", ""},
  };
  for (const auto& c : cases) {
    // Requests and scripts are cleared for each case, so the single recorded request and the
    // scripted reply belong to this case alone.
    server.clear_requests();
    server.clear_scripts();
    server.script(c.method, c.path, Reply::json_bytes(R"({"z":[{"b":2,"a":1}],"a":null,"m":"caf\u00e9"})"));
    const auto answer = c.run(linked);
    ASSERT_TRUE(answer.has_value()) << c.what << ": " << answer.error();
    // The server's JSON as it came, written anew with its keys in order.
    EXPECT_EQ(json::dump_compact(*answer), "{\"a\":null,\"m\":\"caf\xC3\xA9\",\"z\":[{\"a\":1,\"b\":2}]}") << c.what;

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << c.what;
    EXPECT_EQ(requests[0].method, c.method) << c.what;
    EXPECT_EQ(requests[0].target, c.path) << c.what;
    EXPECT_EQ(requests[0].body, c.body) << c.what;
    EXPECT_EQ(requests[0].header("authorization"), "Bearer " + token) << c.what;
  }
}

TEST_F(AccountTest, without_a_token_every_command_is_refused_and_nothing_is_sent) {
  bool dialog_shown = false;
  // Records whether any dialog ran; none may, since the missing link is found first.
  const account::Hold hold = [&](const account::Dialog& dialog) {
    dialog_shown = true;
    return dialog();
  };
  const auto save = [&](const std::string&) { return Choice::path((data / "x.zip").string()); };
  // An empty token file is no token either.
  swl_test::write(data / "blank", " \n");
  const Account blank{server.base(), data / "blank"};

  // Covers both a token file that doesn't exist and one holding only whitespace.
  for (const Account* a : {static_cast<const Account*>(&unlinked), &blank}) {
    const std::vector<account::Answer> answers = {
        account::characters(*a),          account::versions(*a, 1),
        account::restore(*a, 1, 2),       account::remove_character(*a, 1),
        account::devices(*a),             account::rename_device(*a, "pc-1", "Desk"),
        account::unlink_device(*a, "pc-1"),
    };
    for (const auto& answer : answers) EXPECT_EQ(answer, std::unexpected(std::string("this PC isn't linked")));
    EXPECT_EQ(account::export_data(*a, hold, save), std::unexpected(std::string("this PC isn't linked")));
    // The same refusal text also comes from client() itself, not only from the commands.
    EXPECT_EQ(a->client().error(), "this PC isn't linked");
  }
  EXPECT_FALSE(dialog_shown);
  EXPECT_FALSE(fs::exists(data / "x.zip"));
  // No request reached the server for any command on either account.
  EXPECT_EQ(server.count(), 0u);
}

TEST_F(AccountTest, device_ids_that_could_change_the_path_are_refused_before_the_token_is_read) {
  // The refused ids are empty, a slash, a dot segment, a space, non-ASCII bytes, a percent sign,
  // query and fragment marks, a newline and a plain dot. The accepted list below holds only
  // letters, digits, '-' and '_'.
  const std::string refused[] = {"", "a/b", "..", "pc 1", "caf\xC3\xA9", "pc%2F1", "pc?x=1", "pc#1", "pc\n", "pc.1"};
  for (const auto& id : refused) {
    EXPECT_EQ(account::segment(id), std::unexpected(std::string("no such PC"))) << id;
    // Without a token the id's own error still comes first.
    EXPECT_EQ(account::rename_device(unlinked, id, "Desk"), std::unexpected(std::string("no such PC"))) << id;
    // On the linked account the id is refused before any request; the zero count after the loop
    // confirms it.
    EXPECT_EQ(account::unlink_device(linked, id), std::unexpected(std::string("no such PC"))) << id;
  }
  EXPECT_EQ(server.count(), 0u);
  // Accepted ids come back unchanged.
  for (const std::string id : {"pc-1", "A", "0", "_", "-", "a_B-9"}) EXPECT_EQ(account::segment(id), id);
}

// ---------------------------------------------------------------- error texts

TEST(AccountWords, the_servers_own_error_string_is_shown_otherwise_the_clients_text) {
  struct Case {
    ApiError error;
    std::string words;
  };
  // The server's "error" member is shown only when the text is a JSON object whose "error" is a
  // string and no top-level key repeats. A key repeated deeper down, as in "detail", doesn't
  // matter. In every other case the status and raw text are shown, except with status 0, where the
  // bare text is shown as it is.
  const Case cases[] = {
      {ApiError::server(R"({"error":"that version is gone"})", 404), "that version is gone"},
      {ApiError::server(R"({"error":"made here"})", 0), "made here"},
      {ApiError::server("Not here", 404), "the server answered 404: Not here"},
      {ApiError::server(R"({"error":42})", 409), R"(the server answered 409: {"error":42})"},
      {ApiError::server(R"({"error":{"text":"x"}})", 400), R"(the server answered 400: {"error":{"text":"x"}})"},
      {ApiError::server(R"({"message":"x"})", 400), R"(the server answered 400: {"message":"x"})"},
      {ApiError::server(R"(["error"])", 400), R"(the server answered 400: ["error"])"},
      {ApiError::server(R"({"error":"a","error":"b"})", 400), R"(the server answered 400: {"error":"a","error":"b"})"},
      {ApiError::server(R"({"error":"gone","detail":{"id":1,"id":2}})", 410), "gone"},
      {ApiError::server("bare text made here", 0), "bare text made here"},
      {ApiError::not_linked(), "this PC isn't linked"},
      {ApiError::server_busy(), "the server is busy; trying again shortly"},
      {ApiError::network("timed out"), "couldn't reach the server: timed out"},
      // Another kind's text is never read as the server's JSON.
      {ApiError::network(R"({"error":"x"})"), R"(couldn't reach the server: {"error":"x"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(account::words(c.error), c.words) << c.error.text;
}

// Here the reply goes through the real client. A 401 becomes the not-linked text whatever its body
// says, and Reply::busy gives the busy text.
TEST_F(AccountTest, a_refused_call_is_answered_with_the_words_for_the_servers_answer) {
  struct Case {
    Reply reply;
    std::string error;
  };
  const Case cases[] = {
      {Reply::json({{"error", "no such character"}}, 404), "no such character"},
      {Reply::text("Not here", 404), "the server answered 404: Not here"},
      {Reply::json({{"error", 42}}, 404), R"(the server answered 404: {"error":42})"},
      {Reply::json({{"error", "unauthorized"}}, 401), "this PC isn't linked"},
      {Reply::busy(), "the server is busy; trying again shortly"},
  };
  for (const auto& c : cases) {
    server.script("GET", "/v1/characters/3/versions", c.reply);
    EXPECT_EQ(account::versions(linked, 3), std::unexpected(c.error));
  }
  // A 503 with plain text is treated as a failure to reach the server, not as the server's words.
  // Only the prefix is fixed; the rest is the client's own description.
  server.script("GET", "/v1/devices", Reply::text("down", 503));
  const auto down = account::devices(linked);
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().starts_with("couldn't reach the server: ")) << down.error();
}

// ---------------------------------------------------------------- export

class ExportTest : public AccountTest {
 protected:
  // Bytes no text reader would keep: NULs, a zip's own start, invalid UTF-8.
  const std::string archive = std::string("PK\x03\x04\0\0\xFF\xFE", 8) + std::string(300000, 'z') + "\0end";
  // The names the save dialog is offered, one per export that reaches the dialog.
  std::vector<std::string> offered;
  bool held = false;
  // Holds the value of held at the moment the save dialog ran. held is true only while the hold is
  // running the dialog.
  bool dialog_inside_hold = false;
  account::Hold hold = [this](const account::Dialog& dialog) {
    held = true;
    auto choice = dialog();
    held = false;
    return choice;
  };
  // Returns a save dialog that records the offered name and answers with a fixed choice.
  account::SaveDialog answering(Choice choice) {
    return [this, choice](const std::string& name) {
      offered.push_back(name);
      dialog_inside_hold = held;
      return choice;
    };
  }
  std::size_t exports_sent() const { return server.requests_to("/v1/export").size(); }

  // The token is written first, then the fake server is set to serve the archive for the export.
  void SetUp() override {
    AccountTest::SetUp();
    server.set_export(archive);
  }
};

TEST_F(ExportTest, the_archive_is_saved_where_the_player_chose_replacing_what_was_there) {
  const struct {
    const char* what;
    Choice choice;
    fs::path saved;
  } cases[] = {
      {"a path", Choice::path((data / "stridewell.zip").string()), data / "stridewell.zip"},
      {"a local address", Choice::address("file://" + (data / "my%20export.zip").string()), data / "my export.zip"},
  };
  for (const auto& c : cases) {
    // A longer file was there: only the archive remains.
    swl_test::write(c.saved, std::string(archive.size() + 1000, 'x'));
    EXPECT_EQ(account::export_data(linked, hold, answering(c.choice)), true) << c.what;
    EXPECT_EQ(swl_test::read(c.saved), archive) << c.what;
  }
  // Both times the dialog suggests stridewell.zip.
  EXPECT_EQ(offered, (std::vector<std::string>{"stridewell.zip", "stridewell.zip"}));
  // Shows the last save dialog ran while the hold was in force.
  EXPECT_TRUE(dialog_inside_hold);
  const auto sent = server.requests_to("/v1/export");
  // One download per export that saved.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + token);
}

TEST_F(ExportTest, a_cancel_or_a_place_without_a_local_path_saves_nothing_and_downloads_nothing) {
  for (const Choice& choice : {Choice::cancelled(), Choice::address("sftp://nas/home/p/stridewell.zip"),
                               Choice::address("file://nas/share/stridewell.zip")}) {
    EXPECT_EQ(account::export_data(linked, hold, answering(choice)), false) << choice.value;
  }
  EXPECT_EQ(exports_sent(), 0u);
  EXPECT_EQ(std::distance(fs::directory_iterator(data.path()), fs::directory_iterator()), 1);  // the token alone
}

// The answers are the system's strerror texts: writing onto a directory gives EISDIR, and a path
// through a regular file gives ENOTDIR.
TEST_F(ExportTest, a_place_that_cannot_be_written_is_the_systems_error) {
  fs::create_directories(data / "a folder");
  EXPECT_EQ(account::export_data(linked, hold, answering(Choice::path((data / "a folder").string()))),
            std::unexpected(std::string(std::strerror(EISDIR))));
  swl_test::write(data / "a file", "");
  EXPECT_EQ(account::export_data(linked, hold, answering(Choice::path((data / "a file/x.zip").string()))),
            std::unexpected(std::string(std::strerror(ENOTDIR))));
  // The directory survives the failed write.
  EXPECT_TRUE(fs::is_directory(data / "a folder"));
}

// A 409 with an error member gives that member as the answer, and the older file at the chosen
// place is left as it was.
TEST_F(ExportTest, a_refused_download_is_the_servers_words_and_nothing_is_written) {
  server.script("GET", "/v1/export", Reply::json({{"error", "the export is being prepared"}}, 409));
  const fs::path target = data / "stridewell.zip";
  swl_test::write(target, "an older export");
  EXPECT_EQ(account::export_data(linked, hold, answering(Choice::path(target.string()))),
            std::unexpected(std::string("the export is being prepared")));
  EXPECT_EQ(swl_test::read(target), "an older export");
}

// ---------------------------------------------------------------- delete_account

class DeleteAccount : public ::testing::Test {
 protected:
  swl_test::TempDir dir;
  std::vector<std::string> opened;
  // Records each address it is asked to open and always succeeds.
  account::OpenUrl opener = [this](std::string_view address) -> std::expected<void, std::string> {
    opened.emplace_back(address);
    return {};
  };
};

TEST_F(DeleteAccount, inside_an_appimage_the_page_opens_through_xdg_open_and_not_the_opener) {
  // A recording xdg-open goes into dir/bin. APPDIR marks an AppImage, and PATH lists the mount's
  // own usr/bin ahead of dir/bin.
  app_test::write_recorder(dir / "bin/xdg-open", dir / "record");
  swl_test::ScopedEnv appdir("APPDIR", (dir / ".mount_x").string());
  swl_test::ScopedEnv path("PATH", (dir / ".mount_x/usr/bin:").string() + (dir / "bin").string());

  EXPECT_TRUE(account::delete_account("https://sync.example", stridewell_app::appimage::open_outside, opener));
  const auto seen = app_test::wait_for_record(dir / "record");
  ASSERT_TRUE(seen.has_value());
  // The page is the server address with /delete appended. The child ran without APPDIR in its
  // environment.
  EXPECT_EQ(seen->args, std::vector<std::string>{"https://sync.example/delete"});
  EXPECT_EQ(seen->env.count("APPDIR"), 0u);
  // The opener is never called inside an AppImage.
  EXPECT_TRUE(opened.empty());
}

TEST_F(DeleteAccount, outside_an_appimage_the_page_opens_through_the_opener_whose_error_is_the_answer) {
  // APPDIR is unset, so this is not an AppImage.
  swl_test::ScopedEnv appdir("APPDIR", std::nullopt);
  EXPECT_TRUE(account::delete_account("https://sync.example", stridewell_app::appimage::open_outside, opener));
  EXPECT_EQ(opened, std::vector<std::string>{"https://sync.example/delete"});

  const account::OpenUrl failing = [](std::string_view) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no program is set to open https addresses"));
  };
  // With the predicate answering false the opener is used, and its error text comes back
  // unchanged.
  EXPECT_EQ(account::delete_account("https://sync.example", [](std::string_view) { return false; }, failing),
            std::unexpected(std::string("no program is set to open https addresses")));
}

}  // namespace
