#include "swl_sync/state.hpp"

#include <fcntl.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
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

namespace {

// Appends the JSON texts of the state file to one string. A path that is not
// UTF-8 has its own message; any other text that is not UTF-8 fails as a
// JSON writer would. The first failure is kept and later writes do nothing.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void raw(std::string_view text) { out_ += text; }

  void path(const std::filesystem::path& p) {
    if (failure) return;
    const bool is_plain = plain(p.native());
    if (!is_plain && !text::utf8_valid(p.native())) {
      failure = IoError{IoKind::Other, kInvalidPath};
      return;
    }
    append_string(out_, p.native(), is_plain);
  }

  void text(std::string_view t) {
    if (failure) return;
    const bool is_plain = plain(t);
    if (!is_plain && !text::utf8_valid(t)) {
      failure = IoError{IoKind::Other, "the state holds text that isn't UTF-8"};
      return;
    }
    append_string(out_, t, is_plain);
  }

  void optional_text(const std::optional<std::string>& t) {
    if (t) text(*t);
    else raw("null");
  }

  std::optional<IoError> failure;

 private:
  std::string& out_;
};

// Everything before the "{" of "uploaded": the names and the picked folders.
void write_head(Writer& w, const State& state) {
  w.raw("{\n  \"pc\": ");
  w.optional_text(state.pc);
  w.raw(",\n  \"battletag\": ");
  w.optional_text(state.battletag);
  w.raw(",\n  \"picked\": ");
  if (state.picked.empty()) {
    w.raw("[]");
  } else {
    std::string_view separator = "[\n    ";
    for (const auto& p : state.picked) {
      w.raw(separator);
      w.path(p);
      separator = ",\n    ";
    }
    w.raw("\n  ]");
  }
  w.raw(",\n  \"uploaded\": ");
}

constexpr std::string_view kBetweenMaps = ",\n  \"refused\": ";
constexpr std::string_view kEnd = "\n}";
// A map's members, one per line: "{", then each member after kFirst or
// kNext, then kClose; "{}" when there are none.
constexpr std::string_view kEmptyMap = "{}";
constexpr std::string_view kFirst = "{\n    ";
constexpr std::string_view kNext = ",\n    ";
constexpr std::string_view kClose = "\n  }";

void write_uploaded(Writer& w, const std::filesystem::path& path, const std::string& fingerprint) {
  w.path(path);
  w.raw(": ");
  w.text(fingerprint);
}

void write_refused(Writer& w, const std::filesystem::path& path, const Refused& r) {
  w.path(path);
  w.raw(": {\n      \"fingerprint\": ");
  w.text(r.fingerprint);
  w.raw(",\n      \"who\": ");
  w.text(r.who);
  w.raw(",\n      \"why\": ");
  w.text(r.why);
  w.raw("\n    }");
}

// Writes one map's members and, when `section` is given, where each lies.
template <class Map, class WriteOne>
void write_map(Writer& w, std::string& out, const Map& map, Saver::Section* section, const WriteOne& write_one) {
  if (section) {
    section->open = out.size();
    section->members.clear();
    section->members.reserve(map.size());
  }
  if (map.empty()) {
    out += kEmptyMap;
    return;
  }
  std::string_view separator = kFirst;
  for (const auto& [path, value] : map) {
    out += separator;
    const std::size_t at = out.size();
    write_one(w, path, value);
    if (section) section->members.push_back(Saver::Member{path, at, out.size() - at});
    separator = kNext;
  }
  out += kClose;
}

// The whole text into `out`; with `head_size`, `uploaded` and `refused`
// given, also where its parts lie.
std::expected<void, IoError> write_state(const State& state, std::string& out, std::size_t* head_size,
                                         Saver::Section* uploaded, Saver::Section* refused) {
  // Written directly rather than through a JSON document: the pass saves
  // after every accepted upload, and an ordered document finds each member
  // by a linear search, which made one save quadratic in the uploads held.
  std::size_t size = 128;
  for (const auto& p : state.picked) size += p.native().size() + 8;
  for (const auto& [p, fp] : state.uploaded) size += p.native().size() + fp.size() + 12;
  for (const auto& [p, r] : state.refused) size += p.native().size() + r.fingerprint.size() + r.who.size() + r.why.size() + 80;
  out.clear();
  out.reserve(size);

  Writer w(out);
  write_head(w, state);
  if (head_size) *head_size = out.size();
  write_map(w, out, state.uploaded, uploaded, write_uploaded);
  out += kBetweenMaps;
  write_map(w, out, state.refused, refused, write_refused);
  out += kEnd;
  if (w.failure) return std::unexpected(std::move(*w.failure));
  return {};
}

// Replaces the file with `text`: through state.tmp, flushed to the disk
// before the rename, so a crash leaves the old file or the new one whole.
std::expected<void, IoError> replace_file(const std::filesystem::path& path, std::string_view text) {
  return fs::replace_via_tmp(path, text, {.fsync = true});
}

// Moves each member from `first` on by `delta` bytes.
void shift(Saver::Section& section, std::size_t first, std::ptrdiff_t delta) {
  if (delta == 0) return;
  for (std::size_t i = first; i < section.members.size(); ++i) {
    section.members[i].at = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(section.members[i].at) + delta);
  }
}

}  // namespace

std::expected<std::string, IoError> to_json(const State& state) {
  std::string out;
  if (auto written = write_state(state, out, nullptr, nullptr, nullptr); !written) {
    return std::unexpected(written.error());
  }
  return out;
}

std::expected<void, IoError> Saver::rebuild(const State& state) {
  auto written = write_state(state, text_, &head_size_, &uploaded_, &refused_);
  // A text left half-written is never spliced into.
  if (!written) text_.clear();
  return written;
}

