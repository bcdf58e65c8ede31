// text/html.hpp: an HTML page, or an XML document, as the plain text a person
// reads in it.
//
//   text::html_to_text("<p>AT&amp;T</p><script>x()</script>\n\n\nNext");  // "AT&T\n\nNext"
//   text::xml_to_text("<Error><Code>A</Code><Message>B</Message></Error>");  // "  A  B  " (tags as spaces)
//   text::decode_entities("k&#x2F;v&#43;w &sol; &amp;");                  // "k/v+w / &"
//
// html_to_text drops tags (scripts, styles, noscript and svg with their
// content), keeps line breaks where block tags end, decodes six entities,
// folds blanks and cuts runs of empty lines to one. xml_to_text puts a space
// in place of every tag, comment and declaration, so that each element's
// text stands apart, keeps a CDATA section's text as it is and decodes
// nothing. decode_entities decodes
// in one pass every decimal and hexadecimal character reference and the
// named references of ASCII punctuation, of "&nbsp;" and of the upper-case
// "&AMP;", "&LT;", "&GT;" and "&QUOT;"; a reference to no valid character
// (zero, a surrogate, beyond U+10FFFF) is U+FFFD, and any other "&" stays.
// Neither makes a text longer. Never fail. Pure functions, safe from any
// thread.
#pragma once
#include <string>
#include <string_view>

namespace text {

std::string html_to_text(std::string_view html);

std::string xml_to_text(std::string_view xml);

std::string decode_entities(std::string_view text);

}  // namespace text
