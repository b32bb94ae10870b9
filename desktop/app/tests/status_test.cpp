/*
 * Unit tests for the status module, which turns sync results into what the desktop app shows.
 * `apply` folds one pass's outcome (a Report, or an ApiError through std::unexpected) into a
 * Status. `refresh` works out record expiry, character notes and the single summary line against a
 * given clock. `json_text` writes the whole Status out. The tests are table-driven and start from
 * the fixed `kNow`, mostly on the `linked()` baseline, so each expected text follows from exact
 * second offsets.
 */
#include "stridewell_app/status.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace status = stridewell_app::status;
using stridewell_app::AddonUpdated;
using stridewell_app::Character;
using stridewell_app::Folder;
using stridewell_app::Game;
using stridewell_app::Status;
using stridewell_app::UpdateState;
namespace update_state = stridewell_app::update_state;
namespace folder_state = stridewell_app::folder_state;
using swl_sync::api::ApiError;
using swl_sync::sync::Problem;
using swl_sync::sync::Report;

namespace {

// A fixed clock, so every time in the cases is an exact offset and the expected texts never depend
// on when the test runs.
constexpr std::uint64_t kNow = 1'700'000'000;

// Buckets round down: 3599 s is "59 min", 86399 s is "23 h" and 950400 s is exactly 11 days.
// "yesterday" covers the whole second day, from 86400 through 172799 s.
TEST(Ago, Boundaries) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "just now"},          {59, "just now"},        {60, "1 min ago"},         {3599, "59 min ago"},
      {3600, "1 h ago"},        {86399, "23 h ago"},     {86400, "yesterday"},      {172799, "yesterday"},
      {172800, "2 days ago"},   {950400, "11 days ago"},
  };
  // Streaming the seconds into the failure message names the failing case.
  for (const auto& [seconds, text] : cases) EXPECT_EQ(status::ago(seconds), text) << seconds;
}

// Each UpdateState alternative has one fixed text. Updated's time (5 here) never shows in the
// line.
TEST(UpdateLine, OneTextPerState) {
  const std::vector<std::pair<UpdateState, std::string>> cases = {
      {update_state::None{}, "Check for updates"},
      {update_state::Ready{"0.2.0"}, "Restart to update to 0.2.0"},
      {update_state::Updated{"0.1.18", 5}, "Updated to 0.1.18"},
      {update_state::Failed{"the signature didn't match"}, "Couldn't update: the signature didn't match"},
  };
  for (const auto& [update, text] : cases) EXPECT_EQ(status::update_line(update), text);
}

TEST(EpochSeconds, WholeSecondsAndZeroBeforeTheEpoch) {
  using std::chrono::system_clock;
  // 1999 ms truncates down to 1 s rather than rounding up.
  EXPECT_EQ(status::epoch_seconds(system_clock::time_point(std::chrono::milliseconds(1999))), 1u);
  EXPECT_EQ(status::epoch_seconds(system_clock::time_point(std::chrono::seconds(kNow))), kNow);
  // A time before the epoch clamps to 0 instead of wrapping around in the unsigned result.
  EXPECT_EQ(status::epoch_seconds(system_clock::time_point(std::chrono::seconds(-3600))), 0u);
}

// A linked PC with one game folder, synced a minute ago: the line rules past
// the first few come into play one by one.
Status linked() {
  Status s;
  s.linked_to = "Player#1234";
  s.pc = "pc-1";
  // One game folder keeps the "no game folder" rule quiet. A sync 60 s back makes "Synced 1 min
  // ago" the fallback line.
  s.games = {Game{"/g/_retail_", "_retail_", "1.0.0", 1}};
  s.last_synced = kNow - 60;
  return s;
}

