// The buddy information window and the user search. Every value from Skype
// is shown as plain text, never as markup.
#include "protocol/info.h"

#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/skype_helpers.h"
#include "channel/skype_requests.h"
#include "protocol/contacts_parsing.h"
#include "protocol/i18n.h"

#include <request.h>
#include <util.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The user properties the window reads, in the order it shows them.
enum InfoProperty {
  // Each constant is the index of its property in kInfoProperties and of its value in the list
  // given to build_user_info, so kInfoPropertyCount, here 13, must stay last.
  kHandle, kFullName, kBirthday, kSex, kLanguage, kCountry, kVideo, kAuthorized, kBlocked,
  kLastOnline, kTimezone, kBuddies, kAbout, kInfoPropertyCount
};
// Must keep the enum's order: queries go out in this order and the answers are read back by
// position, so a swapped pair would show values under the wrong labels.
const char *const kInfoProperties[kInfoPropertyCount] = {
    "HANDLE", "FULLNAME", "BIRTHDAY", "SEX", "LANGUAGE", "COUNTRY", "IS_VIDEO_CAPABLE",
    "ISAUTHORIZED", "ISBLOCKED", "LASTONLINETIMESTAMP", "TIMEZONE", "NROF_AUTHED_BUDDIES",
    "ABOUT",
};

// Puts `name` into the command as it is, so callers pass only names that skype_is_valid_name
// accepted.
std::string user_query(const char *name, const char *property) {
  return std::string("GET USER ") + name + " " + property;
}

// The values of a wave's replies; "" where there is none.
std::vector<std::string> values_of(const std::vector<SkypeReply> &replies) {
  std::vector<std::string> values;
  values.reserve(replies.size());
  // A reply without a value still takes its place as "", which keeps every later value at the
  // index of its query.
  for (const SkypeReply &reply : replies) values.push_back(reply.value_or_empty());
  return values;
}

void add_pair(PurpleNotifyUserInfo *info, const char *label, const std::string &value) {
  purple_notify_user_info_add_pair_plaintext(info, label, value.c_str());
}

// Takes over `value` and frees it; libpurple keeps its own escaped copy. For the skype_format_
// functions, which return new strings.
void add_converted_pair(PurpleNotifyUserInfo *info, const char *label, gchar *value) {
  GCharPtr owned(value);
  purple_notify_user_info_add_pair_plaintext(info, label, owned.get());
}

// Indexes `v` unchecked, so it needs at least kInfoPropertyCount entries. The caller destroys the
// result.
PurpleNotifyUserInfo *build_user_info(const std::vector<std::string> &v) {
  PurpleNotifyUserInfo *info = purple_notify_user_info_new();
  purple_notify_user_info_add_section_header(info, _("Contact Info"));
  add_pair(info, _("Skype Name"), v[kHandle]);
  add_pair(info, _("Full Name"), v[kFullName]);
  purple_notify_user_info_add_section_break(info);
  purple_notify_user_info_add_section_header(info, _("Personal Information"));
  add_converted_pair(info, _("Birthday"), skype_format_birthday(v[kBirthday].c_str()));
  add_pair(info, _("Gender"), v[kSex]);
  add_pair(info, _("Preferred Language"), v[kLanguage]);
  add_pair(info, _("Country"), v[kCountry]);
  add_pair(info, _("Is Video Capable"), v[kVideo]);
  add_pair(info, _("Authorization Granted"), v[kAuthorized]);
  add_pair(info, _("Blocked"), v[kBlocked]);
  add_converted_pair(info, _("Last online"), skype_format_last_online(v[kLastOnline].c_str()));
  add_converted_pair(info, _("Timezone"), skype_format_timezone(v[kTimezone].c_str()));
  add_pair(info, _("Number of buddies"), v[kBuddies]);
  purple_notify_user_info_add_section_break(info);
  add_pair(info, "", v[kAbout]);
  return info;
}

// The cells follow the column order set in new_search_results, and skype_searchresults_add_buddy
// relies on the Skype name being second. Each cell is a separate heap string because libpurple
// frees the rows together with the results.
GList *search_row(const std::string &name, const std::string &full_name,
                  const std::string &country, const std::string &city) {
  GList *row = g_list_append(nullptr, g_strdup(full_name.c_str()));
  row = g_list_append(row, g_strdup(name.c_str()));
  return g_list_append(row, g_strdup_printf("%s, %s", city.c_str(), country.c_str()));
}

PurpleNotifySearchResults *new_search_results() {
  PurpleNotifySearchResults *results = purple_notify_searchresults_new();
  if (results == nullptr) return nullptr;
  for (const char *title : {_("Full Name"), _("Skype Name"), _("Country/Region")})
    purple_notify_searchresults_column_add(results, purple_notify_searchresults_column_new(title));
  // Libpurple hands the callback the selected row as search_row built it.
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
  // The view need not end in a NUL, so g_strsplit gets a string copy. "USERS anna, bob" gives the
  // parts "anna" and "bob"; parts that cannot stand in a command are dropped, as each name goes
  // into further queries.
  GStrvPtr parts(g_strsplit(std::string(list).c_str(), ", ", -1));
  for (gchar **part = parts.get(); *part != nullptr; ++part)
    if (skype_is_valid_name(*part)) names.emplace_back(*part);
  return names;
}

