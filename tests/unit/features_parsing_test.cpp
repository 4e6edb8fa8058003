// SPDX-License-Identifier: GPL-2.0-or-later
// Pure conversions behind transfers, calls, the information window, the
// balance and the update checks.
#include "calls/call_events.h"
#include "transfers/transfer_events.h"
#include "contacts/info.h"
#include "account/menus.h"
#include "account/updates.h"
#include "channel/glib_ptr.h"
#include "channel/skype_helpers.h"

#include <util.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the conversions that turn raw Skype values into text for the user, or into a decision
// such as whether a server version is newer. Many of them return a newly allocated string; this
// helper takes ownership, copies the text and frees the original. A null result comes out as
// "(null)", so the tables can tell it from an empty string. Unreadable input is expected to give
// empty text, zero or null, depending on the function.
std::string taken(gchar *text) {
  GCharPtr owned(text);
  return owned ? owned.get() : "(null)";
}

TEST(InfoConversions, TimezoneLastOnlineAndBirthday) {
  struct Case {
    const char *seconds;
    const char *shown;
  };
  // The value is 86400 plus the offset from UTC in seconds: 106200 - 86400 = 19800, which is 5:30,
  // and 70200 - 86400 = -16200, which is -4:30. Offsets of 15 hours either way are out of range
  // and show nothing, as does text that is not a plain whole number. The minus is U+2212, not a
  // hyphen.
  for (const Case &c : {Case{"86400", "UTC"}, Case{"122400", "UTC+10"},
                        Case{"68400", "UTC\u2212" "5"}, Case{"106200", "UTC+5:30"},
                        Case{"70200", "UTC\u2212" "4:30"}, Case{"136800", "UTC+14"},
                        Case{"140400", ""}, Case{"32400", ""}, Case{"0", ""}, Case{"", ""},
                        Case{"x", ""}, Case{"-3600", ""}, Case{"90000.5", ""}})
    EXPECT_EQ(taken(skype_format_timezone(c.seconds)), c.shown) << c.seconds;

  // Never seen online: nothing to show.
  EXPECT_EQ(taken(skype_format_last_online("0")), "");
  EXPECT_EQ(taken(skype_format_last_online("")), "");
  // Reading stops at the first character that is no digit. Comparing with the formatter's own
  // output avoids a fixed date text.
  EXPECT_EQ(taken(skype_format_last_online("86400x")), taken(skype_format_timestamp(86400)));

  struct tm may21 {};
  // struct tm counts years from 1900 and months from 0, so 80 and 4 mean May 1980.
  may21.tm_year = 80;
  may21.tm_mon = 4;
  may21.tm_mday = 21;
  EXPECT_EQ(taken(skype_format_birthday("19800521")), purple_date_format_short(&may21));
  // Eight digits are not enough: month 13 and 30 February are refused as well.
  for (const char *unreadable : {"", "0", "soon", "19801321", "19800230", "1980-05-21", "1980052"})
    EXPECT_EQ(taken(skype_format_birthday(unreadable)), "") << unreadable;
}

TEST(InfoConversions, LanguageAndCountryNames) {
  struct Case {
    const char *value, *shown;
  };
  // Only a leading ISO code of two lower-case letters is dropped.
  for (const Case &c : {Case{"en English", "English"}, Case{"gb United Kingdom", "United Kingdom"},
                        Case{"us", "us"}, Case{"", ""}, Case{"English", "English"},
                        Case{"e1 Odd", "e1 Odd"}, Case{"engl Long code", "engl Long code"},
                        Case{"Sri Lanka", "Sri Lanka"}, Case{"New Zealand", "New Zealand"},
                        Case{"GB United Kingdom", "GB United Kingdom"},
                        Case{"eng English", "eng English"}, Case{"nz New Zealand", "New Zealand"}}) {
    // Both functions follow the same rule, so each value goes through both. A lone "us" stays,
    // since no name follows the code.
    EXPECT_EQ(taken(skype_country_name(c.value)), c.shown) << c.value;
    EXPECT_EQ(taken(skype_language_name(c.value)), c.shown) << c.value;
  }
}

