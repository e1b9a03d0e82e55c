// Glob compiling and matching.
//
// A pattern becomes a position automaton (Glushkov): every character-
// consuming item of the pattern is one position, and the matcher keeps the
// set of positions that may consume the next character as a bit set. Each
// character costs one pass over the active positions, so a match is linear
// in the path length with no backtracking, whatever the stars and braces,
// and it works in fixed buffers without allocating.
//
// Shortcuts keep the common patterns cheap: a literal head ("logs/") and a
// literal tail (".txt") are compared as bytes before the automaton runs over
// what lies between, a literal run in between is searched for first, and a
// pattern without any special character is a plain comparison.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "filters/filters.h"
#include "filters/utf8.h"
#include "structs/encoding.h"

namespace brimlet::filters {

namespace {

using internal::kInvalidBase;
using internal::NextChar;

// A pattern longer than this is refused: the automaton's follow relation
// grows with the square of the pattern length, and patterns come from
// requests.
constexpr size_t kMaxPatternBytes = 4096;
constexpr int kMaxBraceDepth = 32;
// Bit sets up to this many words live on the stack while matching.
constexpr size_t kStackWords = 16;

enum class Kind : uint8_t {
  kLiteral,  // one given character
  kOne,      // ?: one character other than "/"
  kStar,     // *: loops over characters other than "/"
  kAny,      // **: loops over every character
  kClass,    // [...] or [!...]
  kEnd,      // the end of the pattern; consumes nothing
};

struct Range {
  uint32_t lo;
  uint32_t hi;
};

struct Position {
  Kind kind = Kind::kLiteral;
  bool negated = false;
  uint32_t cp = 0;
  uint32_t range_begin = 0;  // class ranges: ranges[range_begin, range_end)
  uint32_t range_end = 0;
};

struct Node {
  enum Type : uint8_t { kAtom, kSeq, kAlt } type = kAtom;
  uint32_t pos = 0;            // kAtom
  std::vector<uint32_t> kids;  // kSeq, kAlt
};

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp >= kInvalidBase)
    out.push_back(static_cast<char>(cp - kInvalidBase));
  else
    structs::AppendUTF8(out, cp);
}

// Recursive descent over the pattern text into positions and a tree of
// sequences and alternatives; the tree's depth is bounded by the brace depth.
class Parser {
 public:
  Parser(std::string_view pattern, std::vector<Position>& positions,
         std::vector<Range>& ranges, std::vector<Node>& nodes)
      : pat_(pattern), pos_(positions), ranges_(ranges), nodes_(nodes) {}

  // The root sequence's node index, or an error reason in error().
  bool Parse(uint32_t& root) {
    if (!ParseSeq(0, root)) return false;
    return true;
  }
  const std::string& error() const { return error_; }

 private:
  bool Fail(std::string reason) {
    error_ = std::move(reason);
    return false;
  }

  uint32_t AddNode(Node n) {
    nodes_.push_back(std::move(n));
    return static_cast<uint32_t>(nodes_.size() - 1);
  }

  uint32_t AddAtom(Position p) {
    pos_.push_back(p);
    Node n;
    n.type = Node::kAtom;
    n.pos = static_cast<uint32_t>(pos_.size() - 1);
    return AddNode(std::move(n));
  }

  bool ParseSeq(int depth, uint32_t& out) {
    Node seq;
    seq.type = Node::kSeq;
    while (i_ < pat_.size()) {
      const char c = pat_[i_];
      if (depth > 0 && (c == ',' || c == '}')) break;
      uint32_t kid = 0;
      if (c == '*') {
        size_t run = 0;
        while (i_ < pat_.size() && pat_[i_] == '*') ++i_, ++run;
        Position p;
        p.kind = run >= 2 ? Kind::kAny : Kind::kStar;
        kid = AddAtom(p);
      } else if (c == '?') {
        ++i_;
        Position p;
        p.kind = Kind::kOne;
        kid = AddAtom(p);
      } else if (c == '[') {
        if (!ParseClass(kid)) return false;
      } else if (c == '{') {
        if (depth + 1 > kMaxBraceDepth) {
          return Fail("braces nested deeper than " +
                      std::to_string(kMaxBraceDepth) + " levels");
        }
        ++i_;
        Node alt;
        alt.type = Node::kAlt;
        while (true) {
          uint32_t branch = 0;
          if (!ParseSeq(depth + 1, branch)) return false;
          alt.kids.push_back(branch);
          if (i_ >= pat_.size()) return Fail("unclosed brace");
          if (pat_[i_++] == '}') break;  // else a ","
        }
        kid = AddNode(std::move(alt));
      } else {
        if (c == '\\') {
          ++i_;
          if (i_ >= pat_.size()) return Fail("trailing escape character");
        }
        Position p;
        p.kind = Kind::kLiteral;
        p.cp = NextChar(pat_, i_);
        kid = AddAtom(p);
      }
      seq.kids.push_back(kid);
    }
    out = AddNode(std::move(seq));
    return true;
  }

