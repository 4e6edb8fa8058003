// SPDX-License-Identifier: GPL-2.0-or-later
// The libpurple functions through which the plugin hands outside text to
// libpurple, wrapped at link time (-Wl,--wrap=<name>, see CMakeLists.txt):
// each text must be UTF-8 before libpurple sees it. A tolerated fault (see
// fuzz_support.h) is noted and the text made valid, so that fuzzing can go
// on past it to other faults.
#include "fuzz/fuzz_support.h"

#include <account.h>
#include <blist.h>
#include <buddyicon.h>
#include <connection.h>
#include <notify.h>
#include <util.h>

#include <memory>

namespace {

// The text as libpurple may get it: itself when valid, else after the check
// reported it, a valid copy that lives as long as this object.
enum class Need { Any, Name };

// Checks the text arguments of wrapped libpurple calls before passing them on. The linker sends a
// call of a wrapped function to its __wrap_ version, which puts each checked text through a
// temporary Checked and calls the __real_ version, libpurple's own. Checked reports invalid UTF-8
// and, for names, text that blank_for_libpurple finds empty once stripped; if the fault is
// tolerated, it supplies a usable replacement. The temporaries live until the __real_ call has
// returned, so replacements stay valid throughout it.
bool blank_for_libpurple(const char *name) {
  gchar *stripped = purple_utf8_strip_unprintables(name);
  const bool blank = stripped == nullptr || *stripped == '\0';
  g_free(stripped);
  return blank;
}

// Either borrows the caller's text or owns a repaired copy. The pointer it yields must not be used
// after the object is gone, nor after the caller's text is.
class Checked {
 public:
  Checked(const char *where, const char *text, Need need = Need::Any) : text_(text) {
    // NULL skips both checks and is passed on as NULL, so optional arguments keep their meaning.
    if (text != nullptr && !g_utf8_validate(text, -1, nullptr)) {
      fuzz::check_utf8(where, text);  // aborts unless tolerated
      // Runs after the report, so the message shows the original bytes. GLib puts U+FFFD in place
      // of the invalid ones.
      repaired_.reset(g_utf8_make_valid(text, -1));
      text_ = repaired_.get();
    }
    // libpurple drops control characters from names; one left empty is
    // rejected with a critical warning.
    if (need == Need::Name && text_ != nullptr && blank_for_libpurple(text_)) {
      fuzz::report(fuzz::Fault::EmptyName, std::string(where) + " is empty for libpurple: \"" +
                                               fuzz::escaped(text_) + "\"");
      // A string literal needs no owner. Every tolerated blank name becomes this same text, so a
      // later lookup of a blank name uses the name it was created under.
      text_ = "(empty)";
    }
  }
  // Deliberately implicit, so that a Checked can stand directly where a const char * parameter is
  // expected.
  operator const char *() const { return text_; }

 private:
  // The copy comes from GLib's allocator, so it must go back through g_free rather than the
  // default delete.
  struct Free {
    void operator()(gchar *p) const { g_free(p); }
  };
  const char *text_;
  std::unique_ptr<gchar, Free> repaired_;
};

}  // namespace

