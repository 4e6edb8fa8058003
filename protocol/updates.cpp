// Update checks. Both downloads run inside libpurple and answer on the main
// loop; the actions return at once.
#include "protocol/updates.h"

#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/skype_helpers.h"
#include "channel/skype_messaging.h"
#include "protocol/i18n.h"
#include "protocol/libskype.h"

#include <notify.h>
#include <prefs.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr int kPlatformNumber = 2;  // Linux, for the version-check service

// These two stand untranslated, as the plugin check has always shown them.
constexpr const char *kWarningTitle = "Warning";
constexpr const char *kCannotCheck = "Could not check for updates";

std::string host_setting(const char *pref) {
  const char *host = purple_prefs_get_string(pref);
  return host != nullptr ? host : "";
}

std::string escaped(const char *text) {
  GCharPtr escaped_text(g_uri_escape_string(text, nullptr, FALSE));
  return escaped_text.get();
}

void show_info(const char *title, const char *primary, const char *secondary) {
  purple_notify_message(this_plugin, PURPLE_NOTIFY_MSG_INFO, title, primary, secondary, nullptr,
                        nullptr);
}

void show_cannot_check(const char *why) {
  purple_notify_message(this_plugin, PURPLE_NOTIFY_MSG_WARNING, kWarningTitle, kCannotCheck, why,
                        nullptr, nullptr);
}

// The downloaded body as text: no further than its length, valid UTF-8.
std::string body_text(const gchar *url_text, gsize len) {
  GCharPtr valid(g_utf8_make_valid(url_text, static_cast<gssize>(len)));
  return valid.get();
}

// "Your version: <local>\nLatest version: <server>"
std::string versions_text(const std::string &local, const std::string &server) {
  return std::string(_("Your version")) + ": " + local + "\n" + _("Latest version") + ": " +
         server;
}

}  // namespace

void skype_add_service_settings() {
  purple_prefs_add_none("/plugins/prpl");
  purple_prefs_add_none("/plugins/prpl/skype");
  purple_prefs_add_string(SKYPE_PREF_VERSION_HOST, "ui.skype.com");
  purple_prefs_add_string(SKYPE_PREF_DOWNLOAD_HOST, "www.skype.com");
  purple_prefs_add_string(SKYPE_PREF_PLUGIN_UPDATE_HOST, "example.org");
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
  return "http://" + host_setting(SKYPE_PREF_VERSION_HOST) + "/ui/" +
         std::to_string(kPlatformNumber) + "/" + escaped(local_version.c_str()) +
         "/en/getnewestversion";
}

std::string skype_plugin_check_url(const char *plugin_path) {
  GCharPtr base(g_path_get_basename(plugin_path));
  return "http://" + host_setting(SKYPE_PREF_PLUGIN_UPDATE_HOST) + "/images/pidgin/?version=" +
         escaped(base.get());
}

void skype_program_update_check(PurplePluginAction * /*action*/) {
  GCharPtr reply(skype_send_message("GET SKYPEVERSION"));
  const std::string_view version = skype_reply_value(text_or_empty(reply), "SKYPEVERSION ");
  if (version.empty()) {
    show_cannot_check(_("Skype did not tell its version."));
    return;
  }
  const std::string url = skype_version_check_url(std::string(version));
  purple_util_fetch_url_request(url.c_str(), TRUE, "Skype", TRUE, nullptr, FALSE,
                                skype_program_update_callback, skype_strdup_view(version));
}

void skype_program_update_callback(PurpleUtilFetchUrlData * /*url_data*/, gpointer user_data,
                                   const gchar *url_text, gsize len,
                                   const gchar *error_message) {
  GCharPtr local(static_cast<gchar *>(user_data));
  if (url_text == nullptr) {
    show_cannot_check(error_message);
    return;
  }
  const std::string server = body_text(url_text, len);
  if (!skype_version_is_newer(local.get(), server)) {
    show_info(_("No updates found"), _("No updates found"),
              _("You have the latest version of Skype"));
    return;
  }
  const std::string details = versions_text(local.get(), server) + "\n\nhttp://" +
                              host_setting(SKYPE_PREF_DOWNLOAD_HOST) + "/go/download";
  show_info(_("New Version Available"),
            _("There is a newer version of Skype available for download"), details.c_str());
}

void skype_plugin_update_check(PurplePluginAction * /*action*/) {
  std::unique_ptr<struct stat, GFreeDeleter> file_info(g_new0(struct stat, 1));
  const char *path = this_plugin != nullptr ? this_plugin->path : nullptr;
  if (path == nullptr || stat(path, file_info.get()) != 0) {
    show_cannot_check(nullptr);
    return;
  }
  const std::string url = skype_plugin_check_url(path);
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
  const time_t server_time = std::atoi(body_text(url_text, len).c_str());
  skype_debug_info("skype", "Server filemtime: %d, Local filemtime: %d\n",
                   static_cast<int>(server_time), static_cast<int>(local_time));
  if (!(local_time < server_time)) {
    show_info(_("No updates found"), _("No updates found"),
              _("You have the latest version of the Skype plugin"));
    return;
  }
  GCharPtr local_text(timestamp_to_datetime(local_time));
  GCharPtr server_text(timestamp_to_datetime(server_time));
  const char *homepage = this_plugin != nullptr && this_plugin->info != nullptr
                             ? this_plugin->info->homepage
                             : nullptr;
  const std::string details = versions_text(local_text.get(), server_text.get()) +
                              "\nLatest version available from: " + (homepage ? homepage : "");
  show_info(_("New Version Available"),
            _("There is a newer version of the Skype plugin available for download."),
            details.c_str());
}
