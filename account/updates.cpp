// SPDX-License-Identifier: GPL-2.0-or-later
// Update checks. Both downloads run inside libpurple and answer on the main
// loop; the actions return at once.
#include "account/updates.h"

#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/i18n.h"
#include "channel/plugin_id.h"
#include "channel/skype_requests.h"

#include <notify.h>
#include <prefs.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

constexpr int kPlatformNumber = 2;  // Linux, for the version-check service

constexpr gint64 kSecondsBetweenAutomaticChecks = 24 * 60 * 60;

// A version has one to four numbers; nine digits keep each within an int.
constexpr std::size_t kMaxVersionNumbers = 4;
constexpr std::size_t kMaxVersionDigits = 9;

// The plugin update server the build names; tests put a stand-in in its
// place (skype_set_plugin_update_server).
gchar *plugin_update_server = nullptr;

// The address of a service from its setting: a bare host (or host:port) is
// reached over https; a setting may name its scheme itself.
std::string service_address_of(const char *setting) {
  const std::string value = setting != nullptr ? setting : "";
  if (g_str_has_prefix(value.c_str(), "https://") || g_str_has_prefix(value.c_str(), "http://"))
    return value;
  return "https://" + value;
}

std::string service_address(const char *pref) {
  return service_address_of(purple_prefs_get_string(pref));
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return g_ascii_isdigit(c); });
}

// The text without the white space around it (a body may end in a line feed).
std::string_view trimmed(std::string_view text) {
  const auto is_space = [](char c) { return g_ascii_isspace(c); };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string escaped(const char *text) {
  GCharPtr escaped_text(g_uri_escape_string(text, nullptr, FALSE));
  return escaped_text.get();
}

// One check on its way to the download's callback.
struct UpdateCheck {
  gchar *local_version;
  // Started after login rather than by the user: it speaks up only when
  // there is a newer version, and is otherwise written to the debug log.
  bool automatic;
};

struct UpdateCheckDeleter {
  void operator()(UpdateCheck *check) const {
    g_free(check->local_version);
    g_free(check);
  }
};
using UpdateCheckPtr = std::unique_ptr<UpdateCheck, UpdateCheckDeleter>;

UpdateCheck *new_check(const std::string &local_version, bool automatic) {
  auto *check = g_new0(UpdateCheck, 1);
  check->local_version = g_strdup(local_version.c_str());
  check->automatic = automatic;
  return check;
}

void show_info(const char *title, const char *primary, const char *secondary) {
  purple_notify_message(this_plugin, PURPLE_NOTIFY_MSG_INFO, title, primary, secondary, nullptr,
                        nullptr);
}

void show_no_updates(bool automatic, const char *secondary) {
  if (automatic) {
    skype_debug_info("skype", "Automatic update check: %s\n", secondary);
    return;
  }
  show_info(_("No updates found"), _("No updates found"), secondary);
}

void show_cannot_check(bool automatic, const char *why) {
  if (automatic) {
    skype_debug_info("skype", "Automatic update check failed: %s\n", why != nullptr ? why : "");
    return;
  }
  purple_notify_message(this_plugin, PURPLE_NOTIFY_MSG_WARNING, _("Warning"),
                        _("Could not check for updates"), why, nullptr, nullptr);
}

// The version a download answered with (the body read no further than its
// length); "" once the user was told why there is none. Whoever answers may
// write anything: only a version is taken.
std::string answered_version(const UpdateCheck &check, const gchar *url_text, gsize len,
                             const gchar *error_message) {
  if (url_text == nullptr) {
    show_cannot_check(check.automatic, error_message);
    return "";
  }
  std::string server = skype_version_text(std::string_view(url_text, len));
  if (server.empty()) show_cannot_check(check.automatic, _("The answer was not a version number."));
  return server;
}

// "Your version: <local>\nLatest version: <server>"
std::string versions_text(const std::string &local, const std::string &server) {
  return std::string(_("Your version")) + ": " + local + "\n" + _("Latest version") + ": " +
         server;
}

}  // namespace

