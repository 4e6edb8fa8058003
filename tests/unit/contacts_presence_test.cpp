// SPDX-License-Identifier: GPL-2.0-or-later
// The presence tables between libpurple and Skype, and mood texts.
#include "channel/contacts_parsing.h"
#include "channel/glib_ptr.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the translation of presence in both directions. The user's own status becomes a Skype
// word, either from the chosen primitive or from the idle time, and a contact's Skype word becomes
// a primitive plus flags for what else to do. The last test covers mood texts, which must fit a
// single line of markup. Words are compared as text, and a null word for idle time means that no
// command is to be sent.
TEST(OwnStatus, EveryPrimitiveHasASkypeWord) {
  struct Case {
    PurpleStatusPrimitive primitive;
    const char *word;
  };
  const Case cases[] = {
      {PURPLE_STATUS_UNSET, "UNKNOWN"},          {PURPLE_STATUS_OFFLINE, "OFFLINE"},
      {PURPLE_STATUS_AVAILABLE, "ONLINE"},       {PURPLE_STATUS_UNAVAILABLE, "DND"},
      {PURPLE_STATUS_INVISIBLE, "INVISIBLE"},    {PURPLE_STATUS_AWAY, "AWAY"},
      {PURPLE_STATUS_EXTENDED_AWAY, "NA"},       {PURPLE_STATUS_MOBILE, "UNKNOWN"},
      {PURPLE_STATUS_TUNE, "UNKNOWN"},
  };
  for (const Case &c : cases)
    EXPECT_STREQ(skype_userstatus_for_primitive(c.primitive), c.word) << c.primitive;
}

TEST(OwnStatus, IdleTimeThresholdsForAnAvailableUser) {
  struct Case {
    int seconds;
    const char *word;  // NULL: no status command
  };
  // Zero or less means the user is back. From 1 to 299 seconds nothing is sent, from 300 (5
  // minutes) AWAY, and from 1200 (20 minutes) NA; the rows sit on both sides of each limit.
  const Case cases[] = {
      {-5, "ONLINE"}, {0, "ONLINE"}, {1, nullptr},  {299, nullptr},     {300, "AWAY"},
      {1199, "AWAY"}, {1200, "NA"},  {86400, "NA"},
  };
  for (const Case &c : cases) {
    const char *word = skype_userstatus_for_idle(c.seconds, PURPLE_STATUS_AVAILABLE);
    // Null is replaced before the std::string is built, as constructing one from a null pointer is
    // undefined.
    EXPECT_EQ(word ? std::string(word) : "(none)", c.word ? c.word : "(none)") << c.seconds;
  }
}

// Going idle or coming back never overrides a status the user chose.
TEST(OwnStatus, IdleLeavesEveryOtherChosenStatusAlone) {
  // For an available user these three times would give ONLINE, AWAY and NA, so each word that
  // idling can send is tried against each chosen status.
  for (PurpleStatusPrimitive chosen :
       {PURPLE_STATUS_INVISIBLE, PURPLE_STATUS_UNAVAILABLE, PURPLE_STATUS_AWAY,
        PURPLE_STATUS_EXTENDED_AWAY, PURPLE_STATUS_OFFLINE, PURPLE_STATUS_UNSET})
    for (int seconds : {0, 300, 1200})
      EXPECT_EQ(skype_userstatus_for_idle(seconds, chosen), nullptr) << chosen << " " << seconds;
}

TEST(ContactStatus, SkypeWordsToPrimitivesNotesAndMoodQuery) {
  struct Case {
    const char *word;
    bool skypeout_online;
    PurpleStatusPrimitive primitive;
    bool ask_mood, offline_notes, skypeout;
  };
  // The flags can't be derived from the primitive: SKYPEOUT may show as available without a mood
  // query, or as offline without offline notes. SKYPEME shares its primitive with ONLINE, so that
  // difference is lost. Unrecognized words give UNSET, just as UNKNOWN does.
  const Case cases[] = {
      {"ONLINE", true, PURPLE_STATUS_AVAILABLE, true, false, false},
      {"SKYPEME", true, PURPLE_STATUS_AVAILABLE, true, false, false},
      {"AWAY", true, PURPLE_STATUS_AWAY, true, false, false},
      {"NA", true, PURPLE_STATUS_EXTENDED_AWAY, true, false, false},
      {"DND", true, PURPLE_STATUS_UNAVAILABLE, true, false, false},
      {"OFFLINE", true, PURPLE_STATUS_OFFLINE, false, true, false},
      {"SKYPEOUT", true, PURPLE_STATUS_AVAILABLE, false, false, true},
      {"SKYPEOUT", false, PURPLE_STATUS_OFFLINE, false, false, true},
      {"UNKNOWN", true, PURPLE_STATUS_UNSET, false, false, false},
      {"online", true, PURPLE_STATUS_UNSET, false, false, false},  // words are case-sensitive
      {"", true, PURPLE_STATUS_UNSET, false, false, false},
  };
  for (const Case &c : cases) {
    const SkypeContactStatus status = skype_contact_status(c.word, c.skypeout_online);
    SCOPED_TRACE(std::string(c.word) + (c.skypeout_online ? " (SkypeOut online)" : ""));
    EXPECT_EQ(status.primitive, c.primitive);
    EXPECT_EQ(status.ask_mood, c.ask_mood);
    EXPECT_EQ(status.offline_notes, c.offline_notes);
    EXPECT_EQ(status.skypeout, c.skypeout);
  }
}

TEST(MoodStatusText, OneLineAndHtmlSafe) {
  struct Case {
    const char *mood;
    const char *text;
  };
  // A line feed becomes a space and a carriage return vanishes, so "\r\n" leaves one space. Of an
  // escape sequence only the ESC byte goes and "[0m" stays as text. U+0085 takes two bytes in
  // UTF-8, and both must go to keep the text valid.
  const Case cases[] = {
      {"first\nsecond", "first second"},
      {"a\r\nb", "a b"},
      {"<b>me & you</b>", "&lt;b&gt;me &amp; you&lt;/b&gt;"},
      {"", ""},
      {"bell\a\ttab\x1b[0m\x7f", "belltab[0m"},  // control characters dropped
      {"\xc2\x85next", "next"},                    // C1 controls too
  };
  for (const Case &c : cases) {
    GCharPtr text(skype_mood_status_text(c.mood));
    EXPECT_STREQ(text.get(), c.text) << c.mood;
  }
  EXPECT_EQ(skype_mood_status_text(nullptr), nullptr);
}

}  // namespace