TEST(Refresh, OneHourRecordsExpireAtThirtySixHundredSeconds) {
  struct Case {
    std::string name;
    std::uint64_t at;
    std::uint64_t now;
    bool kept;
  };
  // A record expires at exactly 3600 s of age: 3599 stays and 3600 goes. A record dated after now
  // is kept. With now = 0, the reading for a clock before the epoch, a record at 10 is kept as
  // well.
  const std::vector<Case> cases = {
      {"3599 s old stays", kNow - 3599, kNow, true},
      {"3600 s old goes", kNow - 3600, kNow, false},
      {"a time later than now never expires", kNow + 7200, kNow, true},
      {"a clock before the epoch reads 0 and expires nothing", 10, 0, true},
  };
  for (const auto& c : cases) {
    Status s = linked();
    // Both records share one time, which checks that the update and addon records expire at the
    // same age.
    s.update = update_state::Updated{"0.1.18", c.at};
    s.addon_updated = AddonUpdated{"1.4.0", c.at};
    status::refresh(s, c.now);
    EXPECT_EQ(std::holds_alternative<update_state::Updated>(s.update), c.kept) << c.name;
    EXPECT_EQ(s.addon_updated.has_value(), c.kept) << c.name;
    // Without the addon record the line falls through to the next rule.
    EXPECT_EQ(s.line, c.kept ? "Addon updated to 1.4.0" : "Synced 1 min ago") << c.name;
  }
}

// Only Updated carries a time. Ready and Failed stay put even ten million seconds later.
TEST(Refresh, OtherUpdateStatesNeverExpire) {
  for (const UpdateState& update : {UpdateState(update_state::Ready{"0.2.0"}), UpdateState(update_state::Failed{"x"})}) {
    Status s = linked();
    s.update = update;
    status::refresh(s, kNow + 10'000'000);
    EXPECT_EQ(s.update, update);
  }
}

TEST(Refresh, CharacterNotesTakeTheFirstRuleThatApplies) {
  struct Case {
    std::string name;
    Character row;
    bool addon_updates;
    std::string note;
  };
  const auto row = [](std::string key, bool here, bool update_addon, std::optional<std::uint64_t> uploaded,
                      std::optional<std::string> problem) {
    // The note starts as "stale", so each case shows that refresh overwrote it.
    return Character{std::move(key), here, update_addon, uploaded, std::move(problem), "stale"};
  };
  // Priority runs: problem, then addon wait, then not here, then upload time, then "Up to date".
  // With automatic updates on, the note names the character by the key's part before the first
  // hyphen ("Ana-Argent-Dawn" gives "Ana"), or the whole key if it has none. With them off it
  // gives an instruction even for a character not here. An upload at kNow - 150 reads as 2 min,
  // and a future one reads as "just now".
  const std::vector<Case> cases = {
      {"a problem beats everything", row("Ana-Realm", false, true, kNow, "Too big to back up"), true,
       "Too big to back up"},
      {"addon update on its way names the character", row("Ana-Argent-Dawn", true, true, kNow, std::nullopt), true,
       "Its newest journey comes in when you next log in to Ana."},
      {"a key without a hyphen is named whole", row("Solo", true, true, std::nullopt, std::nullopt), true,
       "Its newest journey comes in when you next log in to Solo."},
      {"addon update with automatic updates off", row("Ana-Realm", false, true, kNow, std::nullopt), false,
       "Update the addon on this PC to get the newest journey (Account, Game folders)."},
      {"not here beats uploaded", row("Ana-Realm", false, false, kNow, std::nullopt), false,
       "Only on your other PCs so far"},
      {"uploaded two minutes ago", row("Ana-Realm", true, false, kNow - 150, std::nullopt), false,
       "Backed up 2 min ago"},
      {"uploaded later than now", row("Ana-Realm", true, false, kNow + 500, std::nullopt), false,
       "Backed up just now"},
      {"nothing else", row("Ana-Realm", true, false, std::nullopt, std::nullopt), true, "Up to date"},
  };
  for (const auto& c : cases) {
    Status s = linked();
    s.addon_updates = c.addon_updates;
    s.characters = {c.row};
    status::refresh(s, kNow);
    EXPECT_EQ(s.characters[0].note, c.note) << c.name;
  }
}