std::string skype_version_text(std::string_view text) {
  text = trimmed(text);
  std::size_t numbers = 0;
  for (std::string_view rest = text;; ++numbers) {
    const std::size_t dot = rest.find('.');
    const std::string_view number = rest.substr(0, dot);
    if (numbers == kMaxVersionNumbers || !all_digits(number) || number.size() > kMaxVersionDigits)
      return "";
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return std::string(text);
}

void skype_add_service_settings() {
  purple_prefs_add_none("/plugins/prpl");
  purple_prefs_add_none("/plugins/prpl/skype");
  purple_prefs_add_string(SKYPE_PREF_VERSION_HOST, "ui.skype.com");
  purple_prefs_add_string(SKYPE_PREF_DOWNLOAD_HOST, "www.skype.com");
  // The plugin update server is the build's to name, no preference: drop
  // the one that earlier versions kept.
  purple_prefs_remove("/plugins/prpl/skype/plugin_update_host");
  // Kept in libpurple's preferences, so that it holds across restarts.
  purple_prefs_add_string(SKYPE_PREF_LAST_UPDATE_CHECK, "0");
}

std::array<int, 4> skype_parse_version(const std::string &text) {
  std::array<int, 4> numbers{0, 0, 0, 0};
  std::sscanf(text.c_str(), "%d.%d.%d.%d", &numbers[0], &numbers[1], &numbers[2], &numbers[3]);
  return numbers;
}

bool skype_version_is_newer(const std::string &local, const std::string &server) {
  const std::array<int, 4> mine = skype_parse_version(local);
  const std::array<int, 4> theirs = skype_parse_version(server);
  for (std::size_t i = 0; i < mine.size(); ++i)
    if (mine[i] != theirs[i]) return theirs[i] > mine[i];
  return false;
}

std::string skype_version_check_url(const std::string &local_version) {
  return service_address(SKYPE_PREF_VERSION_HOST) + "/ui/" +
         std::to_string(kPlatformNumber) + "/" + escaped(local_version.c_str()) +
         "/en/getnewestversion";
}

const char *skype_plugin_update_server() {
  return plugin_update_server != nullptr ? plugin_update_server : SKYPE_PLUGIN_UPDATE_SERVER;
}

bool skype_has_plugin_update_server() { return *skype_plugin_update_server() != '\0'; }

void skype_set_plugin_update_server(const char *address) {
  g_free(plugin_update_server);
  plugin_update_server = g_strdup(address);
}

std::string skype_plugin_check_url(const char *plugin_path) {
  GCharPtr base(g_path_get_basename(plugin_path));
  return service_address_of(skype_plugin_update_server()) + "/images/pidgin/?version=" +
         escaped(base.get());
}

namespace {

void start_program_check(const void *owner, bool automatic) {
  skype_query(owner, "GET SKYPEVERSION", [automatic](const SkypeReply &reply) {
    // Shown and sent in the request's address: only a version is taken.
    const std::string version = skype_version_text(reply.value_or_empty());
    if (version.empty()) {
      show_cannot_check(automatic, _("Skype did not tell its version."));
      return;
    }
    const std::string url = skype_version_check_url(version);
    purple_util_fetch_url_request(url.c_str(), TRUE, "Skype", TRUE, nullptr, FALSE,
                                  skype_program_update_callback, new_check(version, automatic));
  });
}

void start_plugin_check(bool automatic) {
  const char *path = this_plugin != nullptr ? this_plugin->path : nullptr;
  const char *version = this_plugin != nullptr && this_plugin->info != nullptr
                            ? this_plugin->info->version
                            : nullptr;
  if (path == nullptr || version == nullptr || !skype_has_plugin_update_server()) {
    show_cannot_check(automatic, nullptr);
    return;
  }
  const std::string url = skype_plugin_check_url(path);
  purple_util_fetch_url_request(url.c_str(), TRUE, nullptr, FALSE, nullptr, FALSE,
                                skype_plugin_update_callback, new_check(version, automatic));
}

// The time of the last automatic checks, 0 for none.
gint64 last_automatic_check() {
  const char *text = purple_prefs_get_string(SKYPE_PREF_LAST_UPDATE_CHECK);
  return text != nullptr ? g_ascii_strtoll(text, nullptr, 10) : 0;
}

}  // namespace

void skype_program_update_check(PurplePluginAction *action) {
  start_program_check(action != nullptr ? action->context : nullptr, false);
}

void skype_program_update_callback(PurpleUtilFetchUrlData * /*url_data*/, gpointer user_data,
                                   const gchar *url_text, gsize len,
                                   const gchar *error_message) {
  UpdateCheckPtr check(static_cast<UpdateCheck *>(user_data));
  const std::string server = answered_version(*check, url_text, len, error_message);
  if (server.empty()) return;
  if (!skype_version_is_newer(check->local_version, server)) {
    show_no_updates(check->automatic, _("You have the latest version of Skype"));
    return;
  }
  const std::string details = versions_text(check->local_version, server) + "\n\n" +
                              service_address(SKYPE_PREF_DOWNLOAD_HOST) + "/go/download";
  show_info(_("New Version Available"),
            _("There is a newer version of Skype available for download"), details.c_str());
}

void skype_plugin_update_check(PurplePluginAction * /*action*/) { start_plugin_check(false); }

void skype_plugin_update_callback(PurpleUtilFetchUrlData * /*url_data*/, gpointer user_data,
                                  const gchar *url_text, gsize len,
                                  const gchar *error_message) {
  UpdateCheckPtr check(static_cast<UpdateCheck *>(user_data));
  const std::string server = answered_version(*check, url_text, len, error_message);
  if (server.empty()) return;
  skype_debug_info("skype", "Server version: %s, local version: %s\n", server.c_str(),
                   check->local_version);
  if (!skype_version_is_newer(check->local_version, server)) {
    show_no_updates(check->automatic, _("You have the latest version of the Skype plugin"));
    return;
  }
  const char *homepage = this_plugin != nullptr && this_plugin->info != nullptr
                             ? this_plugin->info->homepage
                             : nullptr;
  const std::string details = versions_text(check->local_version, server) + "\n" +
                              _("Latest version available from:") + " " +
                              (homepage != nullptr ? homepage : "");
  show_info(_("New Version Available"),
            _("There is a newer version of the Skype plugin available for download."),
            details.c_str());
}

void skype_automatic_update_checks(PurpleConnection *gc) {
  PurpleAccount *acct = gc != nullptr ? purple_connection_get_account(gc) : nullptr;
  if (acct == nullptr || !purple_account_get_bool(acct, "check_for_updates", FALSE)) return;
  const gint64 now = g_get_real_time() / G_USEC_PER_SEC;
  const gint64 last = last_automatic_check();
  // A last check "in the future" (a clock put back) counts as long ago.
  if (last > 0 && last <= now && now - last < kSecondsBetweenAutomaticChecks) return;
  purple_prefs_set_string(SKYPE_PREF_LAST_UPDATE_CHECK, std::to_string(now).c_str());
  skype_debug_info("skype", "Automatic update checks\n");
  start_program_check(gc, true);
  if (skype_has_plugin_update_server()) start_plugin_check(true);
}