extern "C" {

// Declared but not defined in the source: the linker resolves it to libpurple's function. C
// linkage keeps the symbol unmangled, as --wrap matches exact names.
PurpleBuddy *__real_purple_buddy_new(PurpleAccount *, const char *, const char *);
// Just the name must be non-blank; an alias may be empty or NULL.
PurpleBuddy *__wrap_purple_buddy_new(PurpleAccount *account, const char *name, const char *alias) {
  return __real_purple_buddy_new(account, Checked("new buddy's name", name, Need::Name),
                                 Checked("new buddy's alias", alias));
}

PurpleBuddy *__real_purple_find_buddy(PurpleAccount *, const char *);
// Lookups are checked like creation, with the same replacement, so both sides agree on a repaired
// name.
PurpleBuddy *__wrap_purple_find_buddy(PurpleAccount *account, const char *name) {
  return __real_purple_find_buddy(account, Checked("buddy name looked up", name, Need::Name));
}

PurpleGroup *__real_purple_find_group(const char *);
PurpleGroup *__wrap_purple_find_group(const char *name) {
  return __real_purple_find_group(Checked("group name looked up", name, Need::Name));
}

PurpleGroup *__real_purple_group_new(const char *);
PurpleGroup *__wrap_purple_group_new(const char *name) {
  return __real_purple_group_new(Checked("new group's name", name, Need::Name));
}

void __real_purple_blist_rename_group(PurpleGroup *, const char *);
// The group's current name is not examined, only the new one.
void __wrap_purple_blist_rename_group(PurpleGroup *group, const char *name) {
  __real_purple_blist_rename_group(group, Checked("group's new name", name, Need::Name));
}

void __real_purple_blist_server_alias_buddy(PurpleBuddy *, const char *);
// An alias gets the UTF-8 check alone, so an empty one passes unchanged.
void __wrap_purple_blist_server_alias_buddy(PurpleBuddy *buddy, const char *alias) {
  __real_purple_blist_server_alias_buddy(buddy, Checked("buddy's server alias", alias));
}

void __real_purple_account_set_username(PurpleAccount *, const char *);
void __wrap_purple_account_set_username(PurpleAccount *account, const char *name) {
  __real_purple_account_set_username(account, Checked("account's user name", name, Need::Name));
}

void __real_purple_account_set_alias(PurpleAccount *, const char *);
void __wrap_purple_account_set_alias(PurpleAccount *account, const char *alias) {
  __real_purple_account_set_alias(account, Checked("account's alias", alias));
}

void *__real_purple_account_request_authorization(PurpleAccount *, const char *, const char *,
                                                  const char *, const char *, gboolean,
                                                  PurpleAccountRequestAuthorizationCb,
                                                  PurpleAccountRequestAuthorizationCb, void *);
// Of the four texts only the user must be non-blank. C++ does not fix the order in which arguments
// are evaluated, so with several bad texts the one reported first may vary.
void *__wrap_purple_account_request_authorization(PurpleAccount *account, const char *remote_user,
                                                  const char *id, const char *alias,
                                                  const char *message, gboolean on_list,
                                                  PurpleAccountRequestAuthorizationCb auth_cb,
                                                  PurpleAccountRequestAuthorizationCb deny_cb,
                                                  void *user_data) {
  return __real_purple_account_request_authorization(
      account, Checked("authorisation request's user", remote_user, Need::Name), Checked("authorisation request's id", id),
      Checked("authorisation request's alias", alias), Checked("authorisation request's message", message),
      on_list, auth_cb, deny_cb, user_data);
}

void __real_purple_connection_error(PurpleConnection *, const char *);
void __wrap_purple_connection_error(PurpleConnection *gc, const char *text) {
  __real_purple_connection_error(gc, Checked("connection error", text));
}

void *__real_purple_notify_message(void *, PurpleNotifyMsgType, const char *, const char *,
                                   const char *, PurpleNotifyCloseCallback, gpointer);
// Each text is checked separately and may be NULL. The handle, callback and user data pass through
// untouched.
void *__wrap_purple_notify_message(void *handle, PurpleNotifyMsgType type, const char *title,
                                   const char *primary, const char *secondary,
                                   PurpleNotifyCloseCallback cb, gpointer user_data) {
  return __real_purple_notify_message(handle, type, Checked("notification title", title),
                                      Checked("notification", primary),
                                      Checked("notification detail", secondary), cb, user_data);
}

void __real_purple_notify_user_info_add_pair(PurpleNotifyUserInfo *, const char *, const char *);
// The label and the value are checked under separate descriptions, so a report tells which of the
// two was bad.
void __wrap_purple_notify_user_info_add_pair(PurpleNotifyUserInfo *info, const char *label,
                                             const char *value) {
  __real_purple_notify_user_info_add_pair(info, Checked("user info label", label),
                                          Checked("user info value", value));
}

void __real_purple_buddy_icons_set_for_user(PurpleAccount *, const char *, void *, size_t, const char *);
// The icon is binary data with its own length, so no text check applies to it; data, length and
// checksum are forwarded as they came.
void __wrap_purple_buddy_icons_set_for_user(PurpleAccount *account, const char *name, void *data,
                                            size_t length, const char *checksum) {
  __real_purple_buddy_icons_set_for_user(account, Checked("buddy icon's owner", name, Need::Name), data, length,
                                         checksum);
}

}  // extern "C"