// `gc` is the user data that skype_show_search_users passes as the last argument of the request.
void on_search_input(gpointer gc, const char *searchterm) {
  skype_search_users(static_cast<PurpleConnection *>(gc), searchterm);
}

}  // namespace

gchar *skype_format_timezone(const char *seconds) {
  // The value counts seconds with 24 hours added: 90000 / 3600 is 25, less 24 gives "UMT +1.0".
  const double hours = std::atof(seconds != nullptr ? seconds : "") / 3600.0 - 24.0;
  return g_strdup_printf("UMT +%.1f", hours);
}

gchar *skype_format_last_online(const char *timestamp) {
  // NULL, empty or non-numeric text counts as 0.
  const int seconds = std::atoi(timestamp != nullptr ? timestamp : "");
  skype_debug_info("skype", "time: %d\n", seconds);
  return timestamp_to_datetime(static_cast<time_t>(seconds));
}

gchar *skype_format_birthday(const char *birthday) {
  // Skype writes birthdays as YYYYMMDD ("0" for none). libpurple's
  // purple_str_to_time misreads that compact form as a far-off date, so it
  // is read here; anything that is no real date shows nothing.
  const std::string_view text = birthday != nullptr ? birthday : "";
  // The length check comes first, so the substr calls below stay in range; "0" already fails here.
  // With digits only, atoi meets no sign and no overflow.
  if (text.size() != 8 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return g_strdup("");
  const int year = std::atoi(std::string(text.substr(0, 4)).c_str());
  const int month = std::atoi(std::string(text.substr(4, 2)).c_str());
  const int day = std::atoi(std::string(text.substr(6, 2)).c_str());
  // Refuses days the calendar lacks: 19850230 has eight digits but yields an empty string.
  if (year < 1 || !g_date_valid_dmy(static_cast<GDateDay>(day), static_cast<GDateMonth>(month),
                                    static_cast<GDateYear>(year)))
    return g_strdup("");
  struct tm date {};
  // struct tm counts years from 1900 and months from 0, so 19850412 becomes 85, 3 and 12.
  date.tm_year = year - 1900;
  date.tm_mon = month - 1;
  date.tm_mday = day;
  // The formatter returns a static buffer that its next call overwrites, hence the copy. Every
  // path returns a string the caller must free.
  return g_strdup(purple_date_format_short(&date));
}

void skype_get_info(PurpleConnection *gc, const char *username) {
  if (gc == nullptr || username == nullptr) return;
  // Nothing is asked about a name that cannot stand as one word of a command.
  std::vector<std::string> queries;
  // A refused name leaves `queries` empty; an accepted one gives one query per property, in table
  // order.
  if (skype_is_valid_name(username))
    for (const char *property : kInfoProperties) queries.push_back(user_query(username, property));
  // The window opens when every answer is in.
  skype_query_wave(gc, queries, [gc, who = std::string(username)](const std::vector<SkypeReply> &replies) {
    std::vector<std::string> values = values_of(replies);
    // Fills up with empty strings to the 13 entries build_user_info indexes, even when the wave
    // had no queries.
    values.resize(kInfoPropertyCount);
    PurpleNotifyUserInfo *info = build_user_info(values);
    purple_notify_userinfo(gc, who.c_str(), info, nullptr, nullptr);
    // purple_notify_userinfo does not take `info` over, so it is released here.
    purple_notify_user_info_destroy(info);
  });
}

void skype_show_search_users(PurplePluginAction *action) {
  auto *gc = static_cast<PurpleConnection *>(action != nullptr ? action->context : nullptr);
  if (gc == nullptr) return;
  // The last `gc` is the user data that comes back as the first argument of on_search_input.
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
    const std::vector<std::string> names = found_names(reply.value_or_empty().c_str());
    std::vector<std::string> queries;
    // Three queries per name, in a fixed order that the row loop below depends on.
    for (const std::string &name : names)
      for (const char *property : {"FULLNAME", "COUNTRY", "CITY"})
        queries.push_back(user_query(name.c_str(), property));
    // `names` is copied into the callback, since the answers carry no name and are matched to
    // people by position alone.
    skype_query_wave(gc, queries, [gc, names](const std::vector<SkypeReply> &replies) {
      PurpleNotifySearchResults *results = new_search_results();
      if (results == nullptr) return;
      const std::vector<std::string> values = values_of(replies);
      // Person i owns values 3i to 3i + 2: for the second name, i = 1, full name is at 3, country
      // at 4 and city at 5. Another property in the queries means changing this stride too.
      for (std::size_t i = 0; i < names.size(); ++i)
        purple_notify_searchresults_row_add(
            results, search_row(names[i], values[3 * i], values[3 * i + 1], values[3 * i + 2]));
      // Libpurple owns `results` from here and frees them with the window.
      purple_notify_searchresults(gc, nullptr, nullptr, nullptr, results, nullptr, nullptr);
    });
  });
}

void skype_searchresults_add_buddy(PurpleConnection *gc, GList *row, gpointer /*user_data*/) {
  // The name is in the second cell, so a shorter row is ignored.
  if (gc == nullptr || row == nullptr || row->next == nullptr) return;
  const auto *name = static_cast<const char *>(row->next->data);
  // Opens libpurple's add-buddy dialog with the name filled in; nothing is added until the user
  // confirms.
  purple_blist_request_add_buddy(purple_connection_get_account(gc), name, nullptr, nullptr);
}
