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
#include "structs/timefmt.h"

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

// Whether a store error is a moment of store trouble (a leader election, a
// member gone, a quorum lost, a time-out) rather than a refusal: the same
// request may work a little later.
bool Transient(std::string_view error);

// Txn, tried again with a bounded back-off while it fails transiently, so a
// leader election does not fail the write. A transaction whose answer got
// lost may have been applied all the same: *retried tells the caller that
// a refused guard may be its own earlier attempt.
Result<kv::MultiopResult> TxnRetrying(std::string_view op, const kv::Multiops& ops,
                                      bool wrap_pool, bool* retried = nullptr);

// When this process last met store trouble, or, once the store answered
// again, when it came back (zero: never). Set by the transactions above;
// the reaper measures idleness from it, since a session cannot refresh a
// record the store cannot take.
structs::Time LastTrouble();
void NoteTrouble(std::string_view error);
// A transaction answered: the first after trouble marks the store back.
void NoteBack();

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
