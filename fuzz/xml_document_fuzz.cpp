// Any text as an XML file of the profile: parsing, walking every element and attribute and
// editing the document stay inside the text, and a document that parsed still parses after
// elements, attributes and texts were added to it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/xml_document.h"
#include "fuzz/fuzz_input.h"

using namespace kestrix;

namespace {

void Walk(XmlDocument& doc) {
  doc.ResetPosition();
  for (int elements = 0; elements < 64 && doc.FindNextElement(); ++elements) {
    doc.GetTagName();
    doc.GetAttribute("name");
    while (doc.FindNextChild()) {
      doc.GetChildTagName();
      doc.GetChildAttribute("value");
      doc.GetChildText();
    }
    if (doc.EnterChild()) {
      doc.FindNextElement();
      doc.LeaveElement();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  // A value for the edits, then the document.
  const std::string value(in.Until('\0'));
  const std::string_view text = in.Rest();

  XmlDocument doc;
  const bool parsed = doc.ParseText(text);
  Walk(doc);
  XmlDocument::DecodeText(text);
  XmlDocument::NameMatches(value, text);

  doc.ResetPosition();
  if (doc.FindNextElement()) {
    doc.SetAttribute("fuzz", value);
    doc.AddChildElement("item", value);
    doc.SetChildAttribute("value", value);
    doc.SetChildText(value);
  }
  doc.AddElement("tail", value);
  if (parsed) {
    XmlDocument again;
    FUZZ_CHECK(again.ParseText(doc.Text()));
    doc.ResetPosition();
    FUZZ_CHECK(doc.FindNextElement("tail"));
    FUZZ_CHECK(doc.GetTagName() == "tail");
  }
  // What an attribute or a text holds comes back as it was given.
  XmlDocument built;
  built.AddElement("root");
  built.ResetPosition();
  FUZZ_CHECK(built.FindNextElement("root"));
  FUZZ_CHECK(built.SetAttribute("a", value));
  FUZZ_CHECK(built.AddChildElement("c", value));
  XmlDocument reread;
  FUZZ_CHECK(reread.ParseText(built.Text()));
  FUZZ_CHECK(reread.FindNextElement("root"));
  FUZZ_CHECK(reread.GetAttribute("a") == value);
  return 0;
}
