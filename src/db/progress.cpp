/*
 * Turns the live counters of a transfer session into JSON and back, copies them, and derives the
 * percentage and the flow ratios from them. One table of member pointers drives encoding, decoding
 * and copying of the plain counters, so the three cannot drift apart; round trip time, rate and
 * percentage are handled by hand beside it. Loads and stores are relaxed and independent, so an
 * encoded or copied record may mix moments. Decoding from text fills a copy first and assigns it
 * to the target only after every member was accepted.
 */
#include "db/progress.h"

#include <algorithm>
#include <cmath>

#include "db/token.h"
#include "db/transfer_json.h"

namespace brimlet::db {

using jsonf::json;
using jsonf::ojson;

namespace {

struct Counter {
  // A counter that has no row here would be neither encoded, decoded nor copied.
  std::string_view key;
  std::atomic<int64_t> ProgressBar::*member;
  bool omit_zero;
};

// The JSON members that are plain counters, in their order; "rtt", "bps"
// and "progress" follow them.
constexpr Counter kCounters[] = {
    {"found_bytes", &ProgressBar::FoundBytes, false},
    {"identical_bytes", &ProgressBar::IdenticalBytes, false},
    {"expected_bytes", &ProgressBar::ExpectedBytes, false},
    {"reloaded_bytes", &ProgressBar::ReloadedBytes, true},
    {"read_bytes", &ProgressBar::ReadBytes, false},
    {"assembled_bytes", &ProgressBar::AssembledBytes, true},
    {"rebuilt_bytes", &ProgressBar::RebuiltBytes, true},
    {"written_bytes", &ProgressBar::WrittenBytes, false},
    {"transferred_bytes", &ProgressBar::TransferredBytes, false},
    {"retransferred_bytes", &ProgressBar::RetransferredBytes, false},
    {"found_files", &ProgressBar::FoundFiles, false},
    {"identical_files", &ProgressBar::IdenticalFiles, false},
    {"expected_files", &ProgressBar::ExpectedFiles, false},
    {"written_files", &ProgressBar::WrittenFiles, false},
    {"found_links", &ProgressBar::FoundLinks, false},
    {"expected_links", &ProgressBar::ExpectedLinks, false},
    {"written_Links", &ProgressBar::WrittenLinks, false},
    {"found_folders", &ProgressBar::FoundFolders, false},
    {"expected_folders", &ProgressBar::ExpectedFolders, false},
    {"made_folders", &ProgressBar::MadeFolders, true},
    {"deleted_files", &ProgressBar::DeletedFiles, true},
};

// A whole percentage is written without a fraction ("50", not "50.0").
template <class J>
void PutNumber(J& j, std::string_view key, double v) {
  // The finiteness test must come first, since casting an infinity or NaN to an integer is
  // undefined. Below 1e15 a whole double is exact and fits int64_t: 50.0 becomes 50, while 12.5
  // stays a double.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
    j[std::string(key)] = static_cast<int64_t>(v);
  } else {
    j[std::string(key)] = v;
  }
}

ojson Encode(const ProgressBar& p) {
  ojson j = ojson::object();
  for (const auto& c : kCounters) {
    const int64_t v = (p.*c.member).load(std::memory_order_relaxed);
    // Only encoding looks at omit_zero; a decoder that finds no such member leaves its counter as
    // it was.
    if (c.omit_zero && v == 0) continue;
    j[std::string(c.key)] = v;
  }
  const settings::Duration rtt = p.RTT.load(std::memory_order_relaxed);
  if (rtt.ns != 0) j["rtt"] = rtt;
  j["bps"] = p.BPS.load(std::memory_order_relaxed);
  const double progress = p.Progress.load(std::memory_order_relaxed);
  if (progress != 0) PutNumber(j, "progress", progress);
  return j;
}

void Decode(const json& j, ProgressBar& p) {
  jsonf::Members(j, [&](const std::string& k, const json& v) {
    for (const auto& c : kCounters) {
      // The name arrives in lower case, so the table's name is lowered too; otherwise
      // "written_Links" would never match.
      if (k == jsonf::Lower(c.key)) {
        (p.*c.member).store(jsonf::Int64Of(v), std::memory_order_relaxed);
        // Leaves the lambda for this member only; the walk goes on with the next one.
        return;
      }
    }
    if (k == "rtt") {
      p.RTT.store(v.get<settings::Duration>(), std::memory_order_relaxed);
    } else if (k == "bps") {
      p.BPS.store(v.get<settings::Rate>(), std::memory_order_relaxed);
    } else if (k == "progress") {
      p.Progress.store(v.get<double>(), std::memory_order_relaxed);
    }
  });
}

}  // namespace