TEST(Refresh, LineTakesTheFirstRuleThatApplies) {
  const auto with_problem = [](std::string key, bool here) {
    // These rows have no update_addon flag, so they test only the problem rules and never the
    // addon rule.
    return Character{std::move(key), here, false, std::nullopt, "Too big to back up", ""};
  };
  // This row wants the addon but has no problem, so only the addon rule can react to it.
  const auto wanting_addon = Character{"Ana-Realm", true, true, std::nullopt, std::nullopt, ""};
  struct Case {
    std::string name;
    std::function<void(Status&)> change;
    std::string line;
  };
  // The line is the first match in this order: unlinked, paused, no game folder, addon wanted with
  // automatic updates off, offline, character problems, general problems, addon record, last sync
  // time, never synced.
  const std::vector<Case> cases = {
      {"unlinked whatever else holds",
       [](Status& s) {
         s.linked_to.reset();
         s.paused = true;
         s.games.clear();
         s.offline = true;
       },
       "Not linked"},
      {"paused without any game folder",
       [](Status& s) {
         s.paused = true;
         s.games.clear();
       },
       "Syncing paused"},
      {"no game folder", [](Status& s) { s.games.clear(); }, "WoW not found"},
      {"a character waits for the addon and automatic updates are off",
       [&](Status& s) {
         s.characters = {wanting_addon};
         // Offline is set as well, so the addon rule must outrank offline when automatic updates
         // are off.
         s.offline = true;
       },
       "Update the addon on this PC"},
      {"the same with automatic updates on falls through",
       [&](Status& s) {
         s.characters = {wanting_addon};
         // With automatic updates on, the addon rule is skipped and offline is the next match.
         s.addon_updates = true;
         s.offline = true;
       },
       "Can't reach the server, trying again"},
      {"offline beats character problems",
       [&](Status& s) {
         s.offline = true;
         s.characters = {with_problem("Ana-Realm", true)};
       },
       "Can't reach the server, trying again"},
      {"one character with a problem",
       [&](Status& s) {
         s.characters = {with_problem("Ana-Realm", true)};
         // A general problem is present too, so the character count must outrank general problems.
         s.problems = {"General"};
       },
       "1 character not backed up"},
      {"two, one of them not here",
       [&](Status& s) { s.characters = {with_problem("Ana-Realm", true), with_problem("Bo-Realm", false)}; },
       "2 characters not backed up"},
      {"general problems",
       [](Status& s) {
         s.problems = {"General"};
         // A fresh addon record is present too, so general problems must outrank it.
         s.addon_updated = AddonUpdated{"1.4.0", kNow};
       },
       "Needs a look: open Stridewell"},
      {"addon updated", [](Status& s) { s.addon_updated = AddonUpdated{"1.4.0", kNow - 10}; },
       "Addon updated to 1.4.0"},
      {"synced two hours ago", [](Status& s) { s.last_synced = kNow - 7200; }, "Synced 2 h ago"},
      {"synced later than now", [](Status& s) { s.last_synced = kNow + 7200; }, "Synced just now"},
      {"never synced", [](Status& s) { s.last_synced.reset(); }, "Syncing\u2026"},
  };
  for (const auto& c : cases) {
    Status s = linked();
    c.change(s);
    status::refresh(s, kNow);
    EXPECT_EQ(s.line, c.line) << c.name;
  }
}

// The rows of `characters` as short texts: "Ana-R here addon up=5 why=...".
std::vector<std::string> rows(const Status& s) {
  std::vector<std::string> out;
  for (const auto& c : s.characters) {
    // Flags are added in a fixed order, so each expected row string pins exactly which fields are
    // set.
    std::string r = c.key;
    if (c.here) r += " here";
    if (c.update_addon) r += " addon";
    if (c.uploaded) r += " up=" + std::to_string(*c.uploaded);
    if (c.problem) r += " why=" + *c.problem;
    out.push_back(r);
  }
  return out;
}

TEST(Apply, AFailedPassChangesOnlyTheFieldOfItsKind) {
  Status before = linked();
  // The character and the two old problems show what a failed pass leaves alone.
  before.characters = {Character{"Ana-R", true, false, 5, std::nullopt, ""}};
  before.problems = {"Old one", "Old two"};
  struct Case {
    ApiError error;
    std::function<void(Status&)> expected;
  };
  // A server error replaces all old problems with one text. For status 426 with a JSON body, that
  // is the body's "error" field. Otherwise it is the body text itself, and server_busy uses a
  // fixed text. Not-linked only clears the link, and a network error only sets offline.
  const std::vector<Case> cases = {
      {ApiError::not_linked(), [](Status& s) { s.linked_to.reset(); }},
      {ApiError::network("timed out"), [](Status& s) { s.offline = true; }},
      {ApiError::server(R"({"error":"Upgrade the app"})", 426), [](Status& s) { s.problems = {"Upgrade the app"}; }},
      {ApiError::server("Couldn't save the state", 0), [](Status& s) { s.problems = {"Couldn't save the state"}; }},
      {ApiError::server_busy(), [](Status& s) { s.problems = {"the server is busy; trying again shortly"}; }},
  };
  for (const auto& c : cases) {
    Status s = before;
    // Local keys are passed, yet on failure they add no rows: the expected status keeps its one
    // original character.
    status::apply(s, std::unexpected(c.error), {"Ana-R", "Bo-R"}, {}, kNow);
    Status expected = before;
    c.expected(expected);
    EXPECT_EQ(s, expected) << c.error.display();
  }
}

