// Internal to the transfer and session operations: encoding for a write
// and one transaction on a pooled client, with the error forms they share.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "db/event.h"
#include "db/user_support.h"
#include "kv/kv.h"
#include "structs/status.h"

namespace brimlet::db::tops {

// The record's JSON; an encoding failure is 500 "<op>: <cause>".
template <class R>
Result<std::string> Encode(std::string_view op, const R& r) {
  return rec::EncodeFor(op, r, 500);
}

// Runs ops on a client from the pool (given back on every way out). No
// client: 500 and the pool's error, behind "<op>: " when wrap_pool; a
// failed transaction: 500 "<op>: <cause>".
Result<kv::MultiopResult> Txn(std::string_view op, const kv::Multiops& ops, bool wrap_pool);

// The audit event of a record whose JSON the caller has just made (the
// record is not encoded a second time).
template <class R>
std::vector<kv::Pair> EventOf(const R& r, const std::string& json, std::string_view method) {
  return GetEventPairs(EventSubjectFields{R::kEventResource, json, r.Domain, r.Lastupdatedby},
                       method);
}

inline void Append(std::vector<kv::Pair>& to, std::vector<kv::Pair> from) {
  for (auto& p : from) to.push_back(std::move(p));
}
inline void Append(std::vector<std::string>& to, std::vector<std::string> from) {
  for (auto& k : from) {
    if (!k.empty()) to.push_back(std::move(k));
  }
}

}  // namespace brimlet::db::tops
