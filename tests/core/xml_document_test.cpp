/*
 * Exercises XmlDocument, an XML reader and editor that keeps the document's text and edits it in
 * place, covering parsing, a two-level cursor, attribute and text decoding, and insertions. The
 * cursor holds a main element and a child element. FindNextElement walks siblings at main's level,
 * FindNextChild walks main's children, EnterChild makes the child the new main level, and
 * LeaveElement goes back to the parent. Because edits rewrite the stored text directly,
 * ExpectIndexMatchesText reparses that text after each edit and compares a full dump of both
 * documents.
 */
#include "core/xml_document.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace kestrix {
namespace {

// Everything the cursor can read, element by element, depth first. Two documents with the
// same dump hold the same elements, attributes (of the names asked for) and texts.
void DumpChildren(XmlDocument& doc, std::string& out, int depth) {
  // Recurses through EnterChild and LeaveElement so each child is listed with its own children
  // below it, one space deeper per level. An ASSERT here returns only from this call, so a failure
  // leaves the dump short and the caller's comparison fails as well.
  while (doc.FindNextChild()) {
    // Only these three attribute names reach the dump, so documents that differ only in other
    // attributes still compare equal.
    out += std::string(depth, ' ') + "<" + doc.GetChildTagName() + " name='" +
           doc.GetChildAttribute("name") + "' type='" + doc.GetChildAttribute("type") + "' b='" +
           doc.GetChildAttribute("b") + "'>[" + doc.GetChildText() + "]\n";
    // This must succeed because FindNextChild just selected a child. LeaveElement then makes the
    // parent main again and keeps this element as the child, so the next FindNextChild continues
    // after it.
    ASSERT_TRUE(doc.EnterChild());
    DumpChildren(doc, out, depth + 1);
    ASSERT_TRUE(doc.LeaveElement());
  }
}

// Walks every document-level element and hands each one to DumpChildren. It leaves the cursor
// reset, so a caller that dumps in the middle of a walk loses its position.
std::string Dump(XmlDocument& doc) {
  std::string out;
  // Starts from the document level wherever an earlier walk left the cursor.
  doc.ResetPosition();
  while (doc.FindNextElement()) {
    out += "<" + doc.GetTagName() + " name='" + doc.GetAttribute("name") + "' b='" +
           doc.GetAttribute("b") + "'>\n";
    DumpChildren(doc, out, 1);
  }
  // Resets again so the cursor ends at the document start instead of on the last child visited.
  doc.ResetPosition();
  return out;
}

// The index after edits must describe the edited text exactly as a fresh parse does.
void ExpectIndexMatchesText(XmlDocument& doc) {
  // If the edited text no longer parses, the message shows both the parse error and that text.
  XmlDocument fresh;
  ASSERT_TRUE(fresh.ParseText(doc.Text())) << fresh.ErrorText() << "\n" << doc.Text();
  // A stale offset in the edited document's index shows up here as a different tag, attribute
  // value or text.
  EXPECT_EQ(Dump(doc), Dump(fresh)) << doc.Text();
}

// ---------------------------------------------------------------------------------------
// Parsing

struct ErrorCase {
  // Input given to ParseText.
  std::string text;
  // Exact message ErrorText must return after the failed parse.
  std::string error;
};

// Each message names the first problem met. These are: no element at all, including a lone end tag
// or a stray one after a complete element; input ending right after '<'; a quote opening a tag
// name; an unclosed comment, declaration, CDATA or DOCTYPE; a start tag without '>'; an element
// left open; an end tag naming another element; and a cut-off end tag. End-tag names are compared
// case-sensitively and by full length, and a quoted end-tag name counts as a mismatch, not as a
// quote error.
TEST(XmlDocumentParse, ErrorTexts) {
  const std::vector<ErrorCase> cases = {
      {"", "Element tag not found"},
      {"plain text, no markup", "Element tag not found"},
      {"<?xml version=\"1.0\"?>\r\n", "Element tag not found"},
      {"</a>", "Element tag not found"},
      {"<a/></b>", "Element tag not found"},
      {"<", "Abrupt end within tag"},
      {"<a><", "Abrupt end within tag"},
      {"<a>  <  \r\n", "Abrupt end within tag"},
      {"<\"a\">x</a>", "Tag starts with quote"},
      {"<a><'b'/></a>", "Tag starts with quote"},
      {"<!-- never closed <a/>", "Invalid node"},
      {"<?xml version='1.0'", "Invalid node"},
      {"<a><![CDATA[ x </a>", "Invalid node"},
      {"<!DOCTYPE a [ <!ENTITY x 'y'> <a/>", "Invalid node"},
      {"<!DOCTYPE a", "Invalid node"},
      {"<a", "End of tag not found"},
      {"<a b='>'", "End of tag not found"},
      {"<a b=\"x></a>", "End of tag not found"},
      {"<a><b c='1'", "End of tag not found"},
      {"<a>", "End tag of a element not found"},
      {"<a><b>text</b>", "End tag of a element not found"},
      {"<root><item>", "End tag of item element not found"},
      {"<a><b></a>", "End tag does not correspond to b"},
      {"<a></A>", "End tag does not correspond to a"},
      {"<a></ab>", "End tag does not correspond to a"},
      {"<a></\"a\">", "End tag does not correspond to a"},
      {"<a></", "End tag not completed for element a"},
      {"<a></>", "End tag not completed for element a"},
      {"<a></a", "End tag not completed for element a"},
      {"<a></a x", "End tag not completed for element a"},
  };
  // Every failed parse must keep the given text as it was, leave no elements, and make
  // FindNextElement fail.
  for (const ErrorCase& c : cases) {
    XmlDocument doc;
    EXPECT_FALSE(doc.ParseText(c.text)) << c.text;
    EXPECT_EQ(doc.ErrorText(), c.error) << c.text;
    EXPECT_FALSE(doc.HasElements()) << c.text;
    EXPECT_FALSE(doc.FindNextElement()) << c.text;
    EXPECT_EQ(doc.Text(), c.text) << "the text is kept";
  }
}

// Accepted forms include: self-closing tags with or without a space; unquoted values; '>' inside a
// quoted value; spaces inside tag brackets; several top-level elements; markup hidden in CDATA,
// comments and processing instructions; a DOCTYPE subset containing '>'; and text after the last
// element.
TEST(XmlDocumentParse, WellFormedDocuments) {
  const std::vector<std::string> cases = {
      "<a/>",
      "<a />",
      "<a></a>",
      "<a>text</a >",
      "<a b='1' c=\"2\" d=3/>",
      "<a b='x>y'>t</a>",
      "< a>t</ a>",
      "<a><b/><c></c><d>x</d></a>",
      "<a/><b/>",
      "<a>1 &lt; 2 <![CDATA[ </a> ]]> <!-- </a> --> <?pi </a> ?></a>",
      "<?xml version=\"1.0\"?>\r\n<!-- c --><!DOCTYPE a [ <!ENTITY e '>'> ]>\r\n<a/>\r\n",
      "<a></a>trailing text",
  };
  for (const std::string& text : cases) {
    XmlDocument doc;
    EXPECT_TRUE(doc.ParseText(text)) << text << ": " << doc.ErrorText();
    EXPECT_TRUE(doc.ErrorText().empty());
    EXPECT_TRUE(doc.HasElements());
  }
}

// The comment and the DOCTYPE contain '<' and '>' that must not be read as elements.
TEST(XmlDocumentParse, PrologNodesAreSkipped) {
  XmlDocument doc;
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
      "<!-- a comment with <tags> -->\r\n"
      "<!DOCTYPE asx [\r\n<!ELEMENT asx ANY>\r\n<!ENTITY x \"<y>\">\r\n]>\r\n"
      "<asx version=\"3.0\"><entry><ref href=\"http://127.0.0.1/a.wmv\"/></entry></asx>\r\n";
  ASSERT_TRUE(doc.ParseText(text)) << doc.ErrorText();
  ASSERT_TRUE(doc.FindNextElement("asx"));
  EXPECT_EQ(doc.GetAttribute("version"), "3.0");
  ASSERT_TRUE(doc.FindNextChild("entry"));
  ASSERT_TRUE(doc.EnterChild());
  ASSERT_TRUE(doc.FindNextChild("ref"));
  EXPECT_EQ(doc.GetChildAttribute("href"), "http://127.0.0.1/a.wmv");
  // Main is entry at this point, and it has no later sibling inside asx, so the sibling search
  // fails.
  EXPECT_FALSE(doc.FindNextElement()) << "only one element at the document level";
  // Parsing leaves the stored text untouched, prolog and line breaks included.
  EXPECT_EQ(doc.Text(), text);
}

// A failed reparse clears the cursor, so both tag names read empty. A later successful parse
// clears the error and starts again from the top.
TEST(XmlDocumentParse, ReparseReplacesEverything) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<a><b/></a>"));
  ASSERT_TRUE(doc.FindNextChild("b"));
  EXPECT_FALSE(doc.ParseText("<a>"));
  EXPECT_EQ(doc.GetTagName(), "");
  EXPECT_EQ(doc.GetChildTagName(), "");
  ASSERT_TRUE(doc.ParseText("<x><y/></x>"));
  EXPECT_TRUE(doc.ErrorText().empty());
  EXPECT_TRUE(doc.FindNextChild("y"));
}

