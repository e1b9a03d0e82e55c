// EtcdClient: the KVI operations as requests of the store's v3 API.
//
// A key named in a condition, deletion or read stands for its subtree
// (except in the lists of exact keys), which the store sees as two ranges:
// the key itself and [key + "/", key + "0") ("0" is the byte after "/"),
// so keys that merely share a prefix with the key ("abc" and "abcdef")
// stay out.
#include <google/protobuf/repeated_field.h>

#include "kv/conn.h"
#include "kv/getop.h"
#include "kv/watch.h"

namespace brimlet::kv {

namespace pb = etcdserverpb;
using Ops = google::protobuf::RepeatedPtrField<pb::RequestOp>;
using Answers = google::protobuf::RepeatedPtrField<pb::ResponseOp>;

// The state behind the client's methods. The connection is shared because watches are handed it as
// well, and requests go through Call so that closing and the context are handled in one place.
struct EtcdClient::Impl {
  std::shared_ptr<Conn> cli;
  Context ctx;
  bool closed = false;

  // After Close a request is answered here with CANCELLED and never reaches the connection.
  // Otherwise Unary runs `f` under the current context.
  grpc::Status Call(const std::function<grpc::Status(grpc::ClientContext*)>& f) {
    if (closed) return {grpc::StatusCode::CANCELLED, "grpc: the client connection is closing"};
    return cli->Unary(ctx, f);
  }
  grpc::Status Txn(const pb::TxnRequest& req, pb::TxnResponse* resp) {
    return Call([&](grpc::ClientContext* c) { return cli->kv->Txn(c, req, resp); });
  }
  grpc::Status Range(const pb::RangeRequest& req, pb::RangeResponse* resp) {
    return Call([&](grpc::ClientContext* c) { return cli->kv->Range(c, req, resp); });
  }
};

// ---- iterator -------------------------------------------------------------

void KVIterator::operator()(const Callback& cb) const {
  if (!entries_) return;
  for (const auto& e : *entries_) {
    // A non-empty return from the callback ends the walk early; the value itself is dropped, so a
    // callback that needs it must keep it.
    if (!cb(e.count, e.key, e.value, e.create_revision, e.fifth, e.lease).empty()) return;
  }
}

const std::vector<KVEntry>& KVIterator::entries() const {
  // An iterator without a list still has to return a reference, and this static one stays valid
  // after the call.
  static const std::vector<KVEntry> kNone;
  return entries_ ? *entries_ : kNone;
}

namespace {

// Chooses which number goes into KVEntry::fifth. The choice belongs to the read method: GetPrefix
// gives the version, GetPrefixFrom the mod revision, GetPrefixFrom1 and GetPrefixWithSort the
// create revision.
enum class Fifth { kVersion, kModRevision, kCreateRevision };

// Pairs the error with a default-built value, so T must be default constructible.
template <class T>
Result<T> Fail(const Status& s) {
  return Result<T>(T{}, s);
}

KVIterator MakeIter(std::vector<KVEntry> v) {
  return KVIterator(std::make_shared<const std::vector<KVEntry>>(std::move(v)));
}

// The two ends of the half-open range beneath a key. "jobs" gives ["jobs/", "jobs0"), which takes
// in "jobs/7" but neither "jobs" itself nor "jobs-old".
std::string Below(std::string_view key) { return std::string(key) + "/"; }
std::string BelowEnd(std::string_view key) { return std::string(key) + "0"; }

// `count` is the total of the read the entry came from, so entries of the same read repeat the
// same number.
KVEntry Entry(int64_t count, const mvccpb::KeyValue& kv, Fifth f) {
  int64_t fifth = f == Fifth::kVersion       ? kv.version()
                  : f == Fifth::kModRevision ? kv.mod_revision()
                                             : kv.create_revision();
  return {count, kv.key(), kv.value(), kv.create_revision(), fifth, kv.lease()};
}

// The store's count covers the whole range even when a limit cut the list, so it can exceed the
// number of entries added.
void AppendRange(const pb::RangeResponse& r, Fifth f, std::vector<KVEntry>* out) {
  for (const auto& kv : r.kvs()) out->push_back(Entry(r.count(), kv, f));
}

void SetReadFlags(pb::RangeRequest* r, const GetOp& op) {
  r->set_serializable(op.serializable);
  r->set_keys_only(op.keys_only);
  r->set_count_only(op.count_only);
}

// Adds exactly two range requests, first the key and then the range beneath it. TakeBranch
// consumes answers in such pairs, so a change in number or order here must be matched there.
void AddSubtreeRead(Ops* ops, const GetOp& op) {
  auto* exact = ops->Add()->mutable_request_range();
  exact->set_key(op.key);
  SetReadFlags(exact, op);
  auto* below = ops->Add()->mutable_request_range();
  below->set_key(Below(op.key));
  below->set_range_end(BelowEnd(op.key));
  SetReadFlags(below, op);
  switch (op.pick) {
    case GetOp::Pick::kAll:
      // 0 means no limit to the store, and negative limits are turned into it. The read of the key
      // itself is not counted, so up to limit + 1 entries can come back; TakeSubtreeRead trims
      // them.
      below->set_limit(op.limit > 0 ? op.limit : 0);
      break;
    case GetOp::Pick::kFirstKey:
      below->set_limit(1);
      break;
    case GetOp::Pick::kLastKey:
      // Descending key order with a limit of 1 brings just the greatest key beneath.
      below->set_limit(1);
      below->set_sort_order(pb::RangeRequest::DESCEND);
      below->set_sort_target(pb::RangeRequest::KEY);
      break;
  }
}

// The entries of one subtree read, in key order (the key sorts before every
// key beneath it), the limit applying to the whole subtree.
void TakeSubtreeRead(const pb::RangeResponse& exact, const pb::RangeResponse& below,
                     const GetOp& op, std::vector<KVEntry>* out) {
  int64_t count = exact.count() + below.count();
  if (op.count_only) return;
  // Pointers into the two answers; keys and values are copied only for the entries that survive
  // the choice below.
  std::vector<const mvccpb::KeyValue*> kvs;
  switch (op.pick) {
    case GetOp::Pick::kAll:
      for (const auto& kv : exact.kvs()) kvs.push_back(&kv);
      for (const auto& kv : below.kvs()) kvs.push_back(&kv);
      // With limit 2 and the keys "a", "a/x" and "a/y", the two reads bring 1 + 2 entries and the
      // cut leaves "a" and "a/x".
      if (op.limit > 0 && kvs.size() > static_cast<size_t>(op.limit)) kvs.resize(op.limit);
      break;
    case GetOp::Pick::kFirstKey:
      if (exact.kvs_size() > 0) kvs.push_back(&exact.kvs(0));
      else if (below.kvs_size() > 0) kvs.push_back(&below.kvs(0));
      break;
    case GetOp::Pick::kLastKey:
      // The reverse of the first-key case: anything beneath sorts after the key, so the key itself
      // is the last only when nothing is beneath it.
      if (below.kvs_size() > 0) kvs.push_back(&below.kvs(0));
      else if (exact.kvs_size() > 0) kvs.push_back(&exact.kvs(0));
      break;
  }
  for (const auto* kv : kvs) out->push_back(Entry(count, *kv, Fifth::kVersion));
}

// Adds two deletions for each key, which TakeBranch counts on when it skips through the answers.
void AddSubtreeDelete(Ops* ops, std::string_view key) {
  ops->Add()->mutable_request_delete_range()->set_key(std::string(key));
  auto* below = ops->Add()->mutable_request_delete_range();
  below->set_key(Below(key));
  below->set_range_end(BelowEnd(key));
}

// A key that does not exist has version 0, so GREATER 0 means "exists" and EQUAL 0 means "absent".
// Over a range the condition must hold for each key in it, and an empty range compares as version
// 0: EQUAL 0 then says that nothing is there, GREATER 0 that something is.
void AddCompare(pb::TxnRequest* txn, std::string_view key, std::string_view end,
                pb::Compare::CompareResult result, int64_t version) {
  auto* c = txn->add_compare();
  c->set_result(result);
  c->set_target(pb::Compare::VERSION);
  c->set_key(std::string(key));
  if (!end.empty()) c->set_range_end(std::string(end));
  c->set_version(version);
}

// One side of a transaction. It only borrows its lists, which must live until the answer is read,
// because the same Branch is used to lay out the requests and to take the answers apart.
struct Branch {
  const std::vector<GetOp>* pre;
  const std::vector<std::string>* deletes;
  const std::vector<std::string>* delete_keys;  // the keys alone
  const std::vector<Pair>* puts;
  const std::vector<GetOp>* post;
};

// The store runs the operations in this order, so the `pre` reads see the state before the changes
// and the `post` reads the state after them.
void AddBranch(Ops* ops, const Branch& b) {
  for (const auto& op : *b.pre) AddSubtreeRead(ops, op);
  for (const auto& k : *b.deletes) AddSubtreeDelete(ops, k);
  for (const auto& k : *b.delete_keys) ops->Add()->mutable_request_delete_range()->set_key(k);
  for (const auto& p : *b.puts) {
    auto* put = ops->Add()->mutable_request_put();
    put->set_key(p.Key);
    put->set_value(p.Val);
  }
  for (const auto& op : *b.post) AddSubtreeRead(ops, op);
}

// Reads a branch's answers in the order AddBranch laid them out.
bool TakeBranch(const Answers& a, const Branch& b, int64_t* deleted,
                std::vector<KVEntry>* out) {
  // The position in the answers, carried on from section to section.
  int i = 0;
  auto reads = [&](const std::vector<GetOp>& ops) {
    for (const auto& op : ops) {
      // Each read takes two answers, and both must be there as ranges before either is touched.
      if (i + 1 >= a.size() || !a[i].has_response_range() || !a[i + 1].has_response_range()) {
        return false;
      }
      TakeSubtreeRead(a[i].response_range(), a[i + 1].response_range(), op, out);
      i += 2;
    }
    return true;
  };
  if (!reads(*b.pre)) return false;
  // A subtree deletion has two answers and an exact key one: two subtrees and one exact key make 2
  // * 2 + 1 = 5.
  for (size_t d = 0; d < b.deletes->size() * 2 + b.delete_keys->size(); ++d, ++i) {
    if (i >= a.size() || !a[i].has_response_delete_range()) return false;
    *deleted += a[i].response_delete_range().deleted();
  }
  // The answers to puts hold nothing that is needed here and are stepped over, so that the `post`
  // reads start at the right place.
  i += static_cast<int>(b.puts->size());
  return reads(*b.post);
}

// "a key of the subtree exists" is a disjunction (the key, or a key
// beneath it), and the store's conditions are a conjunction: each exist key
// becomes a nested transaction that tries the key itself, then the range
// beneath it, and runs the rest of the checks in whichever branch holds.
// The success branch is laid out once per path through the checks.
constexpr size_t kMaxExistKeys = 8;

// Each level calls itself twice, so n keys lay out then_b 2^n times and else_b 2^n - 1 times. At
// the limit of 8 keys that is 256 and 255 copies, which is why the number of keys is capped.
void AddExistChecks(Ops* ops, const std::vector<std::string>& exist, size_t i,
                    const Branch& then_b, const Branch& else_b) {
  // Also the case of an empty `exist`: then_b lands directly in the caller's list, with no nesting
  // around it.
  if (i == exist.size()) {
    AddBranch(ops, then_b);
    return;
  }
  auto* key_txn = ops->Add()->mutable_request_txn();
  AddCompare(key_txn, exist[i], "", pb::Compare::GREATER, 0);
  AddExistChecks(key_txn->mutable_success(), exist, i + 1, then_b, else_b);
  // Runs only when the key itself is missing, and asks whether anything lies beneath it.
  auto* below_txn = key_txn->add_failure()->mutable_request_txn();
  AddCompare(below_txn, Below(exist[i]), BelowEnd(exist[i]), pb::Compare::GREATER, 0);
  AddExistChecks(below_txn->mutable_success(), exist, i + 1, then_b, else_b);
  // Neither the key nor a key beneath it exists, so the whole condition fails whatever the
  // remaining keys would say.
  AddBranch(below_txn->mutable_failure(), else_b);
}

// Follows the nested answers to the branch that ran; null when the answer
// does not have the shape that was sent.
const Answers* TakeExistChecks(const Answers& a, size_t i, size_t n, bool* succeeded) {
  // All checks have held, so `a` holds the answers of then_b. The pointers returned here point
  // into the response, which must outlive them.
  if (i == n) {
    *succeeded = true;
    return &a;
  }
  if (a.empty() || !a[0].has_response_txn()) return nullptr;
  const auto& key_txn = a[0].response_txn();
  // For exist {"a", "b"} with only "a/x" and "b" stored, level 0 fails on "a" and goes on through
  // its nested transaction, level 1 succeeds on "b", and the answers found there are those of
  // then_b.
  if (key_txn.succeeded()) return TakeExistChecks(key_txn.responses(), i + 1, n, succeeded);
  if (key_txn.responses().empty() || !key_txn.responses(0).has_response_txn()) return nullptr;
  const auto& below_txn = key_txn.responses(0).response_txn();
  if (below_txn.succeeded()) return TakeExistChecks(below_txn.responses(), i + 1, n, succeeded);
  *succeeded = false;
  // An exist check failed and else_b ran at this depth, although the outer transaction reports
  // success.
  return &below_txn.responses();
}

// Stops at the first text that does not parse. Multiop does this before it sends anything, so a
// malformed read leaves the store unchanged.
Result<std::vector<GetOp>> ParseGetOps(const std::vector<std::string>& texts) {
  std::vector<GetOp> ops;
  ops.reserve(texts.size());
  for (const auto& t : texts) {
    auto op = ParseGetOp(t);
    if (!op.ok()) return op.status();
    ops.push_back(std::move(*op));
  }
  return ops;
}

// For an answer whose parts do not match the request. The transaction may have been carried out by
// then, so this error does not mean that nothing was written.
const Status kBadAnswer = DBError("unexpected answer from the store");

}  // namespace

// ---- client ---------------------------------------------------------------

EtcdClient::EtcdClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the destructor of unique_ptr needs the complete Impl.
EtcdClient::~EtcdClient() = default;

Result<std::unique_ptr<EtcdClient>> EtcdClient::Open(const ConnectionSettings& s,
                                                     std::shared_ptr<const TLSConfig> tls) {
  // Exceptions from opening become a DBError, so the caller gets failures through the Result
  // alone.
  try {
    auto conn = Conn::Open(s, std::move(tls));
    if (!conn.ok()) return conn.status();
    auto impl = std::make_unique<Impl>();
    impl->cli = std::move(*conn);
    return std::unique_ptr<EtcdClient>(new EtcdClient(std::move(impl)));
  } catch (const std::exception& e) {
    return DBError(e.what());
  }
}

Status EtcdClient::Close() {
  // Set before the connection goes down, so that later requests are refused in Call.
  impl_->closed = true;
  impl_->cli->Close();
  return {};
}

Result<std::string> EtcdClient::ClusterID(std::string_view key) { return ClusterIDOver(*this, key); }

// Counts the keys beneath the folder, without a key named like the folder itself. The read is
// serializable: the member asked answers from its own state, which may lag slightly behind the
// cluster's newest.
Result<int64_t> EtcdClient::Count(std::string_view folder) {
  pb::RangeRequest req;
  req.set_key(Below(folder));
  req.set_range_end(BelowEnd(folder));
  req.set_count_only(true);
  req.set_serializable(true);
  pb::RangeResponse resp;
  auto st = impl_->Range(req, &resp);
  if (!st.ok()) return Fail<int64_t>(DBError(st));
  return resp.count();
}

// One transaction for all folders, so the counts belong to the same revision and can be compared.
// The result has the order of `folders`.
Result<std::vector<int64_t>> EtcdClient::Counts(const std::vector<std::string>& folders) {
  pb::TxnRequest txn;
  for (const auto& f : folders) {
    auto* r = txn.add_success()->mutable_request_range();
    r->set_key(Below(f));
    r->set_range_end(BelowEnd(f));
    r->set_count_only(true);
    r->set_serializable(true);
  }
  pb::TxnResponse resp;
  auto st = impl_->Txn(txn, &resp);
  if (!st.ok()) return Fail<std::vector<int64_t>>(DBError(st));
  // Counts are matched to folders by position alone, so a different number of answers is unusable.
  if (resp.responses_size() != static_cast<int>(folders.size())) {
    return Fail<std::vector<int64_t>>(kBadAnswer);
  }
  std::vector<int64_t> counts;
  for (const auto& a : resp.responses()) counts.push_back(a.response_range().count());
  return counts;
}

// The number covers the key and everything beneath it: a key with three keys below gives 4.
Result<int64_t> EtcdClient::Delete(std::string_view key) {
  auto r = DeleteMany({std::string(key)});
  if (!r.ok()) return Fail<int64_t>(r.status());
  return r->deleted;
}

// The transaction has no conditions, so its success branch runs and the subtrees go together or
// not at all.
Result<DeletedMany> EtcdClient::DeleteMany(const std::vector<std::string>& keys) {
  pb::TxnRequest txn;
  for (const auto& k : keys) AddSubtreeDelete(txn.mutable_success(), k);
  pb::TxnResponse resp;
  auto st = impl_->Txn(txn, &resp);
  if (!st.ok()) return Fail<DeletedMany>(DBError(st));
  DeletedMany out;
  out.succeeded = resp.succeeded();
  // Two answers came back for each key, and the sum takes both.
  for (const auto& a : resp.responses()) out.deleted += a.response_delete_range().deleted();
  return out;
}

// A missing key gives an empty string and no error, just like a stored empty value; GetVersion
// lets the caller tell them apart.
Result<std::string> EtcdClient::Get(std::string_view key) {
  auto r = GetVersion(key);
  if (!r.ok()) return Fail<std::string>(r.status());
  return std::move(r->value);
}

Result<Versioned> EtcdClient::GetVersion(std::string_view key) {
  pb::RangeRequest req;
  req.set_key(std::string(key));
  req.set_serializable(true);
  pb::RangeResponse resp;
  auto st = impl_->Range(req, &resp);
  if (!st.ok()) return Fail<Versioned>(DBError(st));
  Versioned v;
  // For a missing key both fields keep their defaults. A stored key has a mod revision above 0.
  if (resp.kvs_size() > 0) {
    v.value = resp.kvs(0).value();
    v.mod_revision = resp.kvs(0).mod_revision();
  }
  return v;
}

// Reads the subtrees in one transaction, so they show one state of the store, and returns the
// entries grouped in the order of `keys`.
Result<KVIterator> EtcdClient::GetMany(const std::vector<std::string>& keys) {
  std::vector<GetOp> ops;
  for (const auto& k : keys) {
    GetOp op;
    op.key = k;
    op.serializable = true;
    ops.push_back(std::move(op));
  }
  pb::TxnRequest txn;
  for (const auto& op : ops) AddSubtreeRead(txn.mutable_success(), op);
  pb::TxnResponse resp;
  auto st = impl_->Txn(txn, &resp);
  if (!st.ok()) return Fail<KVIterator>(DBError(st));
  std::vector<KVEntry> out;
  int64_t deleted = 0;
  static const std::vector<std::string> kNoKeys;
  static const std::vector<Pair> kNoPairs;
  static const std::vector<GetOp> kNoOps;
  // The request is a branch that has only `pre` reads, so TakeBranch can read it. Branch holds
  // pointers, hence the named empty lists.
  if (!TakeBranch(resp.responses(), Branch{&ops, &kNoKeys, &kNoKeys, &kNoPairs, &kNoOps}, &deleted, &out)) {
    return Fail<KVIterator>(kBadAnswer);
  }
  return MakeIter(std::move(out));
}

namespace {

// The common end of the paged reads. `count` is the size of the requested range, not of the page,
// `more` tells that the limit cut it, and the revision is the one the store answered at, 0 if the
// answer has no header.
Result<PrefixPage> RangePage(EtcdClient::Impl& impl, const pb::RangeRequest& req, Fifth f) {
  pb::RangeResponse resp;
  auto st = impl.Range(req, &resp);
  if (!st.ok()) return Fail<PrefixPage>(DBError(st));
  std::vector<KVEntry> out;
  AppendRange(resp, f, &out);
  return PrefixPage{resp.count(), resp.more(), MakeIter(std::move(out)),
                    resp.has_header() ? resp.header().revision() : 0};
}

// Covers the keys from `start` up to the end of the folder's subtree. `start` is a full key,
// typically the last one of the previous page.
pb::RangeRequest FromRange(std::string_view start, std::string_view folder, bool exclusive,
                           int64_t limit) {
  pb::RangeRequest req;
  std::string from(start);
  if (exclusive) from.push_back('\0');
  // The smallest key after "a/x" is "a/x" plus a zero byte, so starting there leaves out "a/x" and
  // nothing else.
  req.set_key(from);
  req.set_range_end(BelowEnd(folder));
  req.set_limit(limit);
  req.set_serializable(true);
  return req;
}

}  // namespace

Result<PrefixPage> EtcdClient::GetPrefix(std::string_view folder, int64_t limit) {
  pb::RangeRequest req;
  req.set_key(Below(folder));
  req.set_range_end(BelowEnd(folder));
  req.set_limit(limit > 0 ? limit : 0);
  req.set_serializable(true);
  return RangePage(*impl_, req, Fifth::kVersion);
}

Result<PrefixPage> EtcdClient::GetPrefixFrom(std::string_view start, std::string_view folder,
                                             bool exclusive, int64_t limit) {
  return RangePage(*impl_, FromRange(start, folder, exclusive, limit > 0 ? limit : 0),
                   Fifth::kModRevision);
}

// Reading later pages at the revision of the first gives one consistent listing while others
// write. A revision of 0 or less reads the newest state; one the store has compacted away is an
// error.
Result<PrefixPage> EtcdClient::GetPrefixFromAt(std::string_view start, std::string_view folder,
                                               bool exclusive, int64_t limit, int64_t revision) {
  pb::RangeRequest req = FromRange(start, folder, exclusive, limit > 0 ? limit : 0);
  req.set_revision(revision > 0 ? revision : 0);
  return RangePage(*impl_, req, Fifth::kModRevision);
}

// The range is that of GetPrefixFrom, but the entries carry the create revision as their fifth
// value.
Result<PrefixPage> EtcdClient::GetPrefixFrom1(std::string_view start, std::string_view folder,
                                              bool exclusive, int64_t limit) {
  return RangePage(*impl_, FromRange(start, folder, exclusive, limit), Fifth::kCreateRevision);
}

Result<IfExistPage> EtcdClient::GetPrefixFromIfExist(const std::vector<std::string>& keys,
                                                     std::string_view start,
                                                     std::string_view folder, bool exclusive,
                                                     int64_t limit) {
  pb::TxnRequest txn;
  // These conditions ask for the exact keys, not their subtrees. Check and read share one
  // transaction, so the page cannot come from a state in which a key was missing.
  for (const auto& k : keys) AddCompare(&txn, k, "", pb::Compare::GREATER, 0);
  *txn.add_success()->mutable_request_range() = FromRange(start, folder, exclusive, limit);
  pb::TxnResponse resp;
  auto st = impl_->Txn(txn, &resp);
  if (!st.ok()) return Fail<IfExistPage>(DBError(st));
  // A missing key is an ordinary outcome and gives an empty page without an error.
  if (!resp.succeeded()) return IfExistPage{};
  if (resp.responses_size() != 1 || !resp.responses(0).has_response_range()) {
    return Fail<IfExistPage>(kBadAnswer);
  }
  const auto& r = resp.responses(0).response_range();
  std::vector<KVEntry> out;
  AppendRange(r, Fifth::kVersion, &out);
  return IfExistPage{true, r.count(), r.more(), MakeIter(std::move(out))};
}

Result<PrefixPage> EtcdClient::GetPrefixWithSort(int64_t cursor, bool ascending,
                                                 std::string_view folder, bool exclusive,
                                                 int64_t limit) {
  // A folder that ends in "/" (the encoded id "ab?" is "YWI/") is a key
  // like any other: its subtree is below folder + "/", never the folder's
  // siblings ("YWI/Y2Q=", the id "ab?cd").
  pb::RangeRequest req;
  req.set_key(Below(folder));
  req.set_range_end(BelowEnd(folder));
  req.set_limit(limit > 0 ? limit : 0);
  req.set_serializable(true);
  req.set_sort_target(pb::RangeRequest::CREATE);
  req.set_sort_order(ascending ? pb::RangeRequest::ASCEND : pb::RangeRequest::DESCEND);
  // The cursor is a create revision, typically that of the last entry seen; 0 or less starts at
  // the first page. Exclusive with cursor 7, the next page begins at 8 when ascending and at 6
  // when descending.
  if (cursor > 0) {
    if (ascending) {
      req.set_min_create_revision(exclusive ? cursor + 1 : cursor);
    } else {
      int64_t max = exclusive ? cursor - 1 : cursor;
      // The store reads a bound of 0 as none; nothing is created at or
      // before revision 0, so such a page is empty.
      if (max <= 0) {
        // Asking for the count alone brings no entries but still fills in the page's count.
        req.set_count_only(true);
      } else {
        req.set_max_create_revision(max);
      }
    }
  }
  auto page = RangePage(*impl_, req, Fifth::kCreateRevision);
  // An empty page must not promise more, or a caller that pages until `more` is false would go on
  // asking.
  if (page.ok() && req.count_only()) page->more = false;
  return page;
}

Result<MultiopResult> EtcdClient::Multiop(const Multiops& m) {
  auto reads = ParseGetOps(m.reads);
  if (!reads.ok()) return Fail<MultiopResult>(reads.status());
  auto then_reads = ParseGetOps(m.then_reads);
  if (!then_reads.ok()) return Fail<MultiopResult>(then_reads.status());
  auto else_reads = ParseGetOps(m.else_reads);
  if (!else_reads.ok()) return Fail<MultiopResult>(else_reads.status());
  if (m.exist.size() > kMaxExistKeys) {
    return Fail<MultiopResult>(DBError("too many exist conditions in one transaction"));
  }
  static const std::vector<std::string> kNoKeys;
  // Both branches begin with the same reads, so `m.reads` is answered whichever way the conditions
  // turn out.
  Branch then_b{&*reads, &m.then_deletes, &m.then_delete_keys, &m.then_puts, &*then_reads};
  Branch else_b{&*reads, &m.else_deletes, &kNoKeys, &m.else_puts, &*else_reads};

  pb::TxnRequest txn;
  // "Not exist" means the whole subtree is empty. That is a conjunction, so two plain conditions
  // do, without the nesting that `exist` needs.
  for (const auto& k : m.not_exist) {
    AddCompare(&txn, k, "", pb::Compare::EQUAL, 0);
    AddCompare(&txn, Below(k), BelowEnd(k), pb::Compare::EQUAL, 0);
  }
  for (const auto& v : m.versions) AddCompare(&txn, v.Key, "", pb::Compare::EQUAL, v.Ver);
  for (const auto& k : m.exist_keys) AddCompare(&txn, k, "", pb::Compare::GREATER, 0);
  // Unlike not_exist this looks at the exact key alone; keys beneath it may exist.
  for (const auto& k : m.absent_keys) AddCompare(&txn, k, "", pb::Compare::EQUAL, 0);
  for (const auto& r : m.mod_revisions) {
    auto* c = txn.add_compare();
    c->set_result(pb::Compare::EQUAL);
    c->set_target(pb::Compare::MOD);
    c->set_key(r.Key);
    c->set_mod_revision(r.Rev);
  }
  // The plain conditions guard the outer transaction and the exist checks run inside its success
  // side. else_b is laid out in both places, so it runs whichever kind of condition fails.
  AddExistChecks(txn.mutable_success(), m.exist, 0, then_b, else_b);
  AddBranch(txn.mutable_failure(), else_b);

  pb::TxnResponse resp;
  auto st = impl_->Txn(txn, &resp);
  if (!st.ok()) return Fail<MultiopResult>(DBError(st));

  MultiopResult out;
  out.revision = resp.header().revision();
  const Answers* answers = &resp.responses();
  // Success here says only that the plain conditions held; TakeExistChecks decides the final
  // result. When they failed, the top-level answers are already those of else_b.
  if (resp.succeeded()) {
    answers = TakeExistChecks(resp.responses(), 0, m.exist.size(), &out.succeeded);
    if (!answers) return Fail<MultiopResult>(kBadAnswer);
  }
  std::vector<KVEntry> entries;
  // The Branch must be the one that ran, since the answers are read by position.
  if (!TakeBranch(*answers, out.succeeded ? then_b : else_b, &out.deleted, &entries)) {
    return Fail<MultiopResult>(kBadAnswer);
  }
  out.iter = MakeIter(std::move(entries));
  return out;
}

Status EtcdClient::Put(std::string_view key, std::string_view value) {
  pb::PutRequest req;
  req.set_key(std::string(key));
  req.set_value(std::string(value));
  pb::PutResponse resp;
  auto st = impl_->Call([&](grpc::ClientContext* c) { return impl_->cli->kv->Put(c, req, &resp); });
  if (!st.ok()) return DBError(st);
  return {};
}

// Writes the pairs in one transaction, all or none. The store refuses a transaction that puts the
// same key twice, so the keys must be distinct.
Result<bool> EtcdClient::PutMany(const std::vector<Pair>& pairs) {
  pb::TxnRequest txn;
  for (const auto& p : pairs) {
    auto* put = txn.add_success()->mutable_request_put();
    put->set_key(p.Key);
    put->set_value(p.Val);
  }
  pb::TxnResponse resp;
  auto st = impl_->Txn(txn, &resp);
  if (!st.ok()) return Fail<bool>(DBError(st));
  return resp.succeeded();
}

std::shared_ptr<grpc::Channel> EtcdClient::RawCLI() { return impl_->cli->channel; }

// Applies to requests made from now on. Watch does not pass this context on; a watch ends through
// its own stop token.
void EtcdClient::SetCTX(Context ctx) { impl_->ctx = std::move(ctx); }

std::unique_ptr<WatchChannel> EtcdClient::Watch(std::string_view key, bool folder,
                                                bool skip_writes, bool skip_deletes,
                                                int64_t start_revision, std::stop_token stop) {
  WatchParams p;
  // A folder watch covers the keys beneath and not the folder's own key. Otherwise range_end is
  // left unset and the watch is for the single key.
  if (folder) {
    p.key = Below(key);
    p.range_end = BelowEnd(key);
  } else {
    p.key = std::string(key);
  }
  p.skip_writes = skip_writes;
  p.skip_deletes = skip_deletes;
  p.start_revision = start_revision;
  try {
    return StartWatch(impl_->cli, std::move(p), std::move(stop));
  } catch (const std::exception& e) {
    // A failed start also comes back as a channel, so the caller learns of errors through the
    // channel and needs no handler around this call.
    return FailedWatch(PathError("db", "", e.what()));
  }
}

}  // namespace brimlet::kv
