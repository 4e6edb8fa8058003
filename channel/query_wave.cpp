/*
 * Starts a whole list of GET queries before waiting for the first reply, then collects the replies
 * in the same order. Reading values builds on that wave: query and reply are paired by index, and
 * the echoed words are cut off.
 */
#include "channel/query_wave.h"

#include "channel/skype_helpers.h"
#include "channel/skype_messaging.h"

#include <cstdint>

namespace {

constexpr std::string_view kGet = "GET ";

}  // namespace

// For "GET USER bob FULLNAME" the echo is "USER bob FULLNAME ", so the reply "USER bob FULLNAME
// Bob B" yields "Bob B".
std::string skype_value_after_echo(const std::string &query, const char *reply) {
  if (reply == nullptr || query.compare(0, kGet.size(), kGet) != 0) return {};
  // The echo is the query without "GET ", followed by one space.
  const std::string echo = query.substr(kGet.size()) + " ";
  return std::string(skype_reply_value(reply, echo));
}

std::vector<GCharPtr> skype_query_replies(const std::vector<std::string> &queries) {
  std::vector<std::uint32_t> numbers;
  numbers.reserve(queries.size());
  // The query goes in as an argument of "%s", so a '%' in it is not read as a format.
  for (const std::string &query : queries)
    numbers.push_back(skype_send_message_start("%s", query.c_str()));
  std::vector<GCharPtr> replies;
  replies.reserve(queries.size());
  for (const std::uint32_t number : numbers)
    replies.emplace_back(skype_send_message_finish(number));
  return replies;
}

std::vector<std::string> skype_query_values(const std::vector<std::string> &queries) {
  const std::vector<GCharPtr> replies = skype_query_replies(queries);
  std::vector<std::string> values;
  values.reserve(queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i)
    values.push_back(skype_value_after_echo(queries[i], replies[i].get()));
  return values;
}
