// What each channel of a post gets: links found and tagged, the texts and
// comments per network, the lengths each network counts, the preview's
// problems and notices, and the channel set-up rules.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/social/compose.hpp"
#include "engine/social/networks.hpp"
#include "engine/social/web_url.hpp"

namespace tarvo_engine::social {
namespace {

using Json = nlohmann::ordered_json;

// Builds a target whose id and name come from the network, so target("x") is called "My x", the
// name that the length problems quote. A text left as nullopt falls back to the post's own text,
// while an empty string is a text of its own and replaces it.
PostTarget target(const std::string& network, std::optional<std::string> text = std::nullopt,
                  std::optional<std::string> comment = std::nullopt) {
  PostTarget t;
  t.channel_id = "c-" + network;
  t.network = network;
  t.name = "My " + network;
  t.text = std::move(text);
  t.first_comment = std::move(comment);
  return t;
}

// Cuts each link out of the text by its start and end, which are byte offsets with the end
// excluded. A link that is one byte off shows up here as a wrong string.
std::vector<std::string> found(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : links(text)) out.push_back(text.substr(l.start, l.end - l.start));
  return out;
}

TEST(SocialLinks, AreFoundWhereTheSchemeStandsAlone) {
  struct Case {
    std::string text;
    std::vector<std::string> links;
  };
  // A scheme glued to a word before it gives no link, and neither does a scheme with nothing
  // usable after it. Sentence marks at the end are dropped along with unmatched brackets: in
  // "{x}]})" the last three go and the "}" that closes "{x" stays. A bracket in the middle is
  // never trimmed, so "a(b)c" keeps its own.
  const std::vector<Case> cases = {
      {"See https://a.example/x, then more", {"https://a.example/x"}},
      {"glued:https://a.example/x", {}},
      {"[https://a.example/x] (http://b.example/y)", {"https://a.example/x", "http://b.example/y"}},
      {"https:// and https://) alone", {}},
      {"first http://a.example then https://b.example.", {"http://a.example", "https://b.example"}},
      // A bracket the link opened and closes is the link's own; one it did
      // not open goes.
      {"(see https://en.example/wiki/Go_(game))", {"https://en.example/wiki/Go_(game)"}},
      {"See https://en.wikipedia.org/wiki/Mercury_(planet) today", {"https://en.wikipedia.org/wiki/Mercury_(planet)"}},
      {"https://a.example/x_(y)_(z)).", {"https://a.example/x_(y)_(z)"}},
      {"[https://a.example/list[1]]", {"https://a.example/list[1]"}},
      {"(https://a.example/a(b)c)).", {"https://a.example/a(b)c"}},
      {"https://a.example/{x}]})", {"https://a.example/{x}"}},
      {"[see https://a.example/[a](b)]!", {"https://a.example/[a](b)"}},
      {"https://a.example/x)", {"https://a.example/x"}},
      {"\u3000https://a.example/\u00e9", {"https://a.example/\u00e9"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.text), c.links) << c.text;
}

// A text as long as a post body can be, all of links of one scheme, gives
// every link, each where it stands.
TEST(SocialLinks, AreFoundInALongTextOfManyLinksAtOnce) {
  std::string text;
  std::vector<std::string> written;
  // Stops a little short of 2 MiB. Every seventh https link is followed by an http one, and both
  // go into the expected list in text order, so the comparison below also checks the order across
  // the two schemes.
  for (std::size_t n = 0; text.size() < (2u << 20) - 40; ++n) {
    written.push_back("https://a" + std::to_string(n) + ".example/p");
    text += written.back() + (n % 7 == 6 ? " http://b.example " : " ");
    if (n % 7 == 6) written.push_back("http://b.example");
  }
  const auto found = links(text);
  // Stops the test when the counts differ, because the loop below uses one index for both lists.
  ASSERT_EQ(found.size(), written.size());
  for (std::size_t i = 0; i < found.size(); ++i)
    ASSERT_EQ(text.substr(found[i].start, found[i].end - found[i].start), written[i]) << i;
}

// A link followed by a long run of closing brackets is trimmed in one read
// of the run, not by reading the link again for every bracket it drops.
TEST(SocialLinks, LoseALongRunOfClosingBracketsAtOnce) {
  const std::string link = "https://a.example/x_(y)";
  // The link's own closing bracket comes first in a row of 400,001. That one has an opening
  // partner and must stay; the other 400,000 go.
  const std::string text = link + std::string(400'000, ')') + " then";
  const auto started = std::chrono::steady_clock::now();
  const auto found = links(text);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(text.substr(found[0].start, found[0].end - found[0].start), link);
  // The bound is loose on purpose for slow machines, yet reading the link again for each dropped
  // bracket would mean about 400,000 times 200,000, or 80 billion, character reads, which does not
  // fit in it.
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST(SocialLinks, AreTaggedOnceInTheBrowsersForm) {
  // The defaults are tagging on, the target's network as source, "social" as medium and "qel" as
  // campaign, as the expected links below spell out.
  Utm on;
  struct Case {
    std::string text;
    std::string network;
    std::string tagged;
  };
  // A tagged link is rewritten the way a browser would: lower-case host, "/" for an empty path,
  // punycode, dot segments resolved, port 443 dropped for https but 8080 kept. The tags go before
  // any fragment. A link that already has utm_medium is left as typed, but the check is
  // case-sensitive, so UTM_medium does not stop the tags.
  const std::vector<Case> cases = {
      {"Read https://A.Example?x=1.", "bluesky",
       "Read https://a.example/?x=1&utm_source=bluesky&utm_medium=social&utm_campaign=qel."},
      {"See https://en.wikipedia.org/wiki/Mercury_(planet) today", "facebook",
       "See https://en.wikipedia.org/wiki/Mercury_(planet)?utm_source=facebook&utm_medium=social&utm_campaign=qel "
       "today"},
      {"https://a.example/p?utm_medium=mail", "x", "https://a.example/p?utm_medium=mail"},
      {"https://a.example/p?UTM_medium=mail#top", "x",
       "https://a.example/p?UTM_medium=mail&utm_source=x&utm_medium=social&utm_campaign=qel#top"},
      {"https://a.example/p?#f", "mastodon",
       "https://a.example/p?utm_source=mastodon&utm_medium=social&utm_campaign=qel#f"},
      {"https://B\u00fccher.example:443/a/./b/../c d", "custom",
       "https://xn--bcher-kva.example/a/c?utm_source=custom&utm_medium=social&utm_campaign=qel d"},
      {"http://0x7f.1:8080/\u00e9", "x",
       "http://127.0.0.1:8080/%C3%A9?utm_source=x&utm_medium=social&utm_campaign=qel"},
  };
  for (const auto& c : cases) EXPECT_EQ(tag_links(c.text, on, target(c.network)), c.tagged) << c.text;

  // The user's values replace the defaults and are form-encoded, so a space becomes "+" and "~"
  // becomes "%7E". An empty medium still writes its pair, with nothing after the equals sign.
  Utm own{true, "news letter", "", "fall~sale"};
  EXPECT_EQ(tag_links("https://a.example", own, target("x")),
            "https://a.example/?utm_source=news+letter&utm_medium=&utm_campaign=fall%7Esale");
  // With tagging off the text comes back byte for byte; even the upper-case scheme and host are
  // not normalised.
  Utm off{false, {}, {}, {}};
  EXPECT_EQ(tag_links("Read HTTPS://A.Example ok https://A.Example", off, target("x")),
            "Read HTTPS://A.Example ok https://A.Example");
}

TEST(SocialCompose, EachTargetGetsItsTextAndTheCommentsItsNetworkTakes) {
  SocialPost post;
  post.text = "Main";
  post.first_comment = "More at https://a.example";
  // An empty text set on the channel counts as set, so "Main" does not come back in its place.
  EXPECT_EQ(final_text(post, target("x", "")), "");
  EXPECT_EQ(final_text(post, target("x")), "Main");
  // The comment is tagged for the same network as the post, so its links carry that network as
  // source.
  EXPECT_EQ(final_comment(post, target("mastodon")),
            "More at https://a.example/?utm_source=mastodon&utm_medium=social&utm_campaign=qel");
  // A comment set on the channel wins over the post's comment.
  EXPECT_EQ(final_comment(post, target("bluesky", {}, "own")), "own");
  // These networks get no first comment at all, so even one written for the channel itself is
  // dropped.
  for (const char* n : {"linkedin", "threads", "discord", "telegram", "x", "custom"}) {
    EXPECT_EQ(final_comment(post, target(n, {}, "own")), "") << n;
  }
}

TEST(SocialLengths, CountAsEachNetworkCounts) {
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D"
      "\xF0\x9F\x91\xA6";  // seven code points, one grapheme
  // 140 characters of three bytes each. X gives each a weight of two, so they fill its limit
  // exactly: 140 x 2 = 280.
  std::string cjk;
  for (int i = 0; i < 140; ++i) cjk += "\xE4\xB8\x80";
  struct Case {
    std::string network;
    std::string text;
    std::uint64_t length;
  };
  // X counts a link as 23 whatever its length, a bare domain included, and an emoji sequence as 2;
  // it neither merges "e" with its combining accent nor joins "\r\n". Threads counts one for a
  // plain letter but the UTF-8 bytes of an emoji or arrow, so 4 and 3. Mastodon also takes 23 for
  // a link, here one of 18 + 182 = 200 characters. The others count graphemes, which makes the
  // whole family 1.
  const std::vector<Case> cases = {
      {"x", "", 0},
      {"x", "https://a.example/a-very-long-path", 23},
      {"x", " https://a.example/p", 24},
      {"x", std::string(280, 'a'), 280},
      {"x", cjk, 280},
      {"x", "\xE2\x9D\xA4\xEF\xB8\x8F", 2},
      {"x", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 2},
      {"x", family, 2},
      {"x", "qel.app", 23},
      {"x", "qel.app ", 24},
      {"x", "v1.2", 4},
      {"x", "e.g", 3},
      {"x", "me@qel.app", 10},
      {"x", "notes.txt", 23},
      {"x", "\r\n", 2},
      {"x", "e\xCC\x81", 2},
      {"x", "\xC3\xA9", 1},
      {"threads", std::string(500, 'a'), 500},
      {"threads", "\xF0\x9F\x98\x80", 4},
      {"threads", "\xE2\x86\x92", 3},
      {"mastodon", "https://a.example/" + std::string(182, 'p'), 23},
      {"mastodon", family + " ok", 4},
      {"bluesky", family, 1},
      {"facebook", family, 1},
      {"linkedin", family, 1},
      {"discord", family, 1},
      {"telegram", family, 1},
      {"bluesky", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(network_length(c.network, c.text), c.length) << c.network << ": " << c.text;
  }
  // A bare domain or an ftp address is a link here, but the domain inside an email address is not.
  // This matters for cost: the preview test below expects the higher X price for a text of just
  // "qel.app".
  EXPECT_TRUE(x::has_link("see qel.app today"));
  EXPECT_TRUE(x::has_link("ftp://files"));
  EXPECT_TRUE(x::has_link("at https://a.example"));
  EXPECT_FALSE(x::has_link("write me@qel.app"));
}

TEST(SocialPreview, ListsTheProblemsAndNoticesOfEachTarget) {
  SocialPost post;
  // With no channels there is no preview to hang a problem on, so it comes only in the second,
  // overall list.
  auto [none, none_problems] = preview(post);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none_problems, (std::vector<std::string>{"Choose a channel."}));

  // One character past X's 280 but within Bluesky's 300, so the same text is a length problem on
  // one channel and not on the other.
  post.text = std::string(281, 'a');
  post.first_comment = "thanks";
  post.channels = {target("x"), target("threads"), target("bluesky")};
  // One image breaks three X rules at once: it is a GIF, it is one byte over 2,000,000, and its
  // alt text is one character over 1000.
  post.media.push_back({"m1", 0, "big.gif", "image/gif", 10, 10, 2'000'001, std::string(1001, 'a')});
  auto [previews, problems] = preview(post);
  ASSERT_EQ(previews.size(), 3u);
  // The whole list is compared, so the order is fixed too: the text's length first, then the
  // image's size, type and alt text.
  EXPECT_EQ(previews[0].problems,
            (std::vector<std::string>{"My x takes 280 characters; this is 281.",
                                      "big.gif is larger than X takes (2000 KB at most).",
                                      "X takes JPEG or PNG images.", "Alt text takes 1000 characters at most."}));
  // A dropped first comment and the price are notices, not problems.
  EXPECT_EQ(
      previews[0].notices,
      (std::vector<std::string>{"X gets no first comment.",
                                "X charges your X account about $0.020 for this post (X's price on 1 Dec 2026)."}));
  EXPECT_EQ(previews[1].problems[0], "Threads can't take images from qel yet.");
  EXPECT_EQ(previews[2].first_comment, "thanks");
  // The dumps are compared as strings, and ordered_json keeps insertion order, so this fixes the
  // order of the keys as well as their values. No notices must give an empty array, not null.
  EXPECT_EQ(to_json(previews[2]).dump(), Json({{"channelId", "c-bluesky"},
                                               {"text", post.text},
                                               {"firstComment", "thanks"},
                                               {"length", 281},
                                               {"maxLength", 300},
                                               {"problems", previews[2].problems},
                                               {"notices", Json::array()}})
                                             .dump());
  // The overall list is the channels' lists joined in channel order. The sum below shows that no
  // problem is lost, merged or added on the way.
  EXPECT_EQ(problems.front(), "My x takes 280 characters; this is 281.");
  EXPECT_EQ(problems.size(), previews[0].problems.size() + previews[1].problems.size() + previews[2].problems.size());

  SocialPost linked;
  linked.text = "qel.app";
  linked.channels = {target("x")};
  EXPECT_EQ(target_preview(linked, linked.channels[0]).notices,
            (std::vector<std::string>{
                "X charges your X account about $0.200, as it has a link, for this post (X's price on 1 Dec 2026)."}));
  SocialPost empty;
  // Text of nothing but white space counts as no text.
  empty.text = " \n";
  EXPECT_EQ(target_preview(empty, target("discord")).problems,
            (std::vector<std::string>{"Write something or add an image."}));
  SocialPost heavy;
  // 300 graphemes are exactly Bluesky's limit, so the length passes and only the byte rule is left
  // to fail: 300 x 11 = 3300, over 3000.
  for (int i = 0; i < 300; ++i) heavy.text += "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";  // 11 bytes, 1 grapheme
  EXPECT_EQ(target_preview(heavy, target("bluesky")).problems,
            (std::vector<std::string>{"Bluesky takes 3000 bytes of text; this is 3300. Use fewer emoji or symbols."}));
}

TEST(SocialNetworks, DescribeTheEightNetworksInOrder) {
  std::vector<std::string> ids;
  for (const auto& n : networks_table()) ids.emplace_back(n.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"bluesky", "facebook", "linkedin", "threads", "mastodon", "discord",
                                           "telegram", "x"}));
  // Ids are matched case-sensitively, and an unknown one gives a null pointer.
  EXPECT_EQ(network("X"), nullptr);
  auto j = to_json(*network("telegram"));
  EXPECT_EQ(j["maxTextWithImages"], 1024);
  EXPECT_EQ(j["fields"][0].dump(), R"({"key":"chat","label":"Channel","placeholder":"@yourchannel","secret":false})");
  std::vector<std::string> keys;
  // Walks the keys in the order they were written, so the comparison fails if a key moves, not
  // only if one is missing.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "maxText", "maxImages", "maxImageBytes", "imageTypes",
                                            "maxAlt", "firstComment", "utmSource", "maxTextWithImages", "fields",
                                            "help", "docs", "browser"}));
}

