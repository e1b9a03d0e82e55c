// Lexical forms of slash-separated paths (storage paths, token path
// patterns): no file system is asked, "/" is the only separator.
//
//   PathClean("a//b/./c/..")  -> "a/b"
//   PathClean("")             -> "."
//   PathJoin("/in", "a.csv")  -> "/in/a.csv"
#pragma once

#include <string>
#include <string_view>

namespace brimlet::structs {

// Runs of "/" become one, "." elements go, each element followed by ".."
// goes with it ("/.." at the root stays "/"), no trailing "/"; the empty
// path is ".".
std::string PathClean(std::string_view path);

// The non-empty parts joined with "/" and cleaned; "" when every part is
// empty.
std::string PathJoin(std::string_view a, std::string_view b);

}  // namespace brimlet::structs