namespace {

// The member text of `changed` in one map of `state`, or nothing when the
// map does not hold it; the map's own key goes into the text.
template <class Map, class WriteOne>
std::expected<std::optional<std::pair<const std::filesystem::path*, std::string>>, IoError> member_of(
    const Map& map, const std::filesystem::path& changed, const WriteOne& write_one) {
  const auto it = map.find(changed);
  if (it == map.end()) return std::nullopt;
  std::string text;
  Writer w(text);
  write_one(w, it->first, it->second);
  if (w.failure) return std::unexpected(std::move(*w.failure));
  return std::pair{&it->first, std::move(text)};
}

// Splices the member of `changed` into one map of `text`, as `now` gives it
// (nothing: removed); answers by how much the text after that map moved.
std::ptrdiff_t splice_member(std::string& text, Saver::Section& section, const std::filesystem::path& changed,
                             const std::optional<std::pair<const std::filesystem::path*, std::string>>& now) {
  auto& members = section.members;
  const auto it = std::lower_bound(members.begin(), members.end(), changed,
                                   [](const Saver::Member& m, const std::filesystem::path& p) {
                                     return paths::compare(m.path, p) < 0;
                                   });
  const auto i = static_cast<std::size_t>(it - members.begin());
  const bool had = it != members.end() && paths::path_eq(it->path, changed);
  if (!had && !now) return 0;
  if (had && now && text.compare(it->at, it->size, now->second) == 0) return 0;

  std::size_t at = 0;      // where the text changes
  std::size_t erased = 0;  // how much of the old text goes
  std::string put;         // what comes in its place
  std::size_t moved_from = i;  // the first member after the change
  if (had && now) {
    at = it->at;
    erased = it->size;
    put = now->second;
    *it = Saver::Member{*now->first, at, put.size()};
    moved_from = i + 1;
  } else if (now) {
    std::size_t member_at = 0;
    if (members.empty()) {
      at = section.open;
      erased = kEmptyMap.size();
      put.append(kFirst).append(now->second).append(kClose);
      member_at = at + kFirst.size();
    } else if (i == 0) {
      at = members.front().at;
      put.append(now->second).append(kNext);
      member_at = at;
    } else {
      const Saver::Member& before = members[i - 1];
      at = before.at + before.size;
      put.append(kNext).append(now->second);
      member_at = at + kNext.size();
    }
    members.insert(it, Saver::Member{*now->first, member_at, now->second.size()});
    moved_from = i + 1;
  } else {
    if (members.size() == 1) {
      at = section.open;
      erased = it->at + it->size + kClose.size() - at;
      put = kEmptyMap;
    } else if (i == 0) {
      at = it->at;
      erased = members[1].at - at;
    } else {
      const Saver::Member& before = members[i - 1];
      at = before.at + before.size;
      erased = it->at + it->size - at;
    }
    members.erase(it);
  }
  text.replace(at, erased, put);
  const auto delta = static_cast<std::ptrdiff_t>(put.size()) - static_cast<std::ptrdiff_t>(erased);
  shift(section, moved_from, delta);
  return delta;
}

}  // namespace

std::expected<void, IoError> Saver::splice(const State& state, const std::filesystem::path& changed) {
  // Every new text is made before the old one is touched: a text that cannot
  // be written leaves it as it was.
  std::string head;
  Writer w(head);
  write_head(w, state);
  if (w.failure) return std::unexpected(std::move(*w.failure));
  auto uploaded = member_of(state.uploaded, changed, write_uploaded);
  if (!uploaded) return std::unexpected(uploaded.error());
  auto refused = member_of(state.refused, changed, write_refused);
  if (!refused) return std::unexpected(refused.error());

  if (std::string_view(text_).substr(0, head_size_) != head) {
    const auto delta = static_cast<std::ptrdiff_t>(head.size()) - static_cast<std::ptrdiff_t>(head_size_);
    text_.replace(0, head_size_, head);
    head_size_ = head.size();
    uploaded_.open = head_size_;
    shift(uploaded_, 0, delta);
    refused_.open = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(refused_.open) + delta);
    shift(refused_, 0, delta);
  }
  const auto moved = splice_member(text_, uploaded_, changed, *uploaded);
  refused_.open = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(refused_.open) + moved);
  shift(refused_, 0, moved);
  splice_member(text_, refused_, changed, *refused);

  // Other entries came or went: the caller changed more than `changed`.
  if (uploaded_.members.size() != state.uploaded.size() || refused_.members.size() != state.refused.size()) {
    return rebuild(state);
  }
  return {};
}

std::expected<void, IoError> Saver::save(const State& state, const std::filesystem::path& path) {
  if (auto d = fs::create_dirs(path.parent_path()); !d) return d;
  if (auto made = rebuild(state); !made) return made;
  return replace_file(path, text_);
}

std::expected<void, IoError> Saver::update(const State& state, const std::filesystem::path& changed) {
  return text_.empty() ? rebuild(state) : splice(state, changed);
}

std::expected<void, IoError> Saver::save(const State& state, const std::filesystem::path& path,
                                         const std::filesystem::path& changed) {
  if (auto d = fs::create_dirs(path.parent_path()); !d) return d;
  if (auto made = update(state, changed); !made) return made;
  return replace_file(path, text_);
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
  return std::move(*state);
}

std::expected<void, IoError> State::save(const std::filesystem::path& path) const {
  if (auto d = fs::create_dirs(path.parent_path()); !d) return d;
  auto text = to_json(*this);
  if (!text) return std::unexpected(text.error());
  return replace_file(path, *text);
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
