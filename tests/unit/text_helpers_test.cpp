// SPDX-License-Identifier: GPL-2.0-or-later
// The pure helpers: markup escaping, reply values, dates, and the protocol
// record's stateless callbacks.
#include "channel/glib_ptr.h"
#include "channel/skype_helpers.h"
#include "plugin/libskype.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

std::string take(gchar *text) {
  GCharPtr owned(text);
  return owned ? std::string(owned.get()) : std::string("<null>");
}

TEST(StrdupWithHtml, EscapesMarkupAndLineBreaks) {
  struct Case {
    const char *in;
    const char *out;
  };
  const Case cases[] = {
      {"", ""},
      {"one\r\ntwo", "one<BR>two"},
      {"a<b", "a&lt;b"},
      {"a>b & \"c\"", "a&gt;b &amp; &quot;c&quot;"},
      {"it's", "it's"},                    // the apostrophe stays
      {"&lt;", "&amp;lt;"},                // entities are escaped again
      {"gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},  // UTF-8 passes unchanged
      {"\r\r\n\n", "<BR><BR>"},
      {"100% %n %s", "100% %n %s"},
  };
  for (const Case &c : cases) EXPECT_EQ(take(skype_strdup_withhtml(c.in)), c.out) << c.in;
}

TEST(StrdupWithHtml, NullIsACriticalWarningAndNull) {
  // The warning goes through GLib's log handler; make sure it is not fatal here.
  const GLogLevelFlags old = g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK));
  EXPECT_EQ(skype_strdup_withhtml(nullptr), nullptr);
  g_log_set_always_fatal(old);
}

TEST(ReplyValue, TakesTheValueOnlyAfterTheExactEcho) {
  const std::string_view echo = "USER abcdefg FULLNAME ";
  EXPECT_EQ(skype_reply_value("USER abcdefg FULLNAME Ada Lovelace", echo), "Ada Lovelace");
  EXPECT_EQ(skype_reply_value("USER abcdefg FULLNAME ", echo), "");
  EXPECT_EQ(skype_reply_value("", echo), "");
  // An answer that echoes another question has no value for this one, also
  // when its echo has the same length, or one that would start the value
  // inside a character.
  EXPECT_EQ(skype_reply_value("XXXX xxxxxxx XXXXXXXX value", echo), "");
  EXPECT_EQ(skype_reply_value("USER abcdefgh FULLNAME \xc3\xa9t\xc3\xa9", echo), "");
}

TEST(StripControls, DropsControlCharactersOfValidUtf8) {
  struct Case {
    const char *in;
    bool keep_line_feeds;
    const char *out;
  };
  const Case cases[] = {
      {"", false, ""},
      {"Ann \xc3\x84rger", false, "Ann \xc3\x84rger"},
      {"a\x01" "b\tc\rd\ne\x1b[1m\x7f", false, "abcde[1m"},
      {"line one\nline\ttwo\r", true, "line one\nlinetwo"},
      {"\xc2\x80\xc2\x9fx\xc2\xa0", false, "x\xc2\xa0"},  // C1 controls; no-break space stays
      // Text that is no UTF-8 is made valid first, never cut inside a character.
      {"bad\xff\x01" "end\xc3", false, "bad\xef\xbf\xbd" "end\xef\xbf\xbd"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(take(skype_strip_controls(c.in, c.keep_line_feeds)), c.out) << c.in;
}

TEST(StripControls, MessageTextsKeepTabsAndLineFeedsOnly) {
  struct Case {
    const char *in;
    const char *out;
  };
  const Case cases[] = {
      {"\x01VERSION\x01", "VERSION"},
      {"\x01" "DCC SEND evil.sh 0 0 1\x01", "DCC SEND evil.sh 0 0 1"},
      {"a\tb\r\nc\x07\x1b[31m\x7f\xc2\x85", "a\tb\nc[31m"},
      {"\x02\x03", ""},
      {"bad\xff\x01", "bad\xef\xbf\xbd"},
  };
  for (const Case &c : cases) EXPECT_EQ(take(skype_strip_message_controls(c.in)), c.out) << c.in;
  EXPECT_EQ(take(skype_outgoing_text("<b>\x01PING 1\x01</b>")), "PING 1");
  EXPECT_EQ(take(skype_outgoing_text(nullptr)), "");
}

TEST(FileNameShown, OnlyTheLastPathComponent) {
  struct Case {
    const char *in;
    const char *out;
  };
  const Case cases[] = {
      {"notes.txt", "notes.txt"},
      {"../../.bashrc", ".bashrc"},
      {"/etc/passwd", "passwd"},
      {"C:\\Users\\a\\photo.jpg", "photo.jpg"},
      {"dir/", ""},
      {"..", ""},
      {"a/.", ""},
      {"", ""},
      {"bell\x07.txt", "bell.txt"},
      {"x/\x01/y", "y"},
  };
  for (const Case &c : cases) EXPECT_EQ(take(skype_file_name_shown(c.in)), c.out) << c.in;
}

TEST(TimestampToDatetime, EpochInLocalLongFormat) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct tm epoch {};
  time_t zero = 0;
  localtime_r(&zero, &epoch);
  EXPECT_EQ(take(skype_format_timestamp(0)), purple_date_format_long(&epoch));
  EXPECT_NE(take(skype_format_timestamp(0)).find("70"), std::string::npos);  // C locale: 01/01/70
}

TEST(ProtocolCallbacks, NormalizeLowersTheWholeUtf8Text) {
  EXPECT_STREQ(skype_normalize(nullptr, "Echo.Bravo"), "echo.bravo");
  EXPECT_STREQ(skype_normalize(nullptr, "\xc3\x84nne"), "\xc3\xa4nne");  // Änne
  EXPECT_STREQ(skype_normalize(nullptr, "already.small"), "already.small");
  // libpurple normalizes names from anywhere, accounts.xml included: a cut
  // character must not make the lowering read past the text.
  EXPECT_STREQ(skype_normalize(nullptr, "Ab\xc3"), "ab\xef\xbf\xbd");
  EXPECT_STREQ(skype_normalize(nullptr, "\xffX"), "\xef\xbf\xbdx");
}

TEST(ProtocolCallbacks, ListIconWithoutBuddyAndOfflineMessages) {
  EXPECT_STREQ(skype_list_icon(nullptr, nullptr), "skype");
  EXPECT_TRUE(skype_offline_msg(nullptr));
}

TEST(ProtocolCallbacks, SendRawTakesAtMostLenBytes) {
  // Without a connection nothing is sent; the count is what matters here.
  EXPECT_EQ(skype_send_raw(nullptr, "GET USERSTATUS", 14), 14);
  EXPECT_EQ(skype_send_raw(nullptr, "GET USERSTATUS", 3), 3);
  EXPECT_EQ(skype_send_raw(nullptr, "PING\0junk", 9), 4);
  EXPECT_EQ(skype_send_raw(nullptr, nullptr, 5), 0);
}

}  // namespace