  // One character of a class, "\" escaping.
  bool ClassChar(uint32_t& cp) {
    if (pat_[i_] == '\\') {
      ++i_;
      if (i_ >= pat_.size()) return Fail("trailing escape character");
    }
    cp = NextChar(pat_, i_);
    return true;
  }

  bool ParseClass(uint32_t& out) {
    ++i_;  // "["
    Position p;
    p.kind = Kind::kClass;
    if (i_ < pat_.size() && pat_[i_] == '!') {
      p.negated = true;
      ++i_;
    }
    p.range_begin = static_cast<uint32_t>(ranges_.size());
    while (true) {
      if (i_ >= pat_.size()) return Fail("unclosed character class");
      if (pat_[i_] == ']') {
        if (ranges_.size() == p.range_begin) {
          return Fail("empty character class");
        }
        ++i_;
        break;
      }
      uint32_t lo = 0;
      if (!ClassChar(lo)) return false;
      uint32_t hi = lo;
      // "-" makes a range unless it is the class's last character.
      if (i_ + 1 < pat_.size() && pat_[i_] == '-' && pat_[i_ + 1] != ']') {
        ++i_;
        if (!ClassChar(hi)) return false;
        if (hi < lo) {
          std::string r;
          AppendUtf8(r, lo);
          r += '-';
          AppendUtf8(r, hi);
          return Fail("reversed range " + r + " in character class");
        }
      }
      ranges_.push_back({lo, hi});
    }
    p.range_end = static_cast<uint32_t>(ranges_.size());
    out = AddAtom(p);
    return true;
  }

  std::string_view pat_;
  size_t i_ = 0;
  std::vector<Position>& pos_;
  std::vector<Range>& ranges_;
  std::vector<Node>& nodes_;
  std::string error_;
};

// First and last positions of a subtree; subtrees own disjoint positions,
// so these lists never hold one twice.
struct Frag {
  bool nullable = true;
  std::vector<uint32_t> first;
  std::vector<uint32_t> last;
};

class FollowBuilder {
 public:
  FollowBuilder(const std::vector<Position>& positions,
                const std::vector<Node>& nodes, size_t words)
      : pos_(positions), nodes_(nodes), words_(words),
        follow_(positions.size() * words, 0) {}

  Frag Build(uint32_t n) {
    const Node& node = nodes_[n];
    Frag f;
    switch (node.type) {
      case Node::kAtom: {
        const Kind k = pos_[node.pos].kind;
        f.first = f.last = {node.pos};
        f.nullable = k == Kind::kStar || k == Kind::kAny;
        if (f.nullable) Set(node.pos, node.pos);
        break;
      }
      case Node::kSeq:
        for (uint32_t kid : node.kids) {
          Frag k = Build(kid);
          for (uint32_t p : f.last) {
            for (uint32_t q : k.first) Set(p, q);
          }
          if (f.nullable) f.first.insert(f.first.end(), k.first.begin(), k.first.end());
          if (k.nullable) {
            f.last.insert(f.last.end(), k.last.begin(), k.last.end());
          } else {
            f.last = std::move(k.last);
          }
          f.nullable = f.nullable && k.nullable;
        }
        break;
      case Node::kAlt:
        f.nullable = false;
        for (uint32_t kid : node.kids) {
          Frag k = Build(kid);
          f.nullable = f.nullable || k.nullable;
          f.first.insert(f.first.end(), k.first.begin(), k.first.end());
          f.last.insert(f.last.end(), k.last.begin(), k.last.end());
        }
        break;
    }
    return f;
  }

  const uint64_t* Row(uint32_t p) const { return &follow_[p * words_]; }

 private:
  void Set(uint32_t p, uint32_t q) {
    follow_[p * words_ + q / 64] |= uint64_t{1} << (q % 64);
  }

  const std::vector<Position>& pos_;
  const std::vector<Node>& nodes_;
  size_t words_;
  std::vector<uint64_t> follow_;  // positions x words
};

}  // namespace

