#include "swl_sync/inbox.hpp"

#include <fcntl.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>

#include "swl_sync/fs.hpp"
#include "swl_sync/installs.hpp"
#include "swl_sync/text.hpp"

namespace swl_sync::inbox {

std::filesystem::path sync_folder(const std::filesystem::path& flavour_folder) {
  // Our own folder: always this exact spelling, never looked up.
  return installs::addons_folder(flavour_folder) / "Stridewell_Sync";
}

std::string toc_text(std::string_view installed_toc) {
  static constexpr std::string_view kKeyword = "## Interface:";
  std::string_view interface = "0";
  for (const std::string_view line : text::lines(installed_toc)) {
    if (line.starts_with(kKeyword)) {
      interface = text::trim(line.substr(kKeyword.size()));
      break;
    }
  }
  std::string out = "## Interface: ";
  out.append(interface);
  out +=
      "\n## Title: Stridewell Sync\n"
      "## Notes: Journeys from your other PCs, written by the Stridewell app\n"
      "data.lua\n";
  return out;
}

namespace {

// How many bytes each byte's escape adds: backslash, LF, CR and the double
// quote become two bytes, NUL four.
constexpr std::array<std::uint8_t, 256> kGrowth = [] {
  std::array<std::uint8_t, 256> growth{};
  growth['\\'] = 1;
  growth['\n'] = 1;
  growth['\r'] = 1;
  growth['"'] = 1;
  growth[0] = 3;
  return growth;
}();

// Writes the escape of one of the five bytes that need one; answers where
// the output goes on.
char* escape(char c, char* p) {
  *p++ = '\\';
  switch (c) {
    case '\n': *p++ = 'n'; break;
    case '\r': *p++ = 'r'; break;
    // Always three digits, so a digit after the NUL cannot join the escape.
    case '\0': *p++ = '0'; *p++ = '0'; *p++ = '0'; break;
    default: *p++ = c; break;  // backslash and double quote
  }
  return p;
}

constexpr std::size_t kPiece = std::size_t{1} << 16;

// Produces a text in pieces of up to kPiece bytes and hands each to `take`,
// which answers whether the rest is still wanted. data.lua runs to tens of
// megabytes and is usually unchanged, so it is compared with the file on
// disk piece by piece as it is made instead of being built whole.
template <class Take>
class Pieces {
 public:
  explicit Pieces(Take& take) : take_(take), buffer_(std::make_unique_for_overwrite<char[]>(kPiece)) {}

  void raw(std::string_view text) {
    while (!text.empty() && going_) {
      const std::size_t n = std::min(text.size(), kPiece - used_);
      std::memcpy(buffer_.get() + used_, text.data(), n);
      used_ += n;
      text.remove_prefix(n);
      if (used_ == kPiece) flush();
    }
  }

  void number(std::int64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

  // `text` between double quotes, the five bytes escaped.
  void quoted(std::string_view text) {
    raw("\"");
    while (!text.empty() && going_) {
      // An escaped byte takes at most four bytes.
      const std::size_t n = std::min(text.size(), (kPiece - used_) / 4);
      if (n == 0) {
        flush();
        continue;
      }
      char* p = buffer_.get() + used_;
      std::size_t i = 0;
#ifdef __SSE2__
      // Sixteen bytes at a step: the block is stored whole and the output
      // moves on up to the first byte that needs escaping (the room taken
      // for four bytes per byte leaves space for the whole block).
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const __m128i line_feed = _mm_set1_epi8('\n');
      const __m128i carriage_return = _mm_set1_epi8('\r');
      const __m128i nul = _mm_setzero_si128();
      while (i + 16 <= n) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const __m128i odd =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                         _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, line_feed),
                                                   _mm_cmpeq_epi8(bytes, carriage_return)),
                                      _mm_cmpeq_epi8(bytes, nul)));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(odd));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), bytes);
        if (mask == 0) {
          p += 16;
          i += 16;
          continue;
        }
        const auto plain = static_cast<std::size_t>(__builtin_ctz(mask));
        p = escape(text[i + plain], p + plain);
        i += plain + 1;
      }
#endif
      for (; i < n; ++i) {
        const char c = text[i];
        if (kGrowth[static_cast<unsigned char>(c)] == 0) {
          *p++ = c;
        } else {
          p = escape(c, p);
        }
      }
      used_ = static_cast<std::size_t>(p - buffer_.get());
      text.remove_prefix(n);
    }
    raw("\"");
  }

  // Hands over the last piece; answers whether `take` wanted every piece.
  bool finish() {
    flush();
    return going_;
  }

 private:
  void flush() {
    if (used_ > 0 && going_) going_ = take_(std::string_view(buffer_.get(), used_));
    used_ = 0;
  }

  Take& take_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  bool going_ = true;
};