TEST(Apply, AGoodPassRebuildsTheCharacters) {
  struct Case {
    std::string name;
    std::vector<Character> previous;
    std::vector<std::string> local;
    std::vector<std::string> test_only;
    Report report;
    std::vector<std::string> rows;
    std::vector<std::string> problems;
  };
  const auto prev = [](std::string key, std::uint64_t uploaded) {
    return Character{std::move(key), true, false, uploaded, std::nullopt, "old note"};
  };
  const auto report = [](std::vector<std::string> server, std::vector<Problem> problems = {},
                         std::vector<std::string> uploaded = {}, std::vector<std::string> addon = {}) {
    Report r;
    r.server_keys = std::move(server);
    r.pass_problems = std::move(problems);
    r.uploaded_keys = std::move(uploaded);
    r.addon_update_keys = std::move(addon);
    return r;
  };
  // Rows come from the union of local and server keys, each once, in plain byte order. So a key
  // whose first byte lies above ASCII sorts after "Zed-R". Test-only keys get no row even if the
  // server lists them. A problem whose key is on neither list gets its own row marked here.
  // Empty-key problems become the general list in their order and replace old ones.
  const std::vector<Case> cases = {
      {"local and server keys merge once each, in byte order",
       {},
       {"Bo-R", "Ana-R", "Ana-R"},
       {},
       report({"Ana-R", "\xc3\x89va-R", "Zed-R", "Cy-R"}),
       {"Ana-R here", "Bo-R here", "Cy-R", "Zed-R", "\xc3\x89va-R"},
       {}},
      {"test-only keys get no row, also when the server lists them",
       {},
       {"Test-R", "Mix-R", "Mix-R"},
       {"Test-R"},
       report({"Test-R", "Mix-R"}),
       {"Mix-R here"},
       {}},
      {"a problem about a key the server lacks makes a row here; general ones stay general",
       {},
       {},
       {},
       report({"Bo-R"},
              {{"", "First general"}, {"Cy-R", "Too big to back up"}, {"A character", "Couldn't read it"},
               {"", "Second general"}}),
       {"A character here why=Couldn't read it", "Bo-R", "Cy-R here why=Too big to back up"},
       {"First general", "Second general"}},
      {"a problem about a server key is no orphan", {}, {}, {}, report({"Bo-R"}, {{"Bo-R", "Refused"}}),
       {"Bo-R why=Refused"}, {}},
      {"two problems for one key: the first one's text",
       {},
       {"Ana-R"},
       {},
       report({}, {{"Ana-R", "first"}, {"Ana-R", "second"}}),
       {"Ana-R here why=first"},
       {}},
      {"upload times: this pass's, else the previous row's; a key that left loses its time",
       {prev("Ana-R", 100), prev("Bo-R", 200), prev("Gone-R", 300)},
       {"Ana-R", "Bo-R", "Cy-R"},
       {},
       report({}, {}, {"Bo-R"}),
       {"Ana-R here up=100", "Bo-R here up=" + std::to_string(kNow), "Cy-R here"},
       {}},
      {"addon update keys", {}, {"Ana-R"}, {}, report({"Ana-R", "Bo-R"}, {}, {}, {"Bo-R"}),
       {"Ana-R here", "Bo-R addon"}, {}},
  };
  // Upload times: Bo-R, uploaded this pass, gets kNow. Ana-R keeps its previous 100. Gone-R is on
  // neither list, so it disappears along with its time.
  for (const auto& c : cases) {
    Status s = linked();
    // Stale values are set first, so the checks show that a good pass clears offline, sets
    // last_synced to now and replaces the old problems.
    s.offline = true;
    s.last_synced = 5;
    s.problems = {"Old problem"};
    s.characters = c.previous;
    status::apply(s, c.report, c.local, c.test_only, kNow);
    EXPECT_EQ(rows(s), c.rows) << c.name;
    EXPECT_EQ(s.problems, c.problems) << c.name;
    EXPECT_FALSE(s.offline) << c.name;
    EXPECT_EQ(s.last_synced, kNow) << c.name;
    EXPECT_EQ(s.games, linked().games) << c.name;
    // Every note is blanked, since filling notes is refresh's job, not apply's.
    for (const auto& row : s.characters) EXPECT_EQ(row.note, "") << c.name;
  }
}

