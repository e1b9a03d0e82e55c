/*
 * Turns a document held in memory into a tree of XMLNode by recursive descent, and escapes text
 * for the way back. A Parser serves one call: its methods share the cursor i_, and each takes up
 * where the last one stopped. Run skips the prolog, has Element read the root and, by recursion,
 * its descendants, then checks that nothing but blanks, comments and processing instructions
 * follows. The first error ends the parse and the partial tree is dropped. Names and text are
 * copied into the nodes, so the tree doesn't depend on the input once built.
 */
#include "xfer/s3/xml.h"

#include <cctype>
#include <cstdlib>

#include "structs/encoding.h"

namespace brimlet::xfer::s3 {

// The pointer is borrowed from the tree and dies with it. Only direct children are searched, by
// exact local name.
const XMLNode* XMLNode::Child(std::string_view n) const {
  for (const auto& c : children)
    if (c->name == n) return c.get();
  return nullptr;
}

// An empty child gives "" as well; use Child to tell it from a missing one.
std::string XMLNode::ChildText(std::string_view n) const {
  const XMLNode* c = Child(n);
  return c ? c->text : std::string();
}

// In document order, borrowed like the result of Child.
std::vector<const XMLNode*> XMLNode::Children(std::string_view n) const {
  std::vector<const XMLNode*> out;
  for (const auto& c : children)
    if (c->name == n) out.push_back(c.get());
  return out;
}

namespace {

class Parser {
 public:
  explicit Parser(std::string_view d) : d_(d) {}

  Result<std::unique_ptr<XMLNode>> Run() {
    if (d_.size() > kMaxXMLBytes) return Status::Err("document too large");
    if (auto s = SkipProlog(); !s.ok()) return s;
    if (i_ >= d_.size()) return Status::Err("empty document");
    auto root = std::make_unique<XMLNode>();
    if (auto s = Element(*root, 0); !s.ok()) return s;
    if (auto s = SkipMisc(); !s.ok()) return s;
    if (i_ < d_.size()) return Status::Err("content after root");
    return root;
  }

 private:
  // Near the end substr comes back shorter than p, so the comparison is simply false.
  bool StartsWith(std::string_view p) const { return d_.substr(i_, p.size()) == p; }
  void SkipBlanks() {
    while (i_ < d_.size() && std::isspace(static_cast<unsigned char>(d_[i_]))) ++i_;
  }
  // Past the next occurrence of `end`; false when there is none.
  bool SkipPast(std::string_view end) {
    size_t p = d_.find(end, i_);
    if (p == std::string_view::npos) return false;
    i_ = p + end.size();
    return true;
  }

  Status SkipMisc() {
    for (;;) {
      SkipBlanks();
      if (StartsWith("<?")) {
        if (!SkipPast("?>")) return Status::Err("unexpected end");
      } else if (StartsWith("<!--")) {
        if (!SkipPast("-->")) return Status::Err("unexpected end");
      } else if (StartsWith("<!")) {
        // Tested after the comment opening, which also begins with these two characters.
        return Status::Err("DOCTYPE not allowed");
      } else {
        return {};
      }
    }
  }
  Status SkipProlog() {
    // A byte-order mark may open the document.
    if (StartsWith("\xEF\xBB\xBF")) i_ += 3;
    if (auto s = SkipMisc(); !s.ok()) return s;
    // Input that ends here passes, so that Run can report it as empty.
    if (i_ < d_.size() && d_[i_] != '<') return Status::Err("not XML");
    return {};
  }

  Status Name(std::string& out) {
    size_t b = i_;
    while (i_ < d_.size()) {
      char c = d_[i_];
      if (std::isspace(static_cast<unsigned char>(c)) || c == '>' || c == '/' || c == '=') break;
      ++i_;
    }
    if (i_ == b) return Status::Err("bad name");
    std::string_view n = d_.substr(b, i_ - b);
    if (size_t colon = n.rfind(':'); colon != std::string_view::npos) n = n.substr(colon + 1);
    out.assign(n);
    return {};
  }

