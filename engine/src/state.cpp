#include "swl_sync/state.hpp"

#include <fcntl.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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

// Whether `text` is printable ASCII without a quote or backslash: such text
// (fingerprints, most paths) is valid UTF-8 and goes out unchanged. The
// state is written after every upload, so this runs over every path it
// records each time: sixteen bytes at a step.
bool plain(std::string_view text) {
  std::size_t i = 0;
#ifdef __SSE2__
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    // A signed comparison: bytes beyond ASCII are negative, so below the space too.
    const __m128i odd = _mm_or_si128(_mm_cmplt_epi8(bytes, space),
                                     _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    if (_mm_movemask_epi8(odd) != 0) return false;
  }
#endif
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// Appends `text` as a JSON string: the quote and the backslash escaped, the
// control characters in their short forms or as \u00 and two lower-case hex
// digits, everything else (the slash and non-ASCII letters too) as it is.
// `is_plain` is plain(text), known to the caller.
void append_string(std::string& out, std::string_view text, bool is_plain) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  if (is_plain) {
    out.append(text);
    out += '"';
    return;
  }
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
        break;
    }
  }
  out.append(text.substr(run));
  out += '"';
}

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
  // Written directly rather than through a JSON document: the pass saves
  // after every accepted upload, and an ordered document finds each member
  // by a linear search, which made one save quadratic in the uploads held.
  std::size_t size = 128;
  for (const auto& p : state.picked) size += p.native().size() + 8;
  for (const auto& [p, fp] : state.uploaded) size += p.native().size() + fp.size() + 12;
  for (const auto& [p, r] : state.refused) size += p.native().size() + r.fingerprint.size() + r.who.size() + r.why.size() + 80;
  std::string out;
  out.reserve(size);

  std::optional<IoError> failure;
  // A path that is not UTF-8 has its own message; any other text that is not
  // UTF-8 fails as a JSON writer would.
  const auto path_string = [&](const std::filesystem::path& p) {
    if (failure) return;
    const bool is_plain = plain(p.native());
    if (!is_plain && !text::utf8_valid(p.native())) {
      failure = IoError{IoKind::Other, kInvalidPath};
      return;
    }
    append_string(out, p.native(), is_plain);
  };
  const auto text_string = [&](std::string_view t) {
    if (failure) return;
    const bool is_plain = plain(t);
    if (!is_plain && !text::utf8_valid(t)) {
      failure = IoError{IoKind::Other, "the state holds text that isn't UTF-8"};
      return;
    }
    append_string(out, t, is_plain);
  };
  const auto optional_text = [&](const std::optional<std::string>& t) {
    if (t) text_string(*t);
    else out += "null";
  };

  out += "{\n  \"pc\": ";
  optional_text(state.pc);
  out += ",\n  \"battletag\": ";
  optional_text(state.battletag);
  // The members of a list or map, one per line, or `empty` when there are none.
  const auto members = [&](const auto& items, std::string_view open, std::string_view close,
                           std::string_view empty, const auto& write_one) {
    if (items.empty()) {
      out += empty;
      return;
    }
    out += open;
    std::string_view separator = "\n    ";
    for (const auto& item : items) {
      out += separator;
      write_one(item);
      separator = ",\n    ";
    }
    out += close;
  };
  out += ",\n  \"picked\": ";
  members(state.picked, "[", "\n  ]", "[]", path_string);
  out += ",\n  \"uploaded\": ";
  members(state.uploaded, "{", "\n  }", "{}", [&](const auto& entry) {
    path_string(entry.first);
    out += ": ";
    text_string(entry.second);
  });
  out += ",\n  \"refused\": ";
  members(state.refused, "{", "\n  }", "{}", [&](const auto& entry) {
    const Refused& r = entry.second;
    path_string(entry.first);
    out += ": {\n      \"fingerprint\": ";
    text_string(r.fingerprint);
    out += ",\n      \"who\": ";
    text_string(r.who);
    out += ",\n      \"why\": ";
    text_string(r.why);
    out += "\n    }";
  });
  out += "\n}";
  if (failure) return std::unexpected(std::move(*failure));
  return out;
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
