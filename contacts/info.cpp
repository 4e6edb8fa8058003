// SPDX-License-Identifier: GPL-2.0-or-later
// The buddy information window and the user search. Every value from Skype
// is shown as plain text, never as markup.
#include "contacts/info.h"

#include "channel/contacts_parsing.h"
#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/i18n.h"
#include "channel/refusals.h"
#include "channel/skype_helpers.h"
#include "channel/skype_requests.h"

#include <request.h>
#include <util.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The user properties the window reads.
enum InfoProperty {
  kHandle, kFullName, kBirthday, kSex, kLanguage, kCountry, kVideo, kAuthorized, kBlocked,
  kLastOnline, kTimezone, kBuddies, kAbout, kMood, kHomepage, kCity, kProvince, kPhoneHome,
  kPhoneOffice, kPhoneMobile, kInfoPropertyCount
};
const char *const kInfoProperties[kInfoPropertyCount] = {
    "HANDLE", "FULLNAME", "BIRTHDAY", "SEX", "LANGUAGE", "COUNTRY", "IS_VIDEO_CAPABLE",
    "ISAUTHORIZED", "ISBLOCKED", "LASTONLINETIMESTAMP", "TIMEZONE", "NROF_AUTHED_BUDDIES",
    "ABOUT", "MOOD_TEXT", "HOMEPAGE", "CITY", "PROVINCE", "PHONE_HOME", "PHONE_OFFICE",
    "PHONE_MOBILE",
};

// The offset of Skype's TIMEZONE value: a day, so that zones west of UTC
// stay positive.
constexpr long kTimezoneBase = 86400;
// No zone is further than 14 hours from UTC.
constexpr long kMaxZoneOffset = 14 * 3600;

std::string user_query(const char *name, const char *property) {
  return std::string("GET USER ") + name + " " + property;
}

// A value shown on one line: a line feed becomes a space, other control
// characters are dropped.
std::string one_line(std::string value) {
  std::replace(value.begin(), value.end(), '\n', ' ');
  return GCharPtr(skype_strip_controls(value)).get();
}

// The values of a wave's replies; "" where there is none.
std::vector<std::string> values_of(const std::vector<SkypeReply> &replies) {
  std::vector<std::string> values;
  values.reserve(replies.size());
  for (const SkypeReply &reply : replies) values.push_back(reply.value_or_empty());
  return values;
}

// The window's lines, section by section; empty values are left out, and so
// is a section with nothing in it.
class InfoBuilder {
 public:
  InfoBuilder() : info_(purple_notify_user_info_new()) {}
  InfoBuilder(const InfoBuilder &) = delete;
  InfoBuilder &operator=(const InfoBuilder &) = delete;
  ~InfoBuilder() {
    if (info_ != nullptr) purple_notify_user_info_destroy(info_);
  }

  void section(const char *header) {
    header_ = header;
    section_open_ = false;
  }
  void add(const char *label, const std::string &value) {
    if (value.empty()) return;
    if (!section_open_) {
      if (any_) purple_notify_user_info_add_section_break(info_);
      if (header_ != nullptr) purple_notify_user_info_add_section_header(info_, header_);
      section_open_ = true;
    }
    purple_notify_user_info_add_pair_plaintext(info_, label, value.c_str());
    any_ = true;
  }
  void add(const char *label, gchar *value) {
    GCharPtr owned(value);
    add(label, std::string(owned ? owned.get() : ""));
  }
  PurpleNotifyUserInfo *take() {
    PurpleNotifyUserInfo *info = info_;
    info_ = nullptr;
    return info;
  }

 private:
  PurpleNotifyUserInfo *info_;
  const char *header_ = nullptr;
  bool section_open_ = false;
  bool any_ = false;
};

// "TRUE" and "FALSE" as the words a reader expects; "" for anything else.
std::string yes_no(const std::string &value) {
  if (value == "TRUE") return _("Yes");
  if (value == "FALSE") return _("No");
  return "";
}