// Fixture for tests that reach the file system through Path and Dir.
class XmlDocumentFile : public test::Sandbox {};

// A file whose root is never closed fails the same way ParseText does, naming the open element,
// and leaves nothing to find.
TEST_F(XmlDocumentFile, UnclosedRootFailsAndReadsNothing) {
  test::WriteFile(Path("open.xml"), "<Kestrix version=\"1\">\r\n<Settings>\r\n</Settings>\r\n");
  XmlDocument doc;
  EXPECT_FALSE(doc.LoadFile(Path("open.xml")));
  EXPECT_FALSE(doc.FindNextElement("Kestrix"));
  EXPECT_EQ(doc.GetAttribute("version"), "");
  EXPECT_EQ(doc.ErrorText(), "End tag of Kestrix element not found");
}

// Leading non-ASCII bytes, a tab, a lone carriage return, an entity and blank trailing lines must
// all survive load and save byte for byte, with nothing decoded or normalised.
TEST_F(XmlDocumentFile, LoadAndSaveKeepBytes) {
  const std::string text = "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<a x='1'>\t&amp;\r</a>\n\n";
  test::WriteFile(Path("in.xml"), text);
  XmlDocument doc;
  ASSERT_TRUE(doc.LoadFile(Path("in.xml"))) << doc.ErrorText();
  ASSERT_TRUE(doc.SaveFile(Path("out.xml")));
  EXPECT_EQ(test::ReadFile(Path("out.xml")), text);
  // Saving truncates a longer file.
  test::WriteFile(Path("long.xml"), std::string(10000, 'x'));
  // Saving replaces the whole file, so no tail of the 10000-byte content is left after the shorter
  // text.
  ASSERT_TRUE(doc.SaveFile(Path("long.xml")));
  EXPECT_EQ(test::ReadFile(Path("long.xml")), text);
}

