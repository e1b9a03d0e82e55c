// A small reader of the XML that S3 services answer: elements, attributes
// (skipped), text with the five named and the numeric character references,
// comments, CDATA and the XML declaration. A document type declaration is
// refused (no entity can expand), as are documents deeper or larger than
// the limits: the answers are small, regular and untrusted.
//
//   auto doc = s3::ParseXML(body);
//   if (!doc.ok()) ...;
//   for (const auto* c : doc->Children("Contents")) c->ChildText("Key");
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "structs/status.h"

namespace brimlet::xfer::s3 {

struct XMLNode {
  std::string name;  // local name, the namespace prefix dropped
  std::string text;  // the text directly inside, references resolved
  std::vector<std::unique_ptr<XMLNode>> children;

  // The first child of that name, or null.
  const XMLNode* Child(std::string_view n) const;
  // Its text; "" without such a child.
  std::string ChildText(std::string_view n) const;
  std::vector<const XMLNode*> Children(std::string_view n) const;
};

inline constexpr size_t kMaxXMLBytes = 64u << 20;
inline constexpr int kMaxXMLDepth = 32;

// The root element. Errors (text only): "empty document", "DOCTYPE not
// allowed", "document too large", "too deep", "unexpected end",
// "mismatched tag </x>", "bad reference", "content after root".
Result<std::unique_ptr<XMLNode>> ParseXML(std::string_view doc);

// Escapes &, <, >, " and ' for element text.
std::string XMLEscape(std::string_view s);

}  // namespace brimlet::xfer::s3