struct Glob::Program {
  std::string pattern;
  bool literal_only = false;  // then the whole pattern is `prefix`
  std::string prefix;         // bytes the path must begin with
  std::string suffix;         // bytes the path must end with
  std::string required;       // bytes the rest must hold somewhere
  std::vector<Position> positions;
  std::vector<Range> ranges;
  size_t words = 1;
  uint32_t accept = 0;         // position whose presence at the end matches
  std::vector<uint64_t> start;  // active set after the prefix
  // One word: follow sets and the positions each ASCII character passes.
  std::vector<uint64_t> follow1;
  uint64_t ascii1[128] = {};
  // More words: the non-zero words of each follow set.
  std::vector<uint32_t> follow_offset;  // positions + 1
  std::vector<uint32_t> follow_word;
  std::vector<uint64_t> follow_bits;

  bool Accepts(uint32_t p, uint32_t cp) const noexcept {
    const Position& pos = positions[p];
    switch (pos.kind) {
      case Kind::kLiteral:
        return cp == pos.cp;
      case Kind::kOne:
      case Kind::kStar:
        return cp != '/';
      case Kind::kAny:
        return true;
      case Kind::kClass: {
        bool in = false;
        for (uint32_t r = pos.range_begin; r < pos.range_end && !in; ++r) {
          in = ranges[r].lo <= cp && cp <= ranges[r].hi;
        }
        return in != pos.negated;
      }
      case Kind::kEnd:
        return false;
    }
    return false;
  }

  bool RunOneWord(std::string_view text) const noexcept {
    uint64_t cur = start[0];
    size_t i = 0;
    while (i < text.size()) {
      const auto c = static_cast<unsigned char>(text[i]);
      uint64_t active;
      if (c < 0x80) {
        ++i;
        active = cur & ascii1[c];
      } else {
        const uint32_t cp = NextChar(text, i);
        active = 0;
        for (uint64_t b = cur; b != 0; b &= b - 1) {
          const auto p = static_cast<uint32_t>(std::countr_zero(b));
          if (Accepts(p, cp)) active |= uint64_t{1} << p;
        }
      }
      uint64_t next = 0;
      for (; active != 0; active &= active - 1) {
        next |= follow1[std::countr_zero(active)];
      }
      if (next == 0) return false;
      cur = next;
    }
    return (cur >> accept) & 1;
  }

  bool RunWords(std::string_view text, uint64_t* cur, uint64_t* next) const
      noexcept {
    std::memcpy(cur, start.data(), words * sizeof(uint64_t));
    size_t i = 0;
    while (i < text.size()) {
      const uint32_t cp = NextChar(text, i);
      std::memset(next, 0, words * sizeof(uint64_t));
      bool any = false;
      for (size_t w = 0; w < words; ++w) {
        for (uint64_t b = cur[w]; b != 0; b &= b - 1) {
          const auto p = static_cast<uint32_t>(w * 64 + std::countr_zero(b));
          if (!Accepts(p, cp)) continue;
          for (uint32_t k = follow_offset[p]; k < follow_offset[p + 1]; ++k) {
            next[follow_word[k]] |= follow_bits[k];
          }
          any = true;
        }
      }
      if (!any) return false;
      std::swap(cur, next);
    }
    return (cur[accept / 64] >> (accept % 64)) & 1;
  }

  bool Match(std::string_view text) const noexcept {
    if (literal_only) return text == prefix;
    if (text.size() < prefix.size() + suffix.size()) return false;
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    if (text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return false;
    }
    const std::string_view middle =
        text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    if (!required.empty() && middle.find(required) == std::string_view::npos) {
      return false;
    }
    if (words == 1) return RunOneWord(middle);
    if (words <= kStackWords) {
      uint64_t a[kStackWords];
      uint64_t b[kStackWords];
      return RunWords(middle, a, b);
    }
    // Only patterns of more than a thousand items get here; the buffer is
    // per thread and grows once.
    thread_local std::vector<uint64_t> scratch;
    if (scratch.size() < 2 * words) scratch.resize(2 * words);
    return RunWords(middle, scratch.data(), scratch.data() + words);
  }
};

Glob::Glob() = default;
Glob::~Glob() = default;
Glob::Glob(const Glob&) = default;
Glob::Glob(Glob&&) noexcept = default;
Glob& Glob::operator=(const Glob&) = default;
Glob& Glob::operator=(Glob&&) noexcept = default;
Glob::Glob(std::shared_ptr<const Program> p) : prog_(std::move(p)) {}

