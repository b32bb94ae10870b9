/*
 * Decides whether a caller may run a named command. Names holding a dot are the shell's
 * facilities, and any other name is the page's own command, which a local page may call unchecked
 * unless the grant sets check_app_commands. Otherwise deny entries are tried first, so a matching
 * deny beats any allow, and a command that no entry matches is refused.
 */
#include "stridewell_shell/grant.hpp"

#include <algorithm>

namespace stridewell_shell {
namespace {

bool listed(const std::vector<std::string>& labels, std::string_view label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

bool matches(const GrantEntry& entry, const Caller& caller, std::string_view name) {
  if (entry.command != name) return false;
  // A local page needs the entry's local flag, and a remote page needs its exact URL in the
  // entry's list; after that, the window or the web-view label must also be listed.
  const bool context = caller.origin == PageOrigin::Local ? entry.local : listed(entry.remote_urls, caller.origin_url);
  if (!context) return false;
  return listed(entry.windows, caller.window) || listed(entry.webviews, caller.webview);
}

}  // namespace

bool is_facility(std::string_view name) { return name.find('.') != std::string_view::npos; }

std::expected<void, std::string> permit(const Grant& grant, const Caller& caller, std::string_view name) {
  const auto refused = [&] { return std::unexpected("Command " + std::string(name) + " not allowed by ACL"); };
  const bool own_command_from_own_page =
      !is_facility(name) && caller.origin == PageOrigin::Local && !grant.check_app_commands;
  if (own_command_from_own_page) return {};
  const auto hit = [&](const GrantEntry& entry) { return matches(entry, caller, name); };
  if (std::any_of(grant.denied.begin(), grant.denied.end(), hit)) return refused();
  if (std::any_of(grant.allowed.begin(), grant.allowed.end(), hit)) return {};
  return refused();
}

}  // namespace stridewell_shell