// A failed load drops the elements parsed before and sets some error text. Loading a directory and
// saving into a missing directory both report failure.
TEST_F(XmlDocumentFile, UnreadableFiles) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<a/>"));
  EXPECT_FALSE(doc.LoadFile(Path("missing.xml")));
  EXPECT_FALSE(doc.HasElements());
  EXPECT_FALSE(doc.ErrorText().empty());
  EXPECT_FALSE(doc.LoadFile(Dir()));
  EXPECT_FALSE(doc.SaveFile(Path("no-such-dir") / "x.xml"));
}

// ---------------------------------------------------------------------------------------
// Cursor

TEST(XmlDocumentCursor, FindNextChildFromTheTop) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<Kestrix>\r\n<Settings>\r\n</Settings>\r\n</Kestrix>\r\n"));
  // After the reset there is no main, so FindNextChild first takes the first document-level
  // element as main and then searches its children.
  doc.ResetPosition();
  ASSERT_TRUE(doc.FindNextChild("Settings"));
  EXPECT_EQ(doc.GetTagName(), "Kestrix");
  EXPECT_EQ(doc.GetChildTagName(), "Settings");
}

TEST(XmlDocumentCursor, WalkAndFailuresKeepTheCursor) {
  XmlDocument doc;
  ASSERT_TRUE(
      doc.ParseText("<r><entry n='1'><ref n='1a'/><ref n='1b'/></entry><Entry n='x'/>"
                    "<entry n='2'><ref n='2a'/></entry><other/></r>"));
  // Before any search there is neither a main element to enter nor a parent to return to.
  EXPECT_FALSE(doc.EnterChild()) << "no main yet";
  EXPECT_FALSE(doc.LeaveElement()) << "no parent yet";
  ASSERT_TRUE(doc.FindNextElement("r"));
  EXPECT_FALSE(doc.FindNextElement("r")) << "one top-level element";
  EXPECT_EQ(doc.GetTagName(), "r");

  std::vector<std::string> refs;
  // Each matching entry is entered, its refs are collected, and LeaveElement returns to r with
  // that entry still the child, so the outer search continues after it. The capitalised Entry is
  // skipped because names match case-sensitively.
  while (doc.FindNextChild("entry")) {
    ASSERT_TRUE(doc.EnterChild());
    while (doc.FindNextChild("ref")) refs.push_back(doc.GetChildAttribute("n"));
    // The failed search for a third ref keeps the last ref found as the child instead of clearing
    // it.
    EXPECT_EQ(doc.GetChildTagName(), "ref") << "failed search keeps child";
    ASSERT_TRUE(doc.LeaveElement());
  }
  EXPECT_EQ(refs, (std::vector<std::string>{"1a", "1b", "2a"}));
  EXPECT_EQ(doc.GetTagName(), "r");
  // The loop ended on a failed search, so the child is still the second entry, whose n is 2.
  EXPECT_EQ(doc.GetChildAttribute("n"), "2") << "the last entry found stays child";

  // EnterChild with no child makes main none; the next search starts at the first child.
  doc.ResetPosition();
  ASSERT_TRUE(doc.FindNextElement());
  // FindNextElement left r as main with no child selected, so entering moves into r with main set
  // to none.
  ASSERT_TRUE(doc.EnterChild());
  EXPECT_EQ(doc.GetTagName(), "");
  // With main none, the sibling search starts at r's first child.
  ASSERT_TRUE(doc.FindNextElement());
  EXPECT_EQ(doc.GetAttribute("n"), "1");
  ASSERT_TRUE(doc.FindNextElement("Entry"));
  EXPECT_EQ(doc.GetAttribute("n"), "x");
  ASSERT_TRUE(doc.FindNextElement("other"));
  // other is r's last child, and the failed search leaves main on it.
  EXPECT_FALSE(doc.FindNextElement());
  EXPECT_EQ(doc.GetTagName(), "other");
  // Leaving makes r main again and keeps other, the element just left, as the child.
  ASSERT_TRUE(doc.LeaveElement());
  EXPECT_EQ(doc.GetTagName(), "r");
  EXPECT_EQ(doc.GetChildTagName(), "other");
  EXPECT_FALSE(doc.LeaveElement()) << "r has no parent element";
}

