#pragma once
// The path facility's operations on path texts, as the page's path helpers
// know them: joining and normalising are lexical, like Node's `path`.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stridewell_shell::path_queries {

// "a//b/../c/" -> "a/c"; "" -> "."; keeps a leading "/" and leading "..".
std::string normalize(std::string_view path);
// The parts joined by "/" and normalised; an empty list gives ".".
std::string join(const std::vector<std::string>& parts);
// Joined from the right until an absolute part, on top of `cwd`, normalised.
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd);
// "/a/b.txt" -> "/a"; "b" -> "."; "/" -> "/".
std::string dirname(std::string_view path);
// "b.tar.gz" -> "gz"; ".bashrc" and "b" have none.
std::expected<std::string, std::string> extname(std::string_view path);
// "/a/b.txt" -> "b.txt", or "b" with ext ".txt".
std::string basename(std::string_view path, std::optional<std::string_view> ext);
bool is_absolute(std::string_view path);

}  // namespace stridewell_shell::path_queries
