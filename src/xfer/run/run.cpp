/*
 * Flattens the settings a session carries in its storage, share and spec records into one plain
 * set of values. Any of the three records may be missing, so each is first reduced to a pointer
 * that is null for an absent layer, and the rest of the code works from those pointers.
 */
#include "xfer/run/run.h"

#include <algorithm>

#include "db/session.h"
#include "db/share.h"
#include "db/storage.h"
#include "settings/settings.h"

namespace brimlet::xfer::run {

Knobs ResolveKnobs(const db::Session& s) {
  const db::StorageSettings* st = s.Storage ? &s.Storage->Settings : nullptr;
  const db::ShareSettings* sh = s.Share ? &s.Share->Settings : nullptr;
  const settings::TransferSpecSettings* sp = s.Spec ? &s.Spec->TransferSpecSettings : nullptr;
  Knobs k;
  k.SocketTimeout = settings::GetMinDuration("SocketTimeout", {st, sh}).Chrono();
  // A session without both records (a test's) runs one finder.
  if (st && sh) {
    // A configured count of 0 or less is raised to 1, so the result names at least one finder.
    k.NumberofFinders = std::max<int64_t>(1, settings::GetMinInt64("NumberofFinders", {st, sh}));
  }
  k.EqualRADeltaRatioThreshold = settings::GetEqualFloat64("EqualRADeltaRatioThreshold", {st, sh, sp});
  k.EqualWRDeltaRatioThreshold = settings::GetEqualFloat64("EqualWRDeltaRatioThreshold", {st, sh, sp});
  auto ca_of = [](const auto& bundle) -> std::string {
    if (!bundle.Transfer || !bundle.Transfer->TransferSpecSettings) return "";
    return bundle.Transfer->TransferSpecSettings->TransferCA;
  };
  for (std::string ca : {st ? ca_of(*st) : "", sh ? ca_of(*sh) : "",
                         sp ? sp->TransferCA : std::string()}) {
    if (!ca.empty()) k.Trust.CAs.push_back(std::move(ca));
  }
  if (sp) {
    // A switch the spec leaves unset counts as off.
    k.Trust.InsecureServer = sp->TransferInsecureServer.value_or(false);
    k.Trust.VerifyHostname = sp->TransferVerifyHostname.value_or(false);
  }
  return k;
}

}  // namespace brimlet::xfer::run