// A name matches when it equals the tag or continues right after it with a space, '=', '/' or '['.
// A tab, any other following character, a case difference, or an empty tag or name gives no match.
TEST(XmlDocumentCursor, NameMatching) {
  struct Case {
    std::string tag, name;
    bool match;
  };
  const std::vector<Case> cases = {
      {"entry", "entry", true}, {"Entry", "entry", false}, {"entry", "Entry", false},
      {"a", "a b", true},       {"a", "a=1", true},        {"a", "a/b", true},
      {"a", "a[2]", true},      {"a", "ab", false},        {"ab", "a", false},
      {"a", "a\tb", false},     {"a", "", false},          {"", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(XmlDocument::NameMatches(c.tag, c.name), c.match) << c.tag << " / " << c.name;
  }
  // The cursor searches use the same rule: FindNextChild passes over Entry, and ASX does not find
  // asx.
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<asx><Entry/><entry n='2'/></asx>"));
  ASSERT_TRUE(doc.FindNextElement("asx"));
  ASSERT_TRUE(doc.FindNextChild("entry"));
  EXPECT_EQ(doc.GetChildAttribute("n"), "2") << "the capital E entry is not found";
  doc.ResetPosition();
  EXPECT_FALSE(doc.FindNextElement("ASX"));
}

// ---------------------------------------------------------------------------------------
// Attributes and text

TEST(XmlDocumentRead, Attributes) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText(
      "<a x=\"1\" y='two words' z=plain q=\"&lt;&amp;&gt;&apos;&quot;\" bare w = \"sp\" "
      "e=\"\" v=\"name\" name=\"real\" t='say \"hi\"'><c k='v'/></a>"));
  ASSERT_TRUE(doc.FindNextElement());
  // The cases show the lookup rules. Double, single and missing quotes are all read, and entities
  // in values decode. A bare name and a missing one both give "", and spaces around '=' are
  // allowed. The value "name" is not mistaken for the attribute name. Names are case-sensitive,
  // and a child's attribute is not visible from its parent.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x", "1"},          {"y", "two words"}, {"z", "plain"}, {"q", "<&>'\""},
      {"bare", ""},        {"w", "sp"},        {"e", ""},      {"name", "real"},
      {"t", "say \"hi\""}, {"missing", ""},    {"X", ""},      {"k", ""},
  };
  for (const auto& [name, value] : cases) EXPECT_EQ(doc.GetAttribute(name), value) << name;
  // No child is selected yet, so the child-side read returns "" even though a child has k.
  EXPECT_EQ(doc.GetChildAttribute("k"), "") << "no child yet";
  ASSERT_TRUE(doc.FindNextChild());
  EXPECT_EQ(doc.GetChildAttribute("k"), "v");
}

struct TextCase {
  // Raw content placed between <e> and </e>.
  std::string content;
  // What GetChildText must return for that content.
  std::string text;
};

// Surrounding whitespace is kept, and the five named entities decode once, so "&amp;lt;" gives
// "&lt;". Decimal and lowercase-x hex references become one to four UTF-8 bytes. Zero, a
// surrogate, uppercase X, empty or bad digits, a missing ';', seven decimal digits and the largest
// listed values stay literal. A CDATA section is read raw only when nothing but whitespace comes
// before it, and text after it is dropped. A comment stays as text.
TEST(XmlDocumentRead, ChildTextDecoding) {
  const std::vector<TextCase> cases = {
      {"plain", "plain"},
      {"  keeps white space\r\n", "  keeps white space\r\n"},
      {"&lt;&amp;&gt;&apos;&quot;", "<&>'\""},
      {"&#x4E2D;&amp;", "\xE4\xB8\xAD&"},
      {"&#65;&#x42;&#x7f;", "AB\x7F"},
      {"&#233;&#x7FF;&#x800;", "\xC3\xA9\xDF\xBF\xE0\xA0\x80"},
      {"&#xFFFF;", "\xEF\xBF\xBF"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#0;&#x0;", "&#0;&#x0;"},
      {"&#x;&#;&#xG1;&#1a;", "&#x;&#;&#xG1;&#1a;"},
      {"&#X41;", "&#X41;"},
      {"&#000065;", "A"},
      {"&#0000065;", "&#0000065;"},
      {"&#x10FFFF;", "&#x10FFFF;"},
      {"&#1114111;", "&#1114111;"},
      {"&#xD800;", "&#xD800;"},
      {"&#65", "&#65"},
      {"&", "&"},
      {"&amp", "&amp"},
      {"&unknown; & &;", "&unknown; & &;"},
      {"&amp;lt;", "&lt;"},
      {"  <![CDATA[x<y]]>  ", "x<y"},
      {"<![CDATA[&amp;]]>", "&amp;"},
      {"<![CDATA[]]>", ""},
      {"<![CDATA[a]]>tail", "a"},
      {"x <![CDATA[y]]>", "x <![CDATA[y]]>"},
      {"<!-- c -->t", "<!-- c -->t"},
  };
  for (const TextCase& c : cases) {
    XmlDocument doc;
    // Wrapping in r lets FindNextChild take r as main and find e as its child.
    const std::string text = "<r><e>" + c.content + "</e></r>";
    ASSERT_TRUE(doc.ParseText(text)) << text << ": " << doc.ErrorText();
    ASSERT_TRUE(doc.FindNextChild("e")) << text;
    EXPECT_EQ(doc.GetChildText(), c.text) << c.content;
  }
}

TEST(XmlDocumentRead, ChildTextIsEmptyWhenThereIsNone) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r><e/><f>x<g>y</g></f><h>z</h></r>"));
  // Nothing is selected yet, so there is no child text to read.
  EXPECT_EQ(doc.GetChildText(), "");
  ASSERT_TRUE(doc.FindNextChild("e"));
  EXPECT_EQ(doc.GetChildText(), "");
  ASSERT_TRUE(doc.FindNextChild("f"));
  // f mixes text with an element, and the whole read then gives "" rather than "x".
  EXPECT_EQ(doc.GetChildText(), "") << "an element with child elements";
  ASSERT_TRUE(doc.FindNextChild("h"));
  EXPECT_EQ(doc.GetChildText(), "z");
}

TEST(XmlDocumentEncoding, Tables) {
  // Attribute encoding escapes both quote kinds, while content encoding below leaves them raw.
  EXPECT_EQ(XmlDocument::EncodeAttribute("a<b&c>d'e\"f"), "a&lt;b&amp;c&gt;d&apos;e&quot;f");
  EXPECT_EQ(XmlDocument::EncodeContent("a<b&c>d'e\"f"), "a&lt;b&amp;c&gt;d'e\"f");
  EXPECT_EQ(XmlDocument::EncodeContent(""), "");
  const std::string all = std::string("x\0y", 3) + "\r\n\t<&>'\"&amp;\xE4\xB8\xAD";
  // DecodeText reverses either encoding, including a NUL byte, line breaks and an existing
  // "&amp;", which is escaped again and comes back intact.
  EXPECT_EQ(XmlDocument::DecodeText(XmlDocument::EncodeAttribute(all)), all);
  EXPECT_EQ(XmlDocument::DecodeText(XmlDocument::EncodeContent(all)), all);
}