std::string gender(const std::string &value) {
  if (value == "MALE") return _("Male");
  if (value == "FEMALE") return _("Female");
  return "";  // UNKNOWN: not told
}

// A count of 0 is what Skype says when it does not know.
std::string count(const std::string &value) {
  return value.find_first_not_of('0') == std::string::npos ? "" : value;
}

PurpleNotifyUserInfo *build_user_info(const std::vector<std::string> &v) {
  InfoBuilder info;
  info.section(_("Contact Info"));
  info.add(_("Skype Name"), v[kHandle]);
  info.add(_("Full Name"), v[kFullName]);
  info.add(_("Mood"), v[kMood]);
  info.add(_("Homepage"), v[kHomepage]);
  info.add(_("Home Phone"), v[kPhoneHome]);
  info.add(_("Office Phone"), v[kPhoneOffice]);
  info.add(_("Mobile Phone"), v[kPhoneMobile]);
  info.section(_("Personal Information"));
  info.add(_("Birthday"), skype_format_birthday(v[kBirthday].c_str()));
  info.add(_("Gender"), gender(v[kSex]));
  info.add(_("Preferred Language"), skype_language_name(v[kLanguage].c_str()));
  info.add(_("Country"), skype_country_name(v[kCountry].c_str()));
  info.add(_("State/Province"), v[kProvince]);
  info.add(_("City"), v[kCity]);
  info.add(_("Is Video Capable"), yes_no(v[kVideo]));
  info.add(_("Authorization Granted"), yes_no(v[kAuthorized]));
  info.add(_("Blocked"), yes_no(v[kBlocked]));
  info.add(_("Last online"), skype_format_last_online(v[kLastOnline].c_str()));
  info.add(_("Timezone"), skype_format_timezone(v[kTimezone].c_str()));
  info.add(_("Number of buddies"), count(v[kBuddies]));
  info.section(nullptr);
  info.add(_("About"), v[kAbout]);
  return info.take();
}

// "City, Country", or the one of them that Skype knows.
gchar *place(const std::string &city, const std::string &country) {
  GCharPtr country_name(skype_country_name(country.c_str()));
  if (city.empty()) return country_name.release();
  if (*country_name == '\0') return g_strdup(city.c_str());
  return g_strdup_printf("%s, %s", city.c_str(), country_name.get());
}

GList *search_row(const std::string &name, const std::string &full_name,
                  const std::string &country, const std::string &city) {
  GList *row = g_list_append(nullptr, g_strdup(one_line(full_name).c_str()));
  row = g_list_append(row, g_strdup(name.c_str()));
  return g_list_append(row, place(one_line(city), one_line(country)));
}

// The name in a Skype language or country value "<code> <name>" ("en
// English", "gb United Kingdom"), in the user's language where the system's
// ISO code lists have it. Only two lower-case letters are a code: a value
// of another form ("Sri Lanka", "New Zealand") is a name as it stands.
gchar *code_and_name(const char *value, const char *iso_domain) {
  const std::string_view text = value != nullptr ? value : "";
  const std::size_t space = text.find(' ');
  const std::string_view code = text.substr(0, space);
  const auto is_lower = [](char c) { return g_ascii_islower(c); };
  const bool has_code = space != std::string_view::npos && code.size() == 2 &&
                        std::all_of(code.begin(), code.end(), is_lower);
  if (!has_code) return g_strdup(std::string(text).c_str());
  const std::string name(text.substr(space + 1));
  return g_strdup(g_dgettext(iso_domain, name.c_str()));
}

PurpleNotifySearchResults *new_search_results() {
  PurpleNotifySearchResults *results = purple_notify_searchresults_new();
  if (results == nullptr) return nullptr;
  for (const char *title : {_("Full Name"), _("Skype Name"), _("Country/Region")})
    purple_notify_searchresults_column_add(results, purple_notify_searchresults_column_new(title));
  purple_notify_searchresults_button_add(results, PURPLE_NOTIFY_BUTTON_ADD,
                                         skype_searchresults_add_buddy);
  return results;
}

