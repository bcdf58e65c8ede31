#include "text/html.hpp"

#include <gtest/gtest.h>

namespace {

// A provider's error page may write any character as a reference: what
// decodes reads as the page shows it, and what is no reference stays.
TEST(TextHtml, DecodesCharacterReferences) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"k&#x2F;v&#43;w&#x3d;", "k/v+w="},
      {"&#X2f;&#047;&#x000041;", "//A"},
      {"&sol;&plus;&equals;&lowbar;&period;&colon;&percnt;", "/+=_.:%"},
      {"AT&amp;T &lt;b&gt; &quot;q&quot; &apos;a&apos; &AMP;&LT;&GT;&QUOT;", "AT&T <b> \"q\" 'a' &<>\""},
      {"&amp;lt; &amp;#43;", "&lt; &#43;"},
      {"a&nbsp;b",
       "a\xC2\xA0"
       "b"},
      {"&#x20AC; &#128512;", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"&#0; &#xD800; &#x110000; &#9999999;", "\xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD"},
      {"&#; &#x; &#12 &#x4G; &unknown; &amp &", "&#; &#x; &#12 &#x4G; &unknown; &amp &"},
      {"&#00000000000000065;", "&#00000000000000065;"},
      {"no references", "no references"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::decode_entities(c.in), c.out) << c.in;
}

}  // namespace

// Every element of an XML document stands apart; a CDATA section's text is
// kept as written, references are left for decode_entities.
TEST(TextHtml, XmlElementsStandApart) {
  EXPECT_EQ(text::xml_to_text("<?xml version=\"1.0\"?><E><C>A</C><M>B &amp; C</M><!-- n --><D><![CDATA[<x>]]></D></E>"),
            "   A  B &amp; C   <x>   ");
  EXPECT_EQ(text::xml_to_text("a<b"), "a ");
  EXPECT_EQ(text::xml_to_text("<![CDATA[open"), "open ");
}