// Each value is written through all three setters and must read back unchanged both from the
// edited document and from a reparse of its text. The long run of '&' makes the encoded text about
// five times longer than the value.
TEST(XmlDocumentEncoding, RoundTripsThroughTheDocument) {
  const std::vector<std::string> values = {
      "a&b",   "<tag>", "it's \"quoted\"", "&amp; stays &amp;",        "&#65;",
      "x]]>y", " lead", "line1\r\nline2",  "\xE4\xB8\xAD\xE6\x96\x87", std::string(100000, '&'),
  };
  for (const std::string& value : values) {
    XmlDocument doc;
    // On an empty document AddElement creates r as main, and AddChildElement then adds e and
    // selects it as the child.
    ASSERT_TRUE(doc.AddElement("r"));
    ASSERT_TRUE(doc.AddChildElement("e", "first"));
    ASSERT_TRUE(doc.SetChildText(value));
    ASSERT_TRUE(doc.SetChildAttribute("v", value));
    ASSERT_TRUE(doc.SetAttribute("w", value));
    EXPECT_EQ(doc.GetChildText(), value);
    EXPECT_EQ(doc.GetChildAttribute("v"), value);
    EXPECT_EQ(doc.GetAttribute("w"), value);

    XmlDocument again;
    ASSERT_TRUE(again.ParseText(doc.Text())) << again.ErrorText();
    ASSERT_TRUE(again.FindNextChild("e"));
    EXPECT_EQ(again.GetChildText(), value);
    EXPECT_EQ(again.GetChildAttribute("v"), value);
    EXPECT_EQ(again.GetAttribute("w"), value);
  }
}

// ---------------------------------------------------------------------------------------
// Editing

TEST(XmlDocumentEdit, BuildsOneElementPerLine) {
  XmlDocument doc;
  ASSERT_TRUE(doc.AddElement("Kestrix"));
  // A new top-level element is written self-closing and followed by CRLF.
  EXPECT_EQ(doc.Text(), "<Kestrix/>\r\n");
  ASSERT_TRUE(doc.AddChildElement("Settings"));
  // Adding a child reopens the self-closed parent, and each element goes on its own CRLF-ended
  // line.
  EXPECT_EQ(doc.Text(), "<Kestrix>\r\n<Settings/>\r\n</Kestrix>\r\n");
  ASSERT_TRUE(doc.EnterChild());
  // EnterChild made Settings main, so the Items become its children. Non-empty text becomes
  // content, an empty argument leaves the element self-closing, and attributes are appended in
  // double quotes in call order.
  ASSERT_TRUE(doc.AddChildElement("Item", "1"));
  ASSERT_TRUE(doc.SetChildAttribute("name", "Start Minimize"));
  ASSERT_TRUE(doc.SetChildAttribute("type", "numeric"));
  ASSERT_TRUE(doc.AddChildElement("Item"));
  ASSERT_TRUE(doc.SetChildAttribute("name", "Default user name"));
  ASSERT_TRUE(doc.SetChildAttribute("type", "string"));
  EXPECT_EQ(doc.Text(),
            "<Kestrix>\r\n<Settings>\r\n"
            "<Item name=\"Start Minimize\" type=\"numeric\">1</Item>\r\n"
            "<Item name=\"Default user name\" type=\"string\"/>\r\n"
            "</Settings>\r\n</Kestrix>\r\n");
  ExpectIndexMatchesText(doc);
}

struct InsertCase {
  // Text given to ParseText.
  std::string before;
  std::string path;  // child of the root to stand on before inserting ("" = none)
  // Expected text after adding child n with text v.
  std::string after;
};

// The new child goes after the current child if there is one, otherwise after all existing
// content. A line break already following that point, even after spaces, is reused, otherwise CRLF
// is written first. The element always ends with CRLF, and a self-closed parent keeps its spaces
// before the new '>'.
TEST(XmlDocumentEdit, ChildInsertionKeepsOtherBytes) {
  const std::vector<InsertCase> cases = {
      // An empty-element parent is opened.
      {"<Settings/>", "", "<Settings>\r\n<n>v</n>\r\n</Settings>"},
      {"<S a='1' />", "", "<S a='1' >\r\n<n>v</n>\r\n</S>"},
      // Start tag directly followed by the end tag: a line break first.
      {"<S></S>", "", "<S>\r\n<n>v</n>\r\n</S>"},
      // Appended on the line after the last child.
      {"<S>\r\n<a/>\r\n</S>\r\n", "", "<S>\r\n<a/>\r\n<n>v</n>\r\n</S>\r\n"},
      {"<S>\n<a/>\n</S>", "", "<S>\n<a/>\n<n>v</n>\r\n</S>"},
      {"<S><a/></S>", "", "<S><a/>\r\n<n>v</n>\r\n</S>"},
      {"<S><a/>  \r\n</S>", "", "<S><a/>  \r\n<n>v</n>\r\n</S>"},
      // After the current child, before its next sibling.
      {"<S>\r\n<a/>\r\n<b/>\r\n</S>", "a", "<S>\r\n<a/>\r\n<n>v</n>\r\n<b/>\r\n</S>"},
      {"<S><a/><b/></S>", "a", "<S><a/>\r\n<n>v</n>\r\n<b/></S>"},
      {"<S><a>x</a>tail<b/></S>", "a", "<S><a>x</a>\r\n<n>v</n>\r\ntail<b/></S>"},
      // Text content of the parent stays; the new element goes on its own line.
      {"<S>text</S>", "", "<S>text\r\n<n>v</n>\r\n</S>"},
      {"<S>\r\n</S>", "", "<S>\r\n<n>v</n>\r\n</S>"},
  };
  for (const InsertCase& c : cases) {
    XmlDocument doc;
    ASSERT_TRUE(doc.ParseText(c.before)) << c.before;
    ASSERT_TRUE(doc.FindNextElement());
    if (!c.path.empty()) {
      ASSERT_TRUE(doc.FindNextChild(c.path));
    }
    // The new element becomes the child, and its text reads back as v.
    ASSERT_TRUE(doc.AddChildElement("n", "v")) << c.before;
    EXPECT_EQ(doc.Text(), c.after) << c.before;
    EXPECT_EQ(doc.GetChildTagName(), "n");
    EXPECT_EQ(doc.GetChildText(), "v");
    ExpectIndexMatchesText(doc);
  }
}