Result<Glob> Glob::Compile(std::string_view pattern) {
  auto fail = [&](const std::string& reason) {
    return Result<Glob>(Status(
        400, "invalid pattern \"" + std::string(pattern) + "\": " + reason));
  };
  try {
    if (pattern.size() > kMaxPatternBytes) {
      return fail("longer than " + std::to_string(kMaxPatternBytes) + " bytes");
    }
    auto prog = std::make_shared<Program>();
    prog->pattern = std::string(pattern);
    std::vector<Node> nodes;
    uint32_t root = 0;
    Parser parser(pattern, prog->positions, prog->ranges, nodes);
    if (!parser.Parse(root)) return fail(parser.error());

    // The top level's leading and trailing literals become byte compares.
    const std::vector<uint32_t> top = nodes[root].kids;
    auto valid_literal = [&](uint32_t kid) {
      const Node& n = nodes[kid];
      return n.type == Node::kAtom &&
             prog->positions[n.pos].kind == Kind::kLiteral &&
             prog->positions[n.pos].cp < kInvalidBase;
    };
    auto literal = [&](uint32_t kid) {
      const Node& n = nodes[kid];
      return n.type == Node::kAtom &&
             prog->positions[n.pos].kind == Kind::kLiteral;
    };
    if (std::all_of(top.begin(), top.end(), literal)) {
      prog->literal_only = true;
      for (uint32_t kid : top) {
        AppendUtf8(prog->prefix, prog->positions[nodes[kid].pos].cp);
      }
      return Glob(std::move(prog));
    }
    size_t head = 0;
    while (head < top.size() && valid_literal(top[head])) ++head;
    size_t tail = top.size();
    while (tail > head && valid_literal(top[tail - 1])) --tail;

    Position end;
    end.kind = Kind::kEnd;
    prog->positions.push_back(end);
    const auto end_pos = static_cast<uint32_t>(prog->positions.size() - 1);
    Node end_node;
    end_node.type = Node::kAtom;
    end_node.pos = end_pos;
    nodes.push_back(end_node);
    nodes[root].kids.push_back(static_cast<uint32_t>(nodes.size() - 1));

    const size_t n = prog->positions.size();
    const size_t words = (n + 63) / 64;
    prog->words = words;
    FollowBuilder fb(prog->positions, nodes, words);
    const Frag whole = fb.Build(root);

    prog->start.assign(words, 0);
    if (head > 0) {
      const uint64_t* row = fb.Row(nodes[top[head - 1]].pos);
      prog->start.assign(row, row + words);
    } else {
      for (uint32_t p : whole.first) prog->start[p / 64] |= uint64_t{1} << (p % 64);
    }
    for (size_t k = 0; k < head; ++k) {
      AppendUtf8(prog->prefix, prog->positions[nodes[top[k]].pos].cp);
    }
    for (size_t k = tail; k < top.size(); ++k) {
      AppendUtf8(prog->suffix, prog->positions[nodes[top[k]].pos].cp);
    }
    prog->accept = tail < top.size() ? nodes[top[tail]].pos : end_pos;
    // The longest run of top-level literals in between ("/node_modules/" in
    // "**/node_modules/**") must occur in the text: a cheap way to turn most
    // paths away before the automaton runs.
    for (size_t k = head; k < tail;) {
      if (!valid_literal(top[k])) {
        ++k;
        continue;
      }
      std::string run;
      for (; k < tail && valid_literal(top[k]); ++k) {
        AppendUtf8(run, prog->positions[nodes[top[k]].pos].cp);
      }
      if (run.size() >= 2 && run.size() > prog->required.size()) {
        prog->required = std::move(run);
      }
    }

    if (words == 1) {
      prog->follow1.resize(n);
      for (uint32_t p = 0; p < n; ++p) {
        prog->follow1[p] = fb.Row(p)[0];
        for (uint32_t c = 0; c < 128; ++c) {
          if (prog->Accepts(p, c)) prog->ascii1[c] |= uint64_t{1} << p;
        }
      }
    } else {
      prog->follow_offset.reserve(n + 1);
      for (uint32_t p = 0; p < n; ++p) {
        prog->follow_offset.push_back(
            static_cast<uint32_t>(prog->follow_word.size()));
        const uint64_t* row = fb.Row(p);
        for (size_t w = 0; w < words; ++w) {
          if (row[w] == 0) continue;
          prog->follow_word.push_back(static_cast<uint32_t>(w));
          prog->follow_bits.push_back(row[w]);
        }
      }
      prog->follow_offset.push_back(
          static_cast<uint32_t>(prog->follow_word.size()));
    }
    return Glob(std::move(prog));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

bool Glob::Match(std::string_view text) const noexcept {
  return prog_ != nullptr && prog_->Match(text);
}

const std::string& Glob::Pattern() const noexcept {
  static const std::string kEmpty;
  return prog_ ? prog_->pattern : kEmpty;
}

}  // namespace brimlet::filters
