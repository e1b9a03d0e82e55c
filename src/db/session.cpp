/*
 * Encodes and decodes session records, builds session ids and keeps the process's two registries
 * of sessions. Encoding writes only stored fields, so a run's live state never reaches the JSON.
 * Decoding handles the session's own members here and passes other names to a decoder shared with
 * other records. The registries guard their maps with a read/write lock and hand out shared
 * pointers, so a session removed from its map lives on while someone still holds it.
 */
#include "db/session.h"

#include <mutex>
#include <utility>

#include "db/transfer_json.h"

namespace brimlet::db {

using jsonf::json;
using jsonf::ojson;

namespace {

ojson EncodeSession(const SessionRecord& s) {
  ojson j = ojson::object();
  j["id"] = s.ID;
  j["tid"] = s.TransferID;
  j["status"] = static_cast<TransferStatus>(s.Status);
  if (s.Spec) j["spec"] = *s.Spec;
  j["parallel_idx"] = s.ConcurrentIdx;
  if (s.Progress) j["progress"] = *s.Progress;
  if (s.PMTU != 0) j["pmtu"] = s.PMTU;
  if (s.Runs != 0) j["runs"] = s.Runs;
  if (!s.MachineID.empty()) j["machine_id"] = s.MachineID;
  // The text is taken once, so the one tested for emptiness is the one written.
  if (std::string err = s.Err.str(); !err.empty()) j["error"] = std::move(err);
  if (s.ErrCount != 0) j["number_of_errors"] = s.ErrCount;
  if (s.Initiator) j["initiator"] = true;
  if (!s.Tags.empty()) j["tags"] = s.Tags;
  if (!s.Domain.empty()) j["domain"] = s.Domain;
  j["created_by"] = s.Createdby;
  if (!s.AuthorizedBy.empty()) j["authorized_by"] = s.AuthorizedBy;
  j["created_at"] = jsonf::TimeText(s.Createdat);
  j["last_enqueued_at"] = jsonf::TimeText(s.LastEnqueuedAt);
  j["last_started_at"] = jsonf::TimeText(s.LastStartedAt);
  if (!s.Lastupdatedby.empty()) j["last_updated_by"] = s.Lastupdatedby;
  j["last_updated_at"] = jsonf::TimeText(s.Lastupdatedat);
  return j;
}

void DecodeSession(const json& j, SessionRecord& s) {
  jsonf::Members(j, [&](const std::string& k, const json& v) {
    if (k == "id") {
      s.ID = v.get<std::string>();
    } else if (k == "tid") {
      s.TransferID = v.get<std::string>();
    } else if (k == "status") {
      s.Status = v.get<TransferStatus>();
    } else if (k == "spec") {
      // Decodes into a new object and attaches it only on success, so the spec is replaced rather
      // than merged, and other holders of the old one see no change.
      auto spec = std::make_shared<Spec>();
      from_json(v, *spec);
      s.Spec = std::move(spec);
    } else if (k == "parallel_idx") {
      s.ConcurrentIdx = jsonf::Int64Of(v);
    } else if (k == "progress") {
      auto p = std::make_shared<ProgressBar>();
      from_json(v, *p);
      s.Progress = std::move(p);
    } else if (k == "pmtu") {
      s.PMTU = jsonf::Int64Of(v);
    } else if (k == "runs") {
      s.Runs = jsonf::Int64Of(v);
    } else if (k == "machine_id") {
      s.MachineID = v.get<std::string>();
    } else {
      jsonf::DecodeSharedMember(k, v, s);
    }
  });
}

}  // namespace

template <class J>
void to_json(J& j, const Session& s) {
  jsonf::Assign(j, EncodeSession(s));
}
template <class J>
void from_json(const J& j, Session& s) {
  jsonf::DecodeAny(j, [&](const json& x) { DecodeSession(x, s); });
}
// The header only declares these templates, so the two JSON types other sources may use must be
// instantiated here.
template void to_json<json>(json&, const Session&);
template void from_json<json>(const json&, Session&);
template void to_json<ojson>(ojson&, const Session&);
template void from_json<ojson>(const ojson&, Session&);

std::string SessionRecord::ToJSON() const { return EncodeSession(*this).dump(); }

Result<Session> GetSessionFromRequestBody(std::string_view body) {
  Session s;
  // On failure the partly filled session is dropped and only the status goes back.
  if (Status st = jsonf::ParseWith(body, [&](const json& j) { DecodeSession(j, s); }); !st.ok()) {
    return st;
  }
  return s;
}

void Session::SetErr(std::string_view error, std::string_view message) {
  if (error.empty()) return;
  Err = error;
  Log.Error().Err(error).Msg(message);
}

std::string_view SessionRecord::Side() const {
  const bool upload = Spec && Spec->Action == TransferAction::kUpload;
  // The initiator of an upload is the source and its peer the dest; for other actions, or without
  // a spec, the roles swap.
  return Initiator == upload ? "source" : "dest";
}

// Pads the index with zeros to the digit count of count: 3 of 12 gives "03", and -3 of 100 gives
// "-003". A count of 0 pads nothing, and a longer index is never cut.
std::string InToSTR(int64_t index, int64_t count) {
  size_t digits = 0;
  for (int64_t c = count; c != 0; c /= 10) ++digits;
  std::string s = std::to_string(index);
  const bool negative = !s.empty() && s.front() == '-';
  const size_t have = s.size() - (negative ? 1 : 0);
  if (have < digits) s.insert(negative ? 1 : 0, digits - have, '0');
  return s;
}

// Transfer "t1" with index 3 of 12 gives "se.t1.03"; the padding makes ids of one transfer sort by
// index.
std::string SessionID(std::string_view transfer_id, int64_t index, int64_t parallel) {
  std::string id = "se.";
  id += transfer_id;
  id += '.';
  id += InToSTR(index, parallel);
  return id;
}

std::shared_ptr<Session> SessionRWMap::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = m_.find(id);
  return it == m_.end() ? nullptr : it->second;
}

void SessionRWMap::Set(std::string_view id, std::shared_ptr<Session> s) {
  std::unique_lock lock(mu_);
  if (!s) {
    // Looking up first allows removal by iterator, without building a std::string for the key.
    if (auto it = m_.find(id); it != m_.end()) m_.erase(it);
    return;
  }
  m_.insert_or_assign(std::string(id), std::move(s));
}

size_t SessionRWMap::Len() const {
  std::shared_lock lock(mu_);
  return m_.size();
}

SessionRWMap& InitiatedSessions() {
  // Built on the first call, which the language makes thread-safe.
  static SessionRWMap m;
  return m;
}

// A map separate from the initiated one, so a process that is both ends of a session can register
// the same id in each.
SessionRWMap& ServedSessions() {
  static SessionRWMap m;
  return m;
}

}  // namespace brimlet::db