TEST(XmlDocumentEdit, TopLevelInsertionBehindGivenText) {
  XmlDocument doc;
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n";
  // The declaration holds no element, so parsing fails, but its text stays for the edits below to
  // build on.
  EXPECT_FALSE(doc.ParseText(declaration));
  ASSERT_TRUE(doc.AddElement("Kestrix_DATABASE"));
  ASSERT_TRUE(doc.AddChildElement("INDEX2DIR"));
  ASSERT_TRUE(doc.EnterChild());
  ASSERT_TRUE(doc.AddChildElement("CTGINDEX", "1000"));
  // The '&' in the text is escaped in the written content.
  ASSERT_TRUE(doc.AddChildElement("CTGDIR", "/home/u/Downloads/a&b"));
  EXPECT_EQ(doc.Text(), declaration +
                            "<Kestrix_DATABASE>\r\n<INDEX2DIR>\r\n<CTGINDEX>1000</CTGINDEX>\r\n"
                            "<CTGDIR>/home/u/Downloads/a&amp;b</CTGDIR>\r\n</INDEX2DIR>\r\n"
                            "</Kestrix_DATABASE>\r\n");
  ExpectIndexMatchesText(doc);

  // A declaration without a line break still gets the element on a line of its own.
  XmlDocument bare;
  // The result is ignored: this parse also fails, yet the declaration stays in front of what is
  // added.
  bare.ParseText("<?xml version=\"1.0\"?>");
  ASSERT_TRUE(bare.AddElement("r", "t"));
  EXPECT_EQ(bare.Text(), "<?xml version=\"1.0\"?>\r\n<r>t</r>\r\n");
}

TEST(XmlDocumentEdit, SiblingInsertionAtEveryLevel) {
  XmlDocument doc;
  const std::string head = "<?xml version=\"1.0\"?>\r\n<!-- keep -->\r\n";
  ASSERT_TRUE(doc.ParseText(head + "<a>\r\n<b/>\r\n<c/>\r\n</a>\r\n<!-- tail -->\r\n"));
  ASSERT_TRUE(doc.FindNextElement("a"));
  // With main a, AddElement inserts a sibling right after a and makes it main, ahead of the
  // trailing comment rather than at the very end.
  ASSERT_TRUE(doc.AddElement("top2", "x"));  // after a, before the trailing comment
  ASSERT_TRUE(doc.FindNextChild("b") == false) << "top2 has no children";
  doc.ResetPosition();
  // After the reset, FindNextChild takes a as main again and finds b.
  ASSERT_TRUE(doc.FindNextChild("b"));
  ASSERT_TRUE(doc.EnterChild());  // main = b
  // The sibling goes directly after main b, before c, and becomes main.
  ASSERT_TRUE(doc.AddElement("b2"));
  EXPECT_EQ(doc.GetTagName(), "b2");
  doc.ResetPosition();
  ASSERT_TRUE(doc.FindNextElement("a"));
  ASSERT_TRUE(doc.EnterChild());
  ASSERT_TRUE(doc.AddElement("first"));  // main none: at the end of a's children
  // The text shows all three insertion points: b2 after b, first after c, and top2 after a's
  // closing line.
  EXPECT_EQ(doc.Text(), head +
                            "<a>\r\n<b/>\r\n<b2/>\r\n<c/>\r\n<first/>\r\n</a>\r\n<top2>x</top2>\r\n"
                            "<!-- tail -->\r\n");
  ExpectIndexMatchesText(doc);
}