ProgressBar::ProgressBar(const ProgressBar& o) { *this = o; }

ProgressBar& ProgressBar::operator=(const ProgressBar& o) {
  // Besides saving work, this keeps a self-assignment from storing an old value over an add made
  // by another thread between the load and the store.
  if (this == &o) return *this;
  for (const auto& c : kCounters) {
    (this->*c.member).store((o.*c.member).load(std::memory_order_relaxed),
                            std::memory_order_relaxed);
  }
  RTT.store(o.RTT.load(std::memory_order_relaxed), std::memory_order_relaxed);
  BPS.store(o.BPS.load(std::memory_order_relaxed), std::memory_order_relaxed);
  Progress.store(o.Progress.load(std::memory_order_relaxed), std::memory_order_relaxed);
  RADeltaRatio.store(o.RADeltaRatio.load(std::memory_order_relaxed), std::memory_order_relaxed);
  WRDeltaRatio.store(o.WRDeltaRatio.load(std::memory_order_relaxed), std::memory_order_relaxed);
  FileList = o.FileList;
  return *this;
}

std::string ProgressBar::String() const {
  try {
    return Encode(*this).dump();
  } catch (const std::exception&) {
    return {};
  }
}

void ProgressBar::ComputeProgress() {
  // Summing as doubles means that large byte counters cannot overflow an integer sum.
  const auto ld = [](const std::atomic<int64_t>& a) {
    return static_cast<double>(a.load(std::memory_order_relaxed));
  };
  const double divisor =
      ld(ExpectedFiles) + ld(ExpectedBytes) + ld(ExpectedLinks) + ld(ExpectedFolders);
  if (!(divisor > 0)) return;
  const double done = ld(WrittenFiles) + ld(WrittenBytes) + ld(WrittenLinks) + ld(MadeFolders);
  Progress.store(100 * done / divisor, std::memory_order_relaxed);
}

void ProgressBar::UpdateDeltaRatios(std::chrono::nanoseconds rtt, double rate_bps,
                                    int64_t block_size) {
  // The floor of 0.1 s keeps a very short round trip from making the in-flight allowance vanish.
  const double seconds = std::max(0.1, std::chrono::duration<double>(rtt).count());
  // Bits become bytes by the division: 2 s at 80000 bit/s is 20000 bytes, plus a block of 100
  // gives 20100.
  const double in_flight = seconds * rate_bps / 8 + static_cast<double>(block_size);
  const auto ratio = [&](int64_t over, int64_t under) {
    return std::min(1.0, (static_cast<double>(over) + in_flight) / static_cast<double>(under));
  };
  // Each counter is read once, so the rebuilt value tested against 0 is the one divided by, even
  // while stages add to it.
  const int64_t assembled = AssembledBytes.load(std::memory_order_relaxed);
  const int64_t rebuilt = RebuiltBytes.load(std::memory_order_relaxed);
  const int64_t written = WrittenBytes.load(std::memory_order_relaxed);
  if (assembled > 0) RADeltaRatio.store(ratio(rebuilt, assembled), std::memory_order_relaxed);
  if (rebuilt > 0) WRDeltaRatio.store(ratio(written, rebuilt), std::memory_order_relaxed);
}

void to_json(ojson& j, const ProgressBar& p) { j = Encode(p); }
// Goes through text because the two JSON types store objects differently; the encoding order is
// lost here, as json sorts its names.
void to_json(json& j, const ProgressBar& p) { j = json::parse(Encode(p).dump()); }
void from_json(const json& j, ProgressBar& p) { Decode(j, p); }
void from_json(const ojson& j, ProgressBar& p) { Decode(json::parse(j.dump()), p); }

Status DecodeProgressBar(std::string_view text, ProgressBar& out) {
  try {
    // Starting from the target's values lets members absent from the text keep them, and carries
    // its FileList through the final assignment.
    ProgressBar work = out;
    Decode(structs::ParseJSONOrThrow<json>(text), work);
    out = work;
  } catch (const std::exception& e) {
    return Status{400, JSONErrorText(e)};
  }
  return {};
}

// A plain ProgressBar has a null FileList; only the accounting record gives it a queue.
AD::AD() { ProgressBar.FileList = std::make_shared<FileListQueue>(); }

std::shared_ptr<AD> NewAD() { return std::make_shared<AD>(); }

}  // namespace brimlet::db