template <class Take>
bool make_data_lua(std::string_view pc, const std::vector<Delivery>& deliveries, Take& take) {
  Pieces<Take> out(take);
  out.raw("StridewellSync = {\n    pc = ");
  out.quoted(pc);
  out.raw(",\n    chars = {\n");
  for (const Delivery& d : deliveries) {
    out.raw("        [");
    out.quoted(d.key);
    out.raw("] = { version = ");
    out.number(d.version);
    out.raw(", ");
    if (d.restore) {
      out.raw("restore = ");
      out.number(*d.restore);
      out.raw(", ");
    }
    out.raw("journey = ");
    out.quoted(d.journey);
    out.raw(" },\n");
  }
  out.raw("    },\n}\n");
  return out.finish();
}

std::size_t quoted_size(std::string_view text) {
  std::size_t size = text.size() + 2;
  for (const char c : text) size += kGrowth[static_cast<unsigned char>(c)];
  return size;
}

// Whether the file holds exactly the bytes `make` produces; false when it
// cannot be read. Stops at the first piece that differs.
template <class Make>
bool holds_exactly(const std::filesystem::path& path, Make make) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  const auto disk = std::make_unique_for_overwrite<char[]>(kPiece);
  bool readable = true;
  auto take = [&](std::string_view piece) {
    const auto got = fs::read_up_to(fd.get(), disk.get(), piece.size());
    if (!got) readable = false;
    return got && *got == piece.size() && std::memcmp(disk.get(), piece.data(), piece.size()) == 0;
  };
  if (!make(take) || !readable) return false;
  // The file must end where the text does.
  char more = 0;
  const auto tail = fs::read_up_to(fd.get(), &more, 1);
  return tail && *tail == 0;
}

std::expected<bool, IoError> replace_data_lua(const std::filesystem::path& path, std::string_view pc,
                                              const std::vector<Delivery>& deliveries) {
  const auto make = [&](auto& take) { return make_data_lua(pc, deliveries, take); };
  if (holds_exactly(path, make)) return false;
  // Written as it is made, never held whole: with thousands of characters
  // the text runs to tens of megabytes per flavour folder.
  const auto write = [&](const std::function<bool(std::string_view)>& piece) { make(piece); };
  if (auto replaced = fs::replace_via_tmp_in_pieces(path, write); !replaced) {
    return std::unexpected(replaced.error());
  }
  return true;
}

}  // namespace

std::string lua_quote(std::string_view text) {
  std::string out;
  out.reserve(quoted_size(text));
  auto take = [&](std::string_view piece) {
    out.append(piece);
    return true;
  };
  Pieces<decltype(take)> pieces(take);
  pieces.quoted(text);
  pieces.finish();
  return out;
}

std::string data_lua(std::string_view pc, const std::vector<Delivery>& deliveries) {
  // The exact size, so the text is built in one allocation and never moved.
  std::size_t size = 64 + quoted_size(pc);
  for (const Delivery& d : deliveries) size += 96 + quoted_size(d.key) + quoted_size(d.journey);
  std::string out;
  out.reserve(size);
  auto take = [&](std::string_view piece) {
    out.append(piece);
    return true;
  };
  make_data_lua(pc, deliveries, take);
  return out;
}

std::expected<bool, IoError> replace_if_different(const std::filesystem::path& path, std::string_view bytes) {
  const auto same = [&](auto& take) {
    for (std::string_view rest = bytes; !rest.empty(); rest.remove_prefix(std::min(rest.size(), kPiece))) {
      if (!take(rest.substr(0, kPiece))) return false;
    }
    return true;
  };
  if (holds_exactly(path, same)) return false;
  if (auto replaced = fs::replace_via_tmp(path, bytes); !replaced) return std::unexpected(replaced.error());
  return true;
}

std::expected<bool, IoError> write(const std::filesystem::path& flavour_folder, std::string_view pc,
                                   const std::vector<Delivery>& deliveries) {
  const auto folder = sync_folder(flavour_folder);
  if (auto made = fs::create_dirs(folder); !made) return std::unexpected(made.error());
  auto installed = fs::read_file(installs::addon_toc(flavour_folder));
  if (!installed) return std::unexpected(installed.error());
  if (!text::utf8_valid(*installed)) {
    return std::unexpected(IoError{IoKind::Other, "the file isn't UTF-8 text"});
  }
  // The .toc goes first; when it fails, data.lua stays as it was.
  auto toc = replace_if_different(folder / "Stridewell_Sync.toc", toc_text(*installed));
  if (!toc) return std::unexpected(toc.error());
  auto data = replace_data_lua(folder / "data.lua", pc, deliveries);
  if (!data) return std::unexpected(data.error());
  return *toc || *data;
}

}  // namespace swl_sync::inbox