TEST(XmlDocumentEdit, Attributes) {
  struct Case {
    std::string before;
    std::string name, value;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"<r><Item name=\"A\" type=\"string\">1</Item></r>", "type", "numeric",
       "<r><Item name=\"A\" type=\"numeric\">1</Item></r>"},
      {"<r><Item name='A' type='string'/></r>", "type", "it's",
       "<r><Item name='A' type='it&apos;s'/></r>"},
      {"<r><Item/></r>", "name", "A&B", "<r><Item name=\"A&amp;B\"/></r>"},
      {"<r><Item /></r>", "name", "A", "<r><Item  name=\"A\"/></r>"},
      {"<r><Item>t</Item></r>", "name", "<\">", "<r><Item name=\"&lt;&quot;&gt;\">t</Item></r>"},
      {"<r><Item type=plain>t</Item></r>", "type", "two words",
       "<r><Item type=\"two words\">t</Item></r>"},
      {"<r><Item checked>t</Item></r>", "checked", "yes", "<r><Item checked=\"yes\">t</Item></r>"},
      {"<r><Item type=\"\">t</Item></r>", "type", "x", "<r><Item type=\"x\">t</Item></r>"},
      {"<r><Item x=\"type\">t</Item></r>", "type", "y",
       "<r><Item x=\"type\" type=\"y\">t</Item></r>"},
  };
  // An existing value is replaced in place. Single quotes are kept and the apostrophe escaped,
  // while an unquoted value is rewritten in double quotes. A bare attribute gets a value. A new
  // attribute is appended in double quotes before '/>' or '>', after any space already there. A
  // name that appears only inside another value does not count.
  for (const Case& c : cases) {
    XmlDocument doc;
    ASSERT_TRUE(doc.ParseText(c.before)) << c.before;
    ASSERT_TRUE(doc.FindNextChild());
    ASSERT_TRUE(doc.SetChildAttribute(c.name, c.value)) << c.before;
    EXPECT_EQ(doc.Text(), c.after) << c.before;
    EXPECT_EQ(doc.GetChildAttribute(c.name), c.value);
    ExpectIndexMatchesText(doc);
  }
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r/>"));
  // With no main element, and then with no child, both setters refuse.
  EXPECT_FALSE(doc.SetAttribute("a", "1")) << "no main";
  EXPECT_FALSE(doc.SetChildAttribute("a", "1")) << "no child";
  ASSERT_TRUE(doc.FindNextElement());
  // Names that are empty or contain a space, '=', '>', '"' or '/' are refused, and the text stays
  // as parsed.
  for (const char* bad : {"", "a b", "a=b", "a>", "a\"", "a/"}) {
    EXPECT_FALSE(doc.SetAttribute(bad, "1")) << bad;
  }
  EXPECT_EQ(doc.Text(), "<r/>");
}

TEST(XmlDocumentEdit, ChildText) {
  struct Case {
    std::string before;
    std::string text;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"<r><e>old</e></r>", "new", "<r><e>new</e></r>"},
      {"<r><e>old</e></r>", "", "<r><e></e></r>"},
      {"<r><e></e></r>", "a&b<c>'\"", "<r><e>a&amp;b&lt;c&gt;'\"</e></r>"},
      {"<r><e/></r>", "v", "<r><e>v</e></r>"},
      {"<r><e a='1' /></r>", "v", "<r><e a='1' >v</e></r>"},
      {"<r><e/></r>", "", "<r><e/></r>"},
      {"<r>\r\n<e>1</e>\r\n<f>2</f>\r\n</r>", "150", "<r>\r\n<e>150</e>\r\n<f>2</f>\r\n</r>"},
  };
  // The new text replaces the old content. Empty text keeps an empty start and end tag pair, and a
  // self-closed element is opened, keeping its spaces, only for non-empty text. Quotes stay raw in
  // content, and sibling lines are untouched.
  for (const Case& c : cases) {
    XmlDocument doc;
    ASSERT_TRUE(doc.ParseText(c.before));
    ASSERT_TRUE(doc.FindNextChild("e"));
    ASSERT_TRUE(doc.SetChildText(c.text));
    EXPECT_EQ(doc.Text(), c.after);
    EXPECT_EQ(doc.GetChildText(), c.text);
    ExpectIndexMatchesText(doc);
  }
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r><e><x/></e></r>"));
  EXPECT_FALSE(doc.SetChildText("v")) << "no child yet";
  ASSERT_TRUE(doc.FindNextChild("e"));
  // An element holding child elements refuses text, so its children cannot be overwritten.
  EXPECT_FALSE(doc.SetChildText("v")) << "e has child elements";
  EXPECT_EQ(doc.Text(), "<r><e><x/></e></r>");
}

TEST(XmlDocumentEdit, RefusedOperationsChangeNothing) {
  XmlDocument doc;
  EXPECT_FALSE(doc.AddChildElement("a")) << "no main";
  // Empty names, names with a space and names with markup characters are refused before anything
  // is written.
  EXPECT_FALSE(doc.AddElement(""));
  EXPECT_FALSE(doc.AddElement("a b"));
  EXPECT_FALSE(doc.AddElement("<a>"));
  EXPECT_EQ(doc.Text(), "");
  ASSERT_TRUE(doc.AddElement("a"));
  // A '/' in a child name is refused too, and only the accepted "a" ever reached the text.
  EXPECT_FALSE(doc.AddChildElement("x/y"));
  EXPECT_EQ(doc.Text(), "<a/>\r\n");
}