// Output is compact with camelCase keys in a fixed order. Absent optionals become null. Quotes and
// tabs are escaped as \" and \t, and valid multi-byte UTF-8 passes through unescaped. A folder's
// state is flattened into its object as "state" plus "latest".
TEST(JsonText, AFilledStatusIsCompactWithEveryKeyInOrder) {
  Status s;
  s.linked_to = "Player#1234";
  s.pc = "pc-1";
  s.version = "0.1.18";
  s.update = update_state::Updated{"0.1.18", 1700000000};
  s.games = {Game{"/g/Caf\xc3\xa9/_retail_", "_retail_", "1.2.0", 2}, Game{"/g/_classic_", "_classic_", std::nullopt, 0}};
  s.folders = {Folder{"/g/_retail_", "_retail_", 2, "1.2.0", 1699990000, folder_state::Waiting{"1.3.0"}}};
  s.addon_updates = true;
  s.addon_updated = AddonUpdated{"1.2.0", 1699990000};
  s.characters = {Character{"Ana-Realm", true, false, 1699999000, std::nullopt, "Backed up 16 min ago"},
                  Character{"Bo \"B\"-Realm", false, true, std::nullopt, "Too\tbig", "Too\tbig"}};
  s.last_synced = 1700000000;
  s.paused = true;
  s.offline = true;
  s.problems = {"One", "Two"};
  s.link_code = "WDJB-MJHT";
  s.link_url = "https://sync.example/link?code=WDJB-MJHT";
  s.line = "Syncing paused";
  EXPECT_EQ(
      status::json_text(s),
      R"({"linkedTo":"Player#1234","pc":"pc-1","version":"0.1.18","update":{"state":"updated","version":"0.1.18","at":1700000000},)"
      R"("games":[{"path":"/g/Café/_retail_","name":"_retail_","addon":"1.2.0","characters":2},)"
      R"({"path":"/g/_classic_","name":"_classic_","addon":null,"characters":0}],)"
      R"("folders":[{"path":"/g/_retail_","name":"_retail_","characters":2,"addon":"1.2.0","updatedAt":1699990000,"state":"waiting","latest":"1.3.0"}],)"
      R"("addonUpdates":true,"addonUpdated":{"version":"1.2.0","at":1699990000},)"
      R"("characters":[{"key":"Ana-Realm","here":true,"updateAddon":false,"uploaded":1699999000,"problem":null,"note":"Backed up 16 min ago"},)"
      R"({"key":"Bo \"B\"-Realm","here":false,"updateAddon":true,"uploaded":null,"problem":"Too\tbig","note":"Too\tbig"}],)"
      R"("lastSynced":1700000000,"paused":true,"offline":true,"problems":["One","Two"],)"
      R"("linkCode":"WDJB-MJHT","linkUrl":"https://sync.example/link?code=WDJB-MJHT","line":"Syncing paused"})");
}

TEST(JsonText, UpdateStatesPutStateFirst) {
  const std::vector<std::pair<UpdateState, std::string>> cases = {
      {update_state::None{}, R"({"state":"none"})"},
      {update_state::Ready{"0.2.0"}, R"({"state":"ready","version":"0.2.0"})"},
      {update_state::Failed{"no space"}, R"({"state":"failed","why":"no space"})"},
  };
  for (const auto& [update, text] : cases) {
    Status s;
    s.update = update;
    const auto json = status::json_text(s);
    // The trailing comma checks that the update object is complete and that another key follows
    // it.
    EXPECT_NE(json.find(R"("update":)" + text + ","), std::string::npos) << json;
  }
}

TEST(JsonText, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  Status s;
  s.problems = {"bad \xff byte"};
  // A byte that is not valid UTF-8 becomes the three-byte replacement character, so the output
  // stays valid JSON text.
  EXPECT_NE(status::json_text(s).find("\"problems\":[\"bad \xef\xbf\xbd byte\"]"), std::string::npos);
}

}  // namespace