// The names in the reply to "SEARCH USERS": after "USERS " a list separated
// by ", "; none in a reply of another form (the empty one of a failure).
std::vector<std::string> found_names(const char *reply) {
  std::vector<std::string> names;
  const std::string_view list = skype_reply_value(reply != nullptr ? reply : "", "USERS ");
  if (list.empty()) return names;
  GStrvPtr parts(g_strsplit(std::string(list).c_str(), ", ", -1));
  for (gchar **part = parts.get(); *part != nullptr; ++part)
    if (skype_is_skype_name(*part)) names.emplace_back(*part);
  return names;
}

// The first reply of a wave when none has a value (Skype refused every
// query, or did not answer); NULL when one has, or when there were none.
const SkypeReply *nothing_answered(const std::vector<SkypeReply> &replies) {
  for (const SkypeReply &reply : replies)
    if (reply.ok()) return nullptr;
  return replies.empty() ? nullptr : &replies.front();
}

bool any_lost(const std::vector<SkypeReply> &replies) {
  for (const SkypeReply &reply : replies)
    if (reply.outcome == SkypeOutcome::ClientLost) return true;
  return false;
}

// A window that says why Skype told nothing about the user.
PurpleNotifyUserInfo *build_no_info(const SkypeReply &why) {
  InfoBuilder info;
  info.add(_("No information"), skype_refusal_reason(why));
  return info.take();
}

void on_search_input(gpointer gc, const char *searchterm) {
  skype_search_users(static_cast<PurpleConnection *>(gc), searchterm);
}

}  // namespace

gchar *skype_format_timezone(const char *seconds) {
  const std::string_view text = seconds != nullptr ? seconds : "";
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return g_strdup("");
  const long offset = std::atol(std::string(text).c_str()) - kTimezoneBase;
  // 0 is what Skype says for a zone it does not know.
  if (offset == -kTimezoneBase || std::labs(offset) > kMaxZoneOffset) return g_strdup("");
  if (offset == 0) return g_strdup("UTC");
  const long minutes = std::labs(offset) / 60;
  // U+2212 MINUS SIGN, as a zone is written.
  const char *sign = offset > 0 ? "+" : "\u2212";
  if (minutes % 60 == 0) return g_strdup_printf("UTC%s%ld", sign, minutes / 60);
  return g_strdup_printf("UTC%s%ld:%02ld", sign, minutes / 60, minutes % 60);
}

gchar *skype_format_last_online(const char *timestamp) {
  const int seconds = std::atoi(timestamp != nullptr ? timestamp : "");
  skype_debug_info("skype", "time: %d\n", seconds);
  if (seconds <= 0) return g_strdup("");  // never seen online
  return skype_format_timestamp(static_cast<time_t>(seconds));
}

gchar *skype_language_name(const char *language) { return code_and_name(language, "iso_639-2"); }

gchar *skype_country_name(const char *country) { return code_and_name(country, "iso_3166-1"); }

