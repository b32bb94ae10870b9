#include "swl_sync/state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "swl_sync/fs.hpp"
#include "swl_sync/json.hpp"
#include "swl_sync/text.hpp"

namespace swl_sync::state {
namespace {

constexpr const char* kInvalidPath = "path contains invalid UTF-8 characters";

IoError invalid(std::string message) { return IoError{IoKind::InvalidData, std::move(message)}; }

// The keys the reader reads: a repeat of one of them makes the file invalid;
// other keys, inside a record too, are ignored with whatever they hold.
constexpr std::string_view kReadKeys[] = {
    "pc", "battletag", "picked", "uploaded", "refused", "uploaded/*", "refused/*",
    "refused/*/fingerprint", "refused/*/who", "refused/*/why",
};

std::expected<State, std::string> from_json(const json::Value& v) {
  if (!v.is_object()) return std::unexpected("expected a JSON object");
  State s;
  auto pc = json::opt_text(v, "pc");
  if (!pc) return std::unexpected(pc.error());
  s.pc = *pc;
  auto tag = json::opt_text(v, "battletag");
  if (!tag) return std::unexpected(tag.error());
  s.battletag = *tag;

  if (auto it = v.find("picked"); it != v.end()) {
    if (!it->is_array()) return std::unexpected("invalid type for `picked`: expected an array");
    for (const auto& p : *it) {
      auto text = json::as_text(p, "picked");
      if (!text) return std::unexpected(text.error());
      s.picked.emplace_back(*text);
    }
  }
  if (auto it = v.find("uploaded"); it != v.end()) {
    if (!it->is_object()) return std::unexpected("invalid type for `uploaded`: expected an object");
    for (const auto& [path, fp] : it->items()) {
      auto text = json::as_text(fp, "uploaded");
      if (!text) return std::unexpected(text.error());
      s.uploaded.insert_or_assign(std::filesystem::path(path), *text);
    }
  }
  if (auto it = v.find("refused"); it != v.end()) {
    if (!it->is_object()) return std::unexpected("invalid type for `refused`: expected an object");
    for (const auto& [path, rec] : it->items()) {
      if (!rec.is_object()) return std::unexpected("invalid type for `refused`: expected an object of objects");
      auto fp = json::req_text(rec, "fingerprint");
      if (!fp) return std::unexpected(fp.error());
      auto who = json::req_text(rec, "who");
      if (!who) return std::unexpected(who.error());
      auto why = json::req_text(rec, "why");
      if (!why) return std::unexpected(why.error());
      s.refused.insert_or_assign(std::filesystem::path(path), Refused{*fp, *who, *why});
    }
  }
  return s;
}

}  // namespace

std::filesystem::path data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
    return std::filesystem::path(xdg) / "Stridewell";
  if (auto home = fs::home_dir()) return *home / ".local" / "share" / "Stridewell";
  return std::filesystem::path(".") / "Stridewell";
}

std::expected<std::string, IoError> to_json(const State& state) {
  auto path_text = [](const std::filesystem::path& p) -> std::expected<std::string, IoError> {
    if (!text::utf8_valid(p.native())) return std::unexpected(IoError{IoKind::Other, kInvalidPath});
    return p.native();
  };
  json::Ordered out = json::Ordered::object();
  out["pc"] = state.pc ? json::Ordered(*state.pc) : json::Ordered(nullptr);
  out["battletag"] = state.battletag ? json::Ordered(*state.battletag) : json::Ordered(nullptr);
  out["picked"] = json::Ordered::array();
  for (const auto& p : state.picked) {
    auto t = path_text(p);
    if (!t) return std::unexpected(t.error());
    out["picked"].push_back(*t);
  }
  out["uploaded"] = json::Ordered::object();
  for (const auto& [p, fp] : state.uploaded) {
    auto t = path_text(p);
    if (!t) return std::unexpected(t.error());
    out["uploaded"][*t] = fp;
  }
  out["refused"] = json::Ordered::object();
  for (const auto& [p, r] : state.refused) {
    auto t = path_text(p);
    if (!t) return std::unexpected(t.error());
    json::Ordered rec = json::Ordered::object();
    rec["fingerprint"] = r.fingerprint;
    rec["who"] = r.who;
    rec["why"] = r.why;
    out["refused"][*t] = std::move(rec);
  }
  try {
    return out.dump(2);
  } catch (const std::exception& e) {
    // Only reachable through a text field that is not UTF-8.
    return std::unexpected(IoError{IoKind::Other, e.what()});
  }
}

std::expected<State, IoError> State::load(const std::filesystem::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) {
    if (bytes.error().kind == IoKind::NotFound) return State{};
    return std::unexpected(bytes.error());
  }
  auto value = json::parse(*bytes, kReadKeys);
  if (!value) return std::unexpected(invalid(value.error()));
  auto state = from_json(*value);
  if (!state) return std::unexpected(invalid(state.error()));
  return *state;
}

std::expected<void, IoError> State::save(const std::filesystem::path& path) const {
  if (auto d = fs::create_dirs(path.parent_path()); !d) return d;
  auto text = to_json(*this);
  if (!text) return std::unexpected(text.error());
  return fs::replace_via_tmp(path, *text, {.fsync = true});
}

std::optional<std::string> TokenFile::get() const {
  auto bytes = fs::read_file(path);
  if (!bytes || !text::utf8_valid(*bytes)) return std::nullopt;
  const auto trimmed = text::trim(*bytes);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<void, std::string> TokenFile::set(const std::string& token) const {
  if (auto d = fs::create_dirs(path.parent_path()); !d) return std::unexpected(d.error().message);
  const auto tmp = fs::tmp_path(path);
  // A stale temporary file is removed, not reused: the exclusive creation
  // below then can neither follow a planted link nor inherit looser modes.
  auto fd = fs::create_new(tmp, 0600);
  if (!fd) return std::unexpected(fd.error().message);
  if (auto w = fs::write_all(fd->get(), token); !w) return std::unexpected(w.error().message);
  if (auto c = fd->close(); !c) return std::unexpected(c.error().message);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno).message);
  return {};
}

std::expected<void, std::string> TokenFile::clear() const {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::from_errno(errno).message);
  return {};
}

}  // namespace swl_sync::state