  // Appends up to `stop` and leaves the cursor on it. Reaching the end of input is a success too,
  // so callers check for it themselves.
  Status Text(std::string& out, char stop) {
    while (i_ < d_.size() && d_[i_] != stop) {
      char c = d_[i_];
      if (c == '&') {
        size_t semi = d_.find(';', i_);
        // The distance counts from the ampersand: &#x10FFFF; gives 9 and passes.
        if (semi == std::string_view::npos || semi - i_ > 12) return Status::Err("bad reference");
        std::string_view ref = d_.substr(i_ + 1, semi - i_ - 1);
        if (ref == "amp") out.push_back('&');
        else if (ref == "lt") out.push_back('<');
        else if (ref == "gt") out.push_back('>');
        else if (ref == "quot") out.push_back('"');
        else if (ref == "apos") out.push_back('\'');
        else if (ref.size() > 1 && ref[0] == '#') {
          std::string num(ref.substr(1));
          int base = 10;
          if (!num.empty() && (num[0] == 'x' || num[0] == 'X')) {
            base = 16;
            num.erase(0, 1);
          }
          char* end = nullptr;
          unsigned long cp = std::strtoul(num.c_str(), &end, base);
          // The whole number must be used up: &#x41; yields 65, while &#4z; leaves "z" at end and
          // is refused.
          if (num.empty() || *end != 0 || cp == 0 || cp > 0x10FFFF)
            return Status::Err("bad reference");
          structs::AppendUTF8(out, static_cast<uint32_t>(cp));
        } else {
          return Status::Err("bad reference");
        }
        // What a reference produced is not read again, so &amp;lt; becomes the four characters
        // &lt;.
        i_ = semi + 1;
      } else {
        out.push_back(c);
        ++i_;
      }
    }
    return {};
  }

  // Starts with the cursor on '<' and, on success, leaves it just past the element. The root has
  // depth 0, so 32 levels pass, which also bounds the recursion.
  Status Element(XMLNode& node, int depth) {
    if (depth >= kMaxXMLDepth) return Status::Err("too deep");
    if (!StartsWith("<")) return Status::Err("unexpected end");
    ++i_;
    if (auto s = Name(node.name); !s.ok()) return s;
    // Attributes are read past and dropped.
    for (;;) {
      SkipBlanks();
      if (i_ >= d_.size()) return Status::Err("unexpected end");
      if (StartsWith("/>")) {
        i_ += 2;
        return {};
      }
      if (d_[i_] == '>') {
        ++i_;
        break;
      }
      std::string attr;
      if (auto s = Name(attr); !s.ok()) return s;
      SkipBlanks();
      if (i_ >= d_.size() || d_[i_] != '=') return Status::Err("bad attribute");
      ++i_;
      SkipBlanks();
      if (i_ >= d_.size() || (d_[i_] != '"' && d_[i_] != '\'')) return Status::Err("bad attribute");
      // The closing quote must be of the same kind, so the value may hold the other one.
      char q = d_[i_++];
      std::string ignored;
      if (auto s = Text(ignored, q); !s.ok()) return s;
      // An unclosed value shows only here, as Text ran to the end.
      if (i_ >= d_.size()) return Status::Err("unexpected end");
      ++i_;
    }
    // The longer openings are tested before the shorter ones they begin with; a bare '<' comes
    // last and means a child.
    for (;;) {
      if (i_ >= d_.size()) return Status::Err("unexpected end");
      if (StartsWith("</")) {
        i_ += 2;
        std::string end;
        if (auto s = Name(end); !s.ok()) return s;
        SkipBlanks();
        if (i_ >= d_.size() || d_[i_] != '>') return Status::Err("unexpected end");
        ++i_;
        if (end != node.name) return Status::Err("mismatched tag </" + end + ">");
        return {};
      }
      if (StartsWith("<!--")) {
        if (!SkipPast("-->")) return Status::Err("unexpected end");
        continue;
      }
      if (StartsWith("<![CDATA[")) {
        size_t b = i_ + 9;
        size_t e = d_.find("]]>", b);
        if (e == std::string_view::npos) return Status::Err("unexpected end");
        // CDATA is copied as it stands, with no references resolved.
        node.text.append(d_.substr(b, e - b));
        i_ = e + 3;
        continue;
      }
      if (StartsWith("<!")) return Status::Err("DOCTYPE not allowed");
      if (StartsWith("<?")) {
        if (!SkipPast("?>")) return Status::Err("unexpected end");
        continue;
      }
      if (d_[i_] == '<') {
        auto child = std::make_unique<XMLNode>();
        if (auto s = Element(*child, depth + 1); !s.ok()) return s;
        node.children.push_back(std::move(child));
        continue;
      }
      // Text around children is joined in one string: "a", a child, then "c" gives "ac".
      if (auto s = Text(node.text, '<'); !s.ok()) return s;
    }
  }

  std::string_view d_;
  // Never beyond d_.size(), or substr in StartsWith would throw.
  size_t i_ = 0;
};

}  // namespace

Result<std::unique_ptr<XMLNode>> ParseXML(std::string_view doc) {
  return Parser(doc).Run();
}

// Works in one pass, so the ampersands it writes aren't escaped again, but a second call would
// escape them.
std::string XMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace brimlet::xfer::s3