TEST(SocialNetworks, SetUpRulesReadWhatTheUserTyped) {
  const std::string server_error = "Type the server's address, such as mastodon.social.";
  struct Case {
    std::string typed;
    std::string result;
  };
  // Only the host, in lower case, and a port survive; a path, query or fragment is cut off. Plain
  // http and a name without a dot are refused.
  const std::vector<Case> servers = {
      {"mastodon.social", "https://mastodon.social"},
      {"https://Mastodon.Social/@me?x#y", "https://mastodon.social"},
      {"social.example:8443", "https://social.example:8443"},
      {"http://mastodon.social", server_error},
      {"localhost", server_error},
  };
  for (const auto& c : servers) {
    auto r = networks::server(c.typed);
    // Shows the value or the error's message as one string, so a single table can hold both
    // outcomes.
    EXPECT_EQ(r ? *r : r.error().message, c.result) << c.typed;
  }
  const std::string hook_error =
      "Paste the webhook URL Discord gives you. It starts with https://discord.com/api/webhooks/.";
  // The result is the path alone, so the typed host is checked but not passed on, and the query is
  // dropped. A trailing slash or an id such as "1.2" is refused.
  const std::vector<Case> hooks = {
      {"https://discord.com/api/webhooks/123/ab-C_d", "/api/webhooks/123/ab-C_d"},
      {"https://discord.com/api/webhooks/123/abc?wait=true", "/api/webhooks/123/abc"},
      {"https://discordapp.com/api/webhooks/123/abc", "/api/webhooks/123/abc"},
      {"https://discord.com/api/webhooks/123/abc/", hook_error},
      {"https://discord.com/api/webhooks/1.2/abc", hook_error},
      {"http://discord.com/api/webhooks/123/abc", hook_error},
      {"https://evil.example/api/webhooks/123/abc", hook_error},
  };
  for (const auto& c : hooks) {
    auto r = networks::webhook(c.typed);
    EXPECT_EQ(r ? *r : r.error().message, c.result) << c.typed;
  }
  EXPECT_TRUE(networks::token_chars("123456:AbC-d_e"));
  EXPECT_FALSE(networks::token_chars(""));
  EXPECT_FALSE(networks::token_chars("12 34"));
  EXPECT_FALSE(networks::token_chars("12/34"));

  struct May {
    const char* type;
    Json member;
    bool may;
  };
  // What a status allows depends on the chat: a plain member may post in a supergroup but not in a
  // channel, and a channel's administrator needs can_post_messages as well. The creator needs no
  // extra right.
  const std::vector<May> mays = {
      {"channel", Json::parse(R"({"result":{"status":"administrator"}})"), false},
      {"channel", Json::parse(R"({"result":{"status":"administrator","can_post_messages":true}})"), true},
      {"supergroup", Json::parse(R"({"result":{"status":"member"}})"), true},
      {"channel", Json::parse(R"({"result":{"status":"member"}})"), false},
      {"group", Json::parse(R"({"result":{"status":"restricted","can_send_messages":true}})"), true},
      {"group", Json::parse(R"({"result":{"status":"left"}})"), false},
      {"channel", Json::parse(R"({"result":{"status":"kicked"}})"), false},
      {"channel", Json::parse(R"({"result":{"status":"creator"}})"), true},
  };
  for (const auto& m : mays) EXPECT_EQ(networks::telegram_may_post(m.type, m.member), m.may) << m.member.dump();

  // The characters with a meaning in LinkedIn's text format get a backslash; the two bytes of the
  // accented letter pass through unchanged.
  EXPECT_EQ(networks::linkedin_text("#tag @me (x) caf\xC3\xA9"), "\\#tag \\@me \\(x\\) caf\xC3\xA9");
  EXPECT_TRUE(networks::is_linkedin_host("www.linkedin.com"));
  // Ends in "linkedin.com" but is another domain, so a bare suffix check would wrongly accept it.
  EXPECT_FALSE(networks::is_linkedin_host("evillinkedin.com"));
  EXPECT_FALSE(networks::is_linkedin_host(std::nullopt));
  // Without a post id nobody can tell whether the post went out, even when a link is given. The
  // error is Unsure, and its message warns that a retry may post twice.
  EXPECT_EQ(networks::out("Mastodon", "", "https://m/1").error(),
            (SendError{SendError::Unsure,
                       "Mastodon did not answer, so this post may already be out. Check Mastodon first: Retry posts it "
                       "again."}));
  // A link that is not https is left empty, but the id is enough for the post to count as sent.
  EXPECT_EQ(*networks::out("X", "1", "http://x/1"), (std::pair<std::string, std::string>{"1", ""}));
  EXPECT_EQ(networks::account("1", "", "h").error().message,
            "The sign-in worked, but the network did not say whose account it is.");
  // A numeric id is read as its decimal text, and a null reads as empty, so callers deal with
  // strings only.
  auto answer = Json::parse(R"({"result":{"id":-100123,"title":"News"},"n":null})");
  EXPECT_EQ(networks::text(answer, "/result/id"), "-100123");
  EXPECT_EQ(networks::text(answer, "/n"), "");
  // A typed value is trimmed at both ends. One that is not a string, such as the number 5, reads
  // as empty instead of throwing.
  EXPECT_EQ(networks::field(Json{{"server", "  a.example "}, {"token", 5}}, "server"), "a.example");
  EXPECT_EQ(networks::field(Json{{"token", 5}}, "token"), "");
}

}  // namespace
}  // namespace tarvo_engine::social