// Many edits in a row, each checked against a fresh parse of the text they produced.
TEST(XmlDocumentEdit, RandomEditSequencesKeepTheIndexExact) {
  // The fixed seed makes every round repeatable, so a failing sequence of edits can be replayed.
  std::mt19937 random(20240601);
  for (int round = 0; round < 80; ++round) {
    XmlDocument doc;
    ASSERT_TRUE(doc.ParseText(
        "<?xml version=\"1.0\"?>\r\n<r>\r\n<a b='1'><x>\r\n<y/></x></a>\r\n<z>t</z>\r\n</r>\r\n"));
    for (int step = 0; step < 40; ++step) {
      // About half the values carry the characters the encoders escape, so edits also change the
      // length of the encoded text.
      const std::string value = std::to_string(random() % 1000) + (random() % 2 ? "&<'\"" : "");
      // Weighted so that the walk goes down into the tree and edits there.
      switch (random() % 16) {
        // Return values are ignored throughout: refused calls must leave text and index consistent
        // just as accepted ones do.
        case 0:
          doc.ResetPosition();
          break;
        case 1:
          doc.FindNextElement();
          break;
        case 2:
        case 3:
        case 4:
          doc.FindNextChild();
          break;
        case 5:
        case 6:
          doc.EnterChild();
          break;
        case 7:
          doc.LeaveElement();
          break;
        case 8:
        case 9:
        case 10:
          // About one added child in three gets text, and the rest stay self-closing.
          doc.AddChildElement(random() % 2 ? "c" : "d", random() % 3 ? "" : value);
          break;
        case 11:
        case 12:
          doc.SetChildAttribute(random() % 2 ? "b" : "name", value);
          break;
        case 13:
          doc.SetAttribute("b", value);
          break;
        case 14:
          doc.SetChildText(value);
          break;
        case 15:
          doc.AddElement("e", random() % 2 ? value : "");
          break;
      }
      ExpectIndexMatchesText(doc);
      // Stops at the first mismatch so one bad step does not repeat its report for every remaining
      // step.
      if (HasFailure()) return;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Hostile input

TEST(XmlDocumentRobustness, EveryTruncationAndMutation) {
  // The sample mixes constructs the parser treats specially: a prolog with DOCTYPE and comment,
  // entities, numeric references including an unfinished one, CDATA and a processing instruction.
  const std::string sample =
      "<?xml version=\"1.0\"?>\r\n<!DOCTYPE r [ <!ENTITY e 'x'> ]>\r\n<!-- c -->\r\n"
      "<r a='1' b=\"&lt;&#x4E2D;\">\r\n<Item name=\"A\" type=\"numeric\">12</Item>\r\n"
      "<e/><f>&amp;&#65;&#x1F600;&#</f><g><![CDATA[x<y]]></g><?pi x?>\r\n</r>\r\n";
  // A failed parse must give a message and an empty cursor. A successful one must dump, and if it
  // has a child it must survive three edits with the index still matching a reparse.
  auto exercise = [](const std::string& text) {
    XmlDocument doc;
    if (!doc.ParseText(text)) {
      EXPECT_FALSE(doc.ErrorText().empty());
      EXPECT_FALSE(doc.FindNextChild());
      return;
    }
    Dump(doc);
    doc.ResetPosition();
    if (doc.FindNextChild()) {
      doc.SetChildAttribute("b", "v&");
      doc.SetChildText("t<");
      doc.AddChildElement("n", "w");
      ExpectIndexMatchesText(doc);
    }
  };
  // Every prefix from empty to the whole sample, so each possible cut point reaches the parser.
  for (std::size_t n = 0; n <= sample.size(); ++n) exercise(sample.substr(0, n));
  std::mt19937 random(7);
  const std::string alphabet = "<>/?!=\"' \r\n-[]&#;xa";
  for (int i = 0; i < 3000; ++i) {
    std::string text = sample;
    // One to four random replace, insert or erase edits per text, using mostly characters that
    // mean something to the parser and otherwise any byte.
    for (int k = 0, edits = 1 + random() % 4; k < edits; ++k) {
      std::size_t at = random() % text.size();
      char c = random() % 3 ? alphabet[random() % alphabet.size()] : static_cast<char>(random());
      switch (random() % 3) {
        case 0:
          text[at] = c;
          break;
        case 1:
          text.insert(at, 1, c);
          break;
        case 2:
          text.erase(at, 1);
          break;
      }
      // Keeps the text non-empty so the next "% text.size()" never divides by zero.
      if (text.empty()) text = "<";
    }
    exercise(text);
    if (HasFailure()) return;
  }
}

TEST(XmlDocumentRobustness, DeepNestingAndHugeValues) {
  // Parsing 200000 nested levels must succeed.
  const int depth = 200000;
  std::string deep;
  for (int i = 0; i < depth; ++i) deep += "<a>";
  for (int i = 0; i < depth; ++i) deep += "</a>";
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText(deep)) << doc.ErrorText();
  // Dropping the last four bytes removes exactly one "</a>", leaving one a element open.
  EXPECT_FALSE(doc.ParseText(deep.substr(0, deep.size() - 4)));
  EXPECT_EQ(doc.ErrorText(), "End tag of a element not found");

  // 8 << 20 gives 8388608 bytes of 'v', used once as an attribute value and once as text.
  const std::string huge(8 << 20, 'v');
  ASSERT_TRUE(doc.ParseText("<r x=\"" + huge + "\"><e>" + huge + "</e></r>"));
  ASSERT_TRUE(doc.FindNextChild("e"));
  EXPECT_EQ(doc.GetAttribute("x").size(), huge.size());
  EXPECT_EQ(doc.GetChildText().size(), huge.size());
  // The unterminated quoted value runs to the end of the input, so the start tag never closes.
  EXPECT_FALSE(doc.ParseText("<r x=\"" + huge));
  EXPECT_EQ(doc.ErrorText(), "End of tag not found");
}

TEST(XmlDocumentRobustness, EmbeddedNulBytes) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL bytes in the string. "\000" is one octal escape, so "1\0002" is
  // three characters and the 2 is not part of the escape.
  const std::string text = "<r><e a=\"x\0y\">1\0002</e></r>"s;
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText(text)) << doc.ErrorText();
  ASSERT_TRUE(doc.FindNextChild("e"));
  // NUL bytes pass through attribute and text reading unchanged.
  EXPECT_EQ(doc.GetChildAttribute("a"), std::string("x\0y", 3));
  EXPECT_EQ(doc.GetChildText(), std::string("1\0002", 3));
}

}  // namespace
}  // namespace kestrix
