// SPDX-License-Identifier: GPL-2.0-or-later
// Typing notices. The user's go out as datagrams "DATAGRAM <contact>:<stream>
// <state word>"; "APPLICATION libpurple_typing" notifications bring:
//
//   DATAGRAM <sender>:<stream> <state word>   a typing notice from the sender
//   STREAMS <contact>:<stream> ...            the open stream to each contact,
//                                             kept in the session for replies
//
// Streams last as long as the client's application does, so they are not
// saved: a login removes the "stream-<contact>" account settings that
// earlier versions saved.
#include "conversations/typing.h"

#include "channel/contacts_parsing.h"
#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/notification.h"
#include "channel/refusals.h"
#include "channel/session.h"

#include <account.h>
#include <server.h>

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The stream the client opened to each contact, by Skype name: a part of
// the account's session.
struct SkypeTypingStreams {
  std::unordered_map<std::string, std::string> by_contact;
};

namespace {

constexpr const char *kSavedStreamPrefix = "stream-";

constexpr int kTypingTimeoutSeconds = 10;
// How often libpurple repeats the user's typing state.
constexpr unsigned int kTypingRepeatSeconds = 4;

constexpr struct {
  const char *word;
  PurpleTypingState state;
} kStateWords[] = {
    {"PURPLE_TYPING", PURPLE_TYPING},
    {"PURPLE_TYPED", PURPLE_TYPED},
    {"PURPLE_NOT_TYPING", PURPLE_NOT_TYPING},
};

bool is_stream_number(const char *text) {
  if (text == nullptr || *text == '\0') return false;
  for (const char *p = text; *p != '\0'; ++p)
    if (!g_ascii_isdigit(*p)) return false;
  return true;
}

// A stream name "<contact>:<stream>" split at its last colon: Skype names
// may hold colons themselves ("live:bob.x:3"). False without a colon.
bool split_stream_name(std::string_view name, std::string &contact, std::string &stream) {
  const std::size_t colon = name.rfind(':');
  if (colon == std::string_view::npos) return false;
  contact.assign(name.substr(0, colon));
  stream.assign(name.substr(colon + 1));
  return true;
}

// "<sender>:<stream> <state word>".
void handle_datagram(const SkypeNotification &n, const char *value) {
  const std::string_view text(value);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return;
  std::string sender;
  std::string stream;
  if (!split_stream_name(text.substr(0, space), sender, stream) || sender.empty()) return;
  PurpleTypingState state = PURPLE_NOT_TYPING;
  if (!skype_is_skype_name(sender.c_str())) {
    skype_debug_info("skype", "Dropping a typing notice: its sender is not a Skype name\n");
    return;
  }
  if (!skype_typing_state_from_word(std::string(text.substr(space + 1)).c_str(), state)) return;
  serv_got_typing(n.gc, sender.c_str(), kTypingTimeoutSeconds, state);
}

// "<contact>:<stream> ...", up to the first entry that lacks either part.
void handle_streams(const SkypeNotification &n, const char *value) {
  GStrvPtr entries(g_strsplit(value, " ", -1));
  for (gchar **entry = entries.get(); *entry != nullptr; ++entry) {
    std::string contact;
    std::string stream;
    if (!split_stream_name(*entry, contact, stream) || contact.empty() || stream.empty()) return;
    if (!skype_is_skype_name(contact.c_str()) || !is_stream_number(stream.c_str()) ||
        n.session == nullptr)
      continue;
    n.session->typing_streams.make().by_contact[contact] = stream;
  }
}

}  // namespace

bool skype_typing_available(PurpleConnection *gc) {
  const SkypeSession *session = skype_session_of(gc);
  return session == nullptr || session->protocol >= kSkypeTypingProtocol;
}

unsigned int skype_send_typing(PurpleConnection *gc, const char *name, PurpleTypingState state) {
  const char *word = skype_typing_state_word(state);
  if (gc == nullptr || word == nullptr || !skype_is_valid_name(name) || !skype_typing_available(gc))
    return kTypingRepeatSeconds;
  // Notices in the background: what Skype refuses of them is not told.
  skype_request_quietly(gc, "CREATE APPLICATION libpurple_typing");
  skype_request_quietly(gc, std::string("ALTER APPLICATION libpurple_typing CONNECT ") + name);
  const char *stream = "1";  // until the client reports one
  if (const auto *streams = skype_session_find(&SkypeSession::typing_streams, skype_session_of(gc))) {
    const auto found = streams->by_contact.find(name);
    if (found != streams->by_contact.end()) stream = found->second.c_str();
  }
  skype_request_quietly(gc, std::string("ALTER APPLICATION libpurple_typing DATAGRAM ") + name + ":" +
                                stream + " " + word);
  return kTypingRepeatSeconds;
}

const char *skype_typing_state_word(PurpleTypingState state) {
  for (const auto &entry : kStateWords)
    if (entry.state == state) return entry.word;
  return nullptr;
}

bool skype_typing_state_from_word(const char *word, PurpleTypingState &state) {
  if (word == nullptr) return false;
  for (const auto &entry : kStateWords) {
    if (std::strcmp(word, entry.word) != 0) continue;
    state = entry.state;
    return true;
  }
  return false;
}

void skype_handle_application_event(const SkypeNotification &n) {
  if (n.part_count < 4 || n.this_account == nullptr) return;
  const char *property = n.parts[2];
  const char *value = n.parts[3];
  if (std::strcmp(property, "DATAGRAM") == 0) {
    if (n.gc != nullptr) handle_datagram(n, value);
  } else if (std::strcmp(property, "STREAMS") == 0) {
    handle_streams(n, value);
  }
}

void skype_forget_saved_typing_streams(PurpleAccount *account) {
  if (account == nullptr || account->settings == nullptr) return;
  std::vector<std::string> saved;
  GHashTableIter iter;
  gpointer key = nullptr;
  g_hash_table_iter_init(&iter, account->settings);
  while (g_hash_table_iter_next(&iter, &key, nullptr))
    if (g_str_has_prefix(static_cast<const char *>(key), kSavedStreamPrefix))
      saved.emplace_back(static_cast<const char *>(key));
  for (const std::string &name : saved) purple_account_remove_setting(account, name.c_str());
}

std::string skype_typing_stream_of(PurpleConnection *gc, const char *contact) {
  const auto *streams = skype_session_find(&SkypeSession::typing_streams, skype_session_of(gc));
  if (streams == nullptr || contact == nullptr) return {};
  const auto found = streams->by_contact.find(contact);
  return found != streams->by_contact.end() ? found->second : std::string();
}
