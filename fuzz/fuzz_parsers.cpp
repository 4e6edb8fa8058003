// SPDX-License-Identifier: GPL-2.0-or-later
// The pure parsers and text helpers, each run on the whole input (as a C
// string where the function takes one) and checked for what its callers
// rely on.
#include "channel/contacts_parsing.h"
#include "channel/glib_ptr.h"
#include "channel/skype_helpers.h"
#include "fuzz/fuzz_support.h"

#include <climits>
#include <cstring>

namespace {

// Runs the text parsers and markup helpers on one fuzz input and aborts through fuzz::require when
// a result breaks a property. The entry point at the end makes two strings, the raw bytes and the
// part before the first NUL, and gives each check the one that suits the function under test.
// Several checks work out the expected result a second, simpler way and compare. read_back turns
// markup into plain text so that it can be compared at all. without and has_controls step by UTF-8
// characters, so their callers establish validity first.
bool valid_utf8(std::string_view text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// Markup made from plain text has no tag but <BR>, and every '&' starts one
// of the four entities. Returns the plain text it stands for.
std::string read_back(const char *markup) {
  // No entry is the start of another, so the order of the table does not affect which one matches.
  static constexpr const char *kEntities[][2] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}, {"&quot;", "\""}, {"<BR>", "\n"}};
  std::string plain;
  // The header has no increment: each pass advances p either by a whole entity or by one plain
  // byte. For example, "a&lt;b<BR>" reads back as a, <, b and a line feed.
  for (const char *p = markup; *p != '\0';) {
    bool matched = false;
    for (const auto &entity : kEntities) {
      const std::size_t n = std::strlen(entity[0]);
      if (std::strncmp(p, entity[0], n) == 0) {
        plain += entity[1];
        p += n;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    // Reached only when no entity starts here, so a bare '&', a tag other than <BR>, or a raw line
    // break ends the run.
    fuzz::require(std::strchr("<>&\"\r\n", *p) == nullptr, "markup holds a raw special character");
    plain += *p++;
  }
  return plain;
}

// The text (valid UTF-8) without the characters `drop` says to leave out.
template <typename Drop>
std::string without(const std::string &text, Drop drop) {
  // Copies each kept character with all its bytes. The step length comes from the lead byte, so
  // invalid UTF-8 could carry p past the terminator.
  std::string kept;
  for (const char *p = text.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
    if (!drop(g_utf8_get_char(p))) kept.append(p, g_utf8_next_char(p) - p);
  }
  return kept;
}

// Needs valid UTF-8. Testing code points rather than bytes also catches the controls U+0080 to
// U+009F, which take two bytes each.
bool has_controls(const char *text, bool line_feeds_allowed) {
  for (const char *p = text; *p != '\0'; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (g_unichar_iscntrl(c) && !(line_feeds_allowed && c == '\n')) return true;
  }
  return false;
}

// Plain text to markup: carriage returns dropped, line feeds as <BR>.
void check_html(const std::string &text) {
  GCharPtr markup(skype_strdup_withhtml(text.c_str()));
  const std::string plain = read_back(markup.get());
  std::string expected;
  for (const char c : text) {
    if (c != '\r') expected += c;
  }
  fuzz::require(plain == expected, "markup does not read back as the plain text");
  // Invalid input is allowed here and its bytes must survive the round trip; valid output is
  // demanded only for valid input.
  if (valid_utf8(text)) fuzz::require(valid_utf8(markup.get()), "markup of UTF-8 text is no UTF-8");
}

// A mood as a status text: UTF-8 without control characters, whatever came in;
// for UTF-8 input the text itself with line feeds as spaces and controls gone.
void check_mood(const std::string &text) {
  GCharPtr mood(skype_mood_status_text(text.c_str()));
  // Must come before has_controls, which may only walk valid UTF-8.
  fuzz::require(valid_utf8(mood.get()), "a status text that is no UTF-8");
  const std::string plain = read_back(mood.get());
  // read_back turns <BR> into a line feed, and line feeds are not allowed here, so a status text
  // with <BR> fails too.
  fuzz::require(!has_controls(plain.c_str(), false), "a status text with a control character");
  if (!valid_utf8(text)) return;
  std::string one_line = text;
  // Done before the controls are removed, because a line feed is itself a control and would vanish
  // without leaving a space: "a\nb\tc" must become "a bc".
  for (char &c : one_line) c = c == '\n' ? ' ' : c;
  fuzz::require(plain == without(one_line, g_unichar_iscntrl), "a status text lost more than its controls");
}

// Takes the raw input, NULs included, and tries both modes. "a\x01\nb" must give "ab" without line
// feeds and "a\nb" with them.
void check_strip_controls(const std::string &raw) {
  for (const bool keep_line_feeds : {false, true}) {
    GCharPtr stripped(skype_strip_controls(raw, keep_line_feeds));
    fuzz::require(valid_utf8(stripped.get()), "stripped text that is no UTF-8");
    fuzz::require(!has_controls(stripped.get(), keep_line_feeds), "a control character left in");
    const std::string text = raw.substr(0, raw.find('\0'));
    // The exact result is compared only for valid input without a NUL; for other input just the
    // two checks above apply.
    if (raw.find('\0') == std::string::npos && valid_utf8(text)) {
      const std::string expected = without(text, [keep_line_feeds](gunichar c) {
        return g_unichar_iscntrl(c) && !(keep_line_feeds && c == '\n');
      });
      fuzz::require(expected == stripped.get(), "stripping dropped more than control characters");
    }
  }
}

void check_list(const std::string &text) {
  GStrvPtr entries = skype_split_list(text);
  fuzz::require(entries != nullptr, "skype_split_list gave NULL");
  std::size_t count = 0;
  // Walks to the terminating NULL. Empty entries count but skip the trim and lookup checks, which
  // also keeps length - 1 from wrapping.
  for (gchar **entry = entries.get(); *entry != nullptr; ++entry, ++count) {
    const std::size_t length = std::strlen(*entry);
    if (length > 0) {
      fuzz::require(!g_ascii_isspace((*entry)[0]) && !g_ascii_isspace((*entry)[length - 1]),
                    "list entry not trimmed");
      fuzz::require(skype_list_contains(entries.get(), *entry), "skype_list_contains misses an entry");
    }
  }
  std::size_t separators = 0;
  // Resumes after both characters of a match, so separators never overlap. "a, , b" has two and
  // must give three entries; empty text has none and must give one.
  for (std::size_t at = text.find(", "); at != std::string::npos; at = text.find(", ", at + 2))
    ++separators;
  fuzz::require(count == separators + 1, "a list of n separators must give n+1 entries");
  fuzz::require(!skype_list_contains(entries.get(), ""), "the empty name is never listed");

  GStrvPtr reply_list = skype_split_reply_list(text.c_str());
  fuzz::require((reply_list != nullptr) == (text.find(' ') != std::string::npos),
                "skype_split_reply_list: NULL exactly when the reply holds no space");
}

void check_name(const std::string &text) {
  bool expected = !text.empty();
  // The unsigned type matters: bytes from 0x80 up count as greater than a space, so non-ASCII
  // names are expected to be valid.
  for (const unsigned char c : text) expected = expected && c > ' ' && c != 0x7f;
  fuzz::require(skype_is_valid_name(text.c_str()) == expected, "skype_is_valid_name is wrong");
}

void check_group_numbers(std::string_view text) {
  const int number = skype_parse_group_number(text);
  fuzz::require(number >= 0, "negative group number");
  bool digits_only = !text.empty();
  for (const char c : text) digits_only = digits_only && c >= '0' && c <= '9';
  if (!digits_only) fuzz::require(number == 0, "a group number from something that is not digits");
  if (digits_only) {
    // For all zeros the search gives npos, which min turns into the text's length, leaving
    // significant empty instead of making substr throw.
    const std::size_t first = std::min(text.find_first_not_of('0'), text.size());
    const std::string_view significant = text.substr(first);
    // Strings of equal length made of digits sort as their numbers do. With a 32-bit int,
    // "002147483647" fits after its zeros are cut, while "2147483648" must be read as 0.
    const bool fits = significant.size() < 10 ||
                      (significant.size() == 10 && significant <= std::to_string(INT_MAX));
    fuzz::require(!fits || number == std::atoi(std::string(significant.empty() ? "0" : significant).c_str()),
                  "group number misread");
    if (!fits) fuzz::require(number == 0, "a group number too large for an int read as one");
  }

  const SkypeGroupReply reply = skype_parse_group_reply(text);
  fuzz::require(reply.number >= 0, "negative group number in a reply");
  if (reply.has_value) {
    // Compares addresses, not contents: the value must be a view into text itself that ends where
    // text ends.
    fuzz::require(reply.value.data() >= text.data() &&
                      reply.value.data() + reply.value.size() == text.data() + text.size(),
                  "the value of a group reply is not the rest of the reply");
  }
  fuzz::require(skype_parse_created_group(text) >= 0, "negative created group");
}

void check_reply_value(const std::string &text) {
  // Any input serves as echo plus value: "abcd" is split into echo "ab" and value "cd".
  const std::size_t cut = text.size() / 2;
  const std::string_view echo = std::string_view(text).substr(0, cut);
  const std::string_view value = skype_reply_value(text, echo);
  fuzz::require(value == std::string_view(text).substr(cut), "the value after a matching echo");
  const std::string other_echo = std::string(echo) + "x";
  const std::string_view none = skype_reply_value(text, other_echo);
  // The added x may happen to match, as in "abxd" with echo "abx", and then a value is legitimate.
  fuzz::require(none.empty() || text.compare(0, other_echo.size(), other_echo) == 0,
                "a value after an echo that does not match");
  GCharPtr copy(skype_strdup_view(value));
  // The value may hold NULs, at which strlen stops, so only the length of the copy is compared.
  fuzz::require(copy != nullptr && std::string_view(copy.get()) == value.substr(0, std::strlen(copy.get())),
                "skype_strdup_view lost the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char *>(data), size);
  const std::string text = raw.substr(0, raw.find('\0'));  // what a C string holds

  check_html(text);
  check_mood(text);
  check_strip_controls(raw);

  check_list(text);
  check_name(text);
  check_group_numbers(raw);
  check_reply_value(raw);

  // The parity of the size sets the flag, so both of its values are reached without using up an
  // input byte.
  const SkypeContactStatus status = skype_contact_status(raw, size % 2 == 0);
  fuzz::require(status.primitive != PURPLE_STATUS_UNSET || (!status.ask_mood && !status.skypeout),
                "an unknown status word asks for more");
  return 0;
}
