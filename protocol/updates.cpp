// Update checks. Both downloads run inside libpurple and answer on the main
// loop; the actions return at once.
#include "protocol/updates.h"

#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/skype_helpers.h"
#include "channel/skype_requests.h"
#include "protocol/i18n.h"
#include "protocol/libskype.h"

#include <notify.h>
#include <prefs.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

// Two checks compare something local with a server's answer: the client's version, asked over the
// Skype channel, and the modification time of the plugin's own file. Each builds its address from
// a service setting, starts a libpurple download and hands the local value over as user data,
// which the callback takes back and frees. The callbacks validate the answer before comparing it,
// and end in one dialog: cannot check, no updates, or new version. The settings must be registered
// before an address is built from them.
constexpr int kPlatformNumber = 2;  // Linux, for the version-check service

// These two stand untranslated, as the plugin check has always shown them.
constexpr const char *kWarningTitle = "Warning";
constexpr const char *kCannotCheck = "Could not check for updates";

// A version has one to four numbers; nine digits keep each within an int.
constexpr std::size_t kMaxVersionNumbers = 4;
constexpr std::size_t kMaxVersionDigits = 9;
// The plugin server's time stamp: seconds since the epoch that fit the
// 32-bit number the server has always sent.
constexpr std::size_t kMaxTimeDigits = 10;
constexpr gint64 kMaxServerTime = G_MAXINT32;

// The address of a service from its setting: a bare host (or host:port) is
// reached over https; a setting may name its scheme itself.
std::string service_address(const char *pref) {
  // A null setting becomes an empty string, because std::string must not be built from a null
  // pointer.
  const char *setting = purple_prefs_get_string(pref);
  const std::string value = setting != nullptr ? setting : "";
  if (g_str_has_prefix(value.c_str(), "https://") || g_str_has_prefix(value.c_str(), "http://"))
    return value;
  return "https://" + value;
}

bool all_digits(std::string_view text) {
  // The empty test is needed because all_of is true for an empty range; without it "8..1" would
  // pass as a version.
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
  // With no extra characters allowed, everything outside the unreserved set is percent-escaped, so
  // "a/b" becomes "a%2Fb" and cannot add a path segment. The result is copied into the returned
  // string before GCharPtr frees it.
  GCharPtr escaped_text(g_uri_escape_string(text, nullptr, FALSE));
  return escaped_text.get();
}

void show_info(const char *title, const char *primary, const char *secondary) {
  purple_notify_message(this_plugin, PURPLE_NOTIFY_MSG_INFO, title, primary, secondary, nullptr,
                        nullptr);
}

// `why` may be null, as when the plugin file cannot be examined; the dialog then has its title and
// main text alone.
void show_cannot_check(const char *why) {
  purple_notify_message(this_plugin, PURPLE_NOTIFY_MSG_WARNING, kWarningTitle, kCannotCheck, why,
                        nullptr, nullptr);
}

// The downloaded body, no further than its length.
std::string_view body_text(const gchar *url_text, gsize len) {
  return std::string_view(url_text, len);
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
    // For the last group `dot` is npos, which as a count takes all that is left.
    const std::string_view number = rest.substr(0, dot);
    // A fifth group arrives here with `numbers` already at 4 and is refused. A trailing dot leaves
    // an empty group, which all_digits refuses.
    if (numbers == kMaxVersionNumbers || !all_digits(number) || number.size() > kMaxVersionDigits)
      return "";
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return std::string(text);
}

// On false, `*server_time` is left as the caller set it.
bool skype_plugin_time_text(std::string_view text, time_t *server_time) {
  text = trimmed(text);
  // The length limit comes before the conversion and keeps the value far inside 64 bits. It is not
  // enough alone: ten digits reach 9999999999, so the value is also tested against 2147483647
  // below.
  if (!all_digits(text) || text.size() > kMaxTimeDigits) return false;
  // The copy supplies the terminating null that g_ascii_strtoll needs; a string_view does not
  // promise one.
  const gint64 value = g_ascii_strtoll(std::string(text).c_str(), nullptr, 10);
  if (value > kMaxServerTime) return false;
  *server_time = static_cast<time_t>(value);
  return true;
}

// The two groups come before the settings because libpurple refuses an entry whose parent does not
// exist. The hosts given here are defaults: adding an entry that already exists keeps its value.
void skype_add_service_settings() {
  purple_prefs_add_none("/plugins/prpl");
  purple_prefs_add_none("/plugins/prpl/skype");
  purple_prefs_add_string(SKYPE_PREF_VERSION_HOST, "ui.skype.com");
  purple_prefs_add_string(SKYPE_PREF_DOWNLOAD_HOST, "www.skype.com");
  purple_prefs_add_string(SKYPE_PREF_PLUGIN_UPDATE_HOST, "example.org");
}

// Numbers that the text lacks stay 0, because sscanf stops at the end of the input: "8.54" gives
// 8, 54, 0, 0. Each number must fit an int, which skype_version_text ensures for the texts the
// check passes in.
std::array<int, 4> skype_parse_version(const std::string &text) {
  std::array<int, 4> numbers{0, 0, 0, 0};
  std::sscanf(text.c_str(), "%d.%d.%d.%d", &numbers[0], &numbers[1], &numbers[2], &numbers[3]);
  return numbers;
}