TEST(BalanceText, HundredthsOfTheCurrency) {
  struct Case {
    const char *balance, *currency, *shown;
  };
  // The number is padded to keep two decimals, so 5 becomes 0.05. Without a currency the space
  // before the amount goes too, and "12ab" counts as 12.
  for (const Case &c : {Case{"1234", "EUR", "EUR 12.34"}, Case{"5", "EUR", "EUR 0.05"},
                        Case{"0", "USD", "USD 0.00"}, Case{"250", "", "2.50"},
                        Case{"12ab", "GBP", "GBP 0.12"}})
    EXPECT_EQ(taken(skype_format_balance(c.balance, c.currency)), c.shown) << c.balance;
}

TEST(VersionCompare, ServerNewerOnlyWhereTheFirstDifferenceIsGreater) {
  struct Case {
    const char *local, *server;
    bool newer;
  };
  const Case cases[] = {
      {"2.0.0.72", "2.0.0.72", false}, {"2.0.0.72", "2.0.0.73", true},
      {"2.0.0.72", "2.1.0.0", true},   {"2.0.0.72", "3.0.0.0", true},
      {"2.1.0.81", "2.0.0.99", false}, {"2.1.0.81", "2.1", false},
      {"2.1", "2.1.0.0", false},       {"2.1", "2.1.0.1", true},
      {"2.1.0.81", "", false},         {"2.1.0.81", "<html>", false},
      {"", "0.0.0.1", true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(skype_version_is_newer(c.local, c.server), c.newer) << c.local << " vs " << c.server;
}

TEST(CallType, TextBeforeTheUnderscoreAtMostEightCharacters) {
  struct Case {
    const char *reply, *type;
  };
  // INCOMING and OUTGOING both have eight letters, so the limit cuts just the X from INCOMINGX. A
  // reply about another property than TYPE gives an empty type.
  for (const Case &c : {Case{"CALL 7 TYPE INCOMING_P2P", "INCOMING"},
                        Case{"CALL 7 TYPE INCOMING", "INCOMING"},
                        Case{"CALL 7 TYPE OUTGOING_PSTN", "OUTGOING"},
                        Case{"CALL 7 TYPE INCOMINGX_P2P", "INCOMING"},
                        Case{"CALL 7 TYPE _P2P", ""}, Case{"", ""},
                        Case{"CALL 7 STATUS INCOMING_P2P", ""}})
    EXPECT_EQ(skype_call_type(c.reply), c.type) << c.reply;
}

TEST(TransferFailures, ReasonsAndTheirTexts) {
  struct Case {
    const char *reason, *text;
  };
  // Local and remote errors share a text, and the partner's name appears only where the text has a
  // place for it. A null result means that there is no text for the reason.
  const Case cases[] = {
      {"SENDER_NOT_AUTHORIZED", "Not Authorized"},
      {"FAILED_READ", "Read error"},
      {"FAILED_REMOTE_READ", "Read error"},
      {"FAILED_WRITE", "Write error"},
      {"FAILED_REMOTE_WRITE", "Write error"},
      {"REMOTE_DOES_NOT_SUPPORT_FT",
       "Unable to send file to alice, user does not support file transfers"},
      {"REMOTE_OFFLINE_FOR_TOO_LONG", "Recipient Unavailable"},
      {"UNKNOWN", "(null)"},
      {"REMOTELY_CANCELLED", "(null)"},
      {"SOMETHING_NEW", "(null)"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(taken(skype_transfer_failure_text(c.reason, "alice")), c.text) << c.reason;
  EXPECT_EQ(skype_parse_long("  -42kB"), -42);
  EXPECT_EQ(skype_parse_long("kB"), 0);
}

}  // namespace
