// The get-op text of the reads inside a transaction: a key, optionally "?"
// and a query of words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "structs/status.h"

namespace brimlet::kv {

struct GetOp {
  enum class Pick { kAll, kLastKey, kFirstKey };
  std::string key;
  int64_t limit = 0;  // 0 (or less): no limit
  bool serializable = false;
  bool count_only = false;
  bool keys_only = false;
  Pick pick = Pick::kAll;
};

// Reads the text; a key part holding "%", "#" or a control character is
// refused ("db : invalid get op ..."), since no key built for the store
// holds one.
Result<GetOp> ParseGetOp(std::string_view text);

}  // namespace brimlet::kv