bool skype_version_is_newer(const std::string &local, const std::string &server) {
  const std::array<int, 4> mine = skype_parse_version(local);
  const std::array<int, 4> theirs = skype_parse_version(server);
  // The first differing number decides, compared as a number and not as text: local 8.9 against
  // server 8.10 is newer, since 10 > 9. "8.54" and "8.54.0" count as equal.
  for (std::size_t i = 0; i < mine.size(); ++i)
    if (mine[i] != theirs[i]) return theirs[i] > mine[i];
  return false;
}

std::string skype_version_check_url(const std::string &local_version) {
  return service_address(SKYPE_PREF_VERSION_HOST) + "/ui/" +
         std::to_string(kPlatformNumber) + "/" + escaped(local_version.c_str()) +
         "/en/getnewestversion";
}

std::string skype_plugin_check_url(const char *plugin_path) {
  // Only the file name goes into the request; the directory, which may contain a user's name,
  // stays out.
  GCharPtr base(g_path_get_basename(plugin_path));
  return service_address(SKYPE_PREF_PLUGIN_UPDATE_HOST) + "/images/pidgin/?version=" +
         escaped(base.get());
}

void skype_program_update_check(PurplePluginAction * /*action*/) {
  // The check belongs to no connection: its answer touches none.
  skype_query(nullptr, "GET SKYPEVERSION", [](const SkypeReply &reply) {
    // Shown and sent in the request's address: only a version is taken.
    const std::string version = skype_version_text(reply.value_or_empty());
    // An empty or malformed reply ends the check here, before any download starts.
    if (version.empty()) {
      show_cannot_check(_("Skype did not tell its version."));
      return;
    }
    const std::string url = skype_version_check_url(version);
    // The version is duplicated because the local string dies when this handler returns, before
    // the download answers; the callback frees the copy. Response headers are left out, so the
    // callback receives the bare body.
    purple_util_fetch_url_request(url.c_str(), TRUE, "Skype", TRUE, nullptr, FALSE,
                                  skype_program_update_callback, skype_strdup_view(version));
  });
}

void skype_program_update_callback(PurpleUtilFetchUrlData * /*url_data*/, gpointer user_data,
                                   const gchar *url_text, gsize len,
                                   const gchar *error_message) {
  // Ownership is taken first, so each return below frees the version.
  GCharPtr local(static_cast<gchar *>(user_data));
  // A null text marks a failed download; the error message then says why.
  if (url_text == nullptr) {
    show_cannot_check(error_message);
    return;
  }
  // Whoever answers may write anything; the dialog shows only a version.
  const std::string server = skype_version_text(body_text(url_text, len));
  if (server.empty()) {
    show_cannot_check(_("The answer was not a version number."));
    return;
  }
  // An equal or an older server version both count as no update.
  if (!skype_version_is_newer(local.get(), server)) {
    show_info(_("No updates found"), _("No updates found"),
              _("You have the latest version of Skype"));
    return;
  }
  const std::string details = versions_text(local.get(), server) + "\n\n" +
                              service_address(SKYPE_PREF_DOWNLOAD_HOST) + "/go/download";
  show_info(_("New Version Available"),
            _("There is a newer version of Skype available for download"), details.c_str());
}

void skype_plugin_update_check(PurplePluginAction * /*action*/) {
  // The buffer lives on the heap because the callback reads it after this function has returned.
  // On the early return below the unique_ptr frees it.
  std::unique_ptr<struct stat, GFreeDeleter> file_info(g_new0(struct stat, 1));
  const char *path = this_plugin != nullptr ? this_plugin->path : nullptr;
  if (path == nullptr || stat(path, file_info.get()) != 0) {
    show_cannot_check(nullptr);
    return;
  }
  const std::string url = skype_plugin_check_url(path);
  // release() gives up ownership without freeing; the callback wraps the same pointer again.
  purple_util_fetch_url_request(url.c_str(), TRUE, nullptr, FALSE, nullptr, FALSE,
                                skype_plugin_update_callback, file_info.release());
}

void skype_plugin_update_callback(PurpleUtilFetchUrlData * /*url_data*/, gpointer user_data,
                                  const gchar *url_text, gsize len,
                                  const gchar *error_message) {
  std::unique_ptr<struct stat, GFreeDeleter> file_info(static_cast<struct stat *>(user_data));
  if (url_text == nullptr) {
    show_cannot_check(error_message);
    return;
  }
  const time_t local_time = file_info->st_mtime;
  time_t server_time = 0;
  if (!skype_plugin_time_text(body_text(url_text, len), &server_time)) {
    show_cannot_check(_("The answer was not a version number."));
    return;
  }
  skype_debug_info("skype", "Server filemtime: %d, Local filemtime: %d\n",
                   static_cast<int>(server_time), static_cast<int>(local_time));
  // Equal times count as up to date. With a local time of 1000, a server time of 1000 ends here
  // and 1001 goes on to the new-version dialog.
  if (!(local_time < server_time)) {
    show_info(_("No updates found"), _("No updates found"),
              _("You have the latest version of the Skype plugin"));
    return;
  }
  GCharPtr local_text(timestamp_to_datetime(local_time));
  GCharPtr server_text(timestamp_to_datetime(server_time));
  // The homepage may be absent at any of these levels; the text then ends after "from: ", since a
  // null pointer must not be appended to a string.
  const char *homepage = this_plugin != nullptr && this_plugin->info != nullptr
                             ? this_plugin->info->homepage
                             : nullptr;
  const std::string details = versions_text(local_text.get(), server_text.get()) +
                              "\nLatest version available from: " + (homepage ? homepage : "");
  show_info(_("New Version Available"),
            _("There is a newer version of the Skype plugin available for download."),
            details.c_str());
}