gchar *skype_format_birthday(const char *birthday) {
  // Skype writes birthdays as YYYYMMDD ("0" for none). libpurple's
  // purple_str_to_time misreads that compact form as a far-off date, so it
  // is read here; anything that is no real date shows nothing.
  const std::string_view text = birthday != nullptr ? birthday : "";
  if (text.size() != 8 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return g_strdup("");
  const int year = std::atoi(std::string(text.substr(0, 4)).c_str());
  const int month = std::atoi(std::string(text.substr(4, 2)).c_str());
  const int day = std::atoi(std::string(text.substr(6, 2)).c_str());
  if (year < 1 || !g_date_valid_dmy(static_cast<GDateDay>(day), static_cast<GDateMonth>(month),
                                    static_cast<GDateYear>(year)))
    return g_strdup("");
  struct tm date {};
  date.tm_year = year - 1900;
  date.tm_mon = month - 1;
  date.tm_mday = day;
  return g_strdup(purple_date_format_short(&date));
}

void skype_get_info(PurpleConnection *gc, const char *username) {
  if (gc == nullptr || username == nullptr) return;
  // Nothing is asked about a name that cannot stand as one word of a command.
  std::vector<std::string> queries;
  if (skype_is_valid_name(username))
    for (const char *property : kInfoProperties) queries.push_back(user_query(username, property));
  // The window opens when every answer is in.
  skype_query_wave(gc, queries, [gc, who = std::string(username)](const std::vector<SkypeReply> &replies) {
    // A lost client opens nothing: the connection's error tells of it.
    if (any_lost(replies)) return;
    if (const SkypeReply *why = nothing_answered(replies)) {
      PurpleNotifyUserInfo *info = build_no_info(*why);
      purple_notify_userinfo(gc, who.c_str(), info, nullptr, nullptr);
      purple_notify_user_info_destroy(info);
      return;
    }
    std::vector<std::string> values = values_of(replies);
    values.resize(kInfoPropertyCount);
    // Shown as text, one line per value; the about text keeps its lines.
    for (std::size_t i = 0; i < values.size(); ++i)
      values[i] = i == kAbout ? GCharPtr(skype_strip_controls(values[i], true)).get()
                              : one_line(values[i]);
    PurpleNotifyUserInfo *info = build_user_info(values);
    purple_notify_userinfo(gc, who.c_str(), info, nullptr, nullptr);
    purple_notify_user_info_destroy(info);
  });
}

void skype_show_search_users(PurplePluginAction *action) {
  auto *gc = static_cast<PurpleConnection *>(action != nullptr ? action->context : nullptr);
  if (gc == nullptr) return;
  purple_request_input(
      gc, _("Search for Skype Users"), _("Search for Skype Users"),
      _("Type the Skype Name, full name or e-mail address of the buddy you are searching for."),
      nullptr, FALSE, FALSE, nullptr, _("_Search"), G_CALLBACK(on_search_input), _("_Cancel"),
      nullptr, purple_connection_get_account(gc), nullptr, nullptr, gc);
}

void skype_search_users(PurpleConnection *gc, const char *searchterm) {
  if (gc == nullptr) return;
  // The search, then one wave for the names found; the window opens when
  // every answer is in.
  const std::string command = std::string("SEARCH USERS ") + (searchterm != nullptr ? searchterm : "");
  skype_request(gc, command, [gc](const SkypeReply &reply) {
    if (!reply.ok()) {
      if (!skype_refusal_to_tell(reply)) return;
      // The window opens without rows and says why.
      PurpleNotifySearchResults *results = new_search_results();
      if (results == nullptr) return;
      purple_notify_searchresults(gc, nullptr, _("Skype did not search for users"),
                                  skype_refusal_reason(reply).c_str(), results, nullptr, nullptr);
      return;
    }
    const std::vector<std::string> names = found_names(reply.value.c_str());
    std::vector<std::string> queries;
    for (const std::string &name : names)
      for (const char *property : {"FULLNAME", "COUNTRY", "CITY"})
        queries.push_back(user_query(name.c_str(), property));
    skype_query_wave(gc, queries, [gc, names](const std::vector<SkypeReply> &replies) {
      PurpleNotifySearchResults *results = new_search_results();
      if (results == nullptr) return;
      const std::vector<std::string> values = values_of(replies);
      for (std::size_t i = 0; i < names.size(); ++i)
        purple_notify_searchresults_row_add(
            results, search_row(names[i], values[3 * i], values[3 * i + 1], values[3 * i + 2]));
      purple_notify_searchresults(gc, nullptr, nullptr, nullptr, results, nullptr, nullptr);
    });
  });
}

void skype_searchresults_add_buddy(PurpleConnection *gc, GList *row, gpointer /*user_data*/) {
  if (gc == nullptr || row == nullptr || row->next == nullptr) return;
  const auto *name = static_cast<const char *>(row->next->data);
  purple_blist_request_add_buddy(purple_connection_get_account(gc), name, nullptr, nullptr);
}
