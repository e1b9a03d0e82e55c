// Record request bodies: the first byte picks the record, the rest is the
// body. A body that decodes is encoded again.
#include "db/authkey.h"
#include "db/files.h"
#include "db/filesjob.h"
#include "db/policy.h"
#include "db/progress.h"
#include "db/session.h"
#include "db/share.h"
#include "db/storage.h"
#include "db/transfer.h"
#include "db/user.h"
#include "fuzz/fuzz.h"

namespace {

using namespace brimlet;

// The status is judged first, so a failure without an error text aborts before the value is
// touched. On success the JSON is thrown away: encoding runs only to bring out a crash, and
// nothing compares it with the body.
template <class R>
void Check(const Result<R>& r, const char* what) {
  fuzz::RequireClear(r.status(), what);
  if (r.ok()) (void)r->ToJSON();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no record to pick, and size - 1 below would wrap around. One
  // byte alone still runs, with an empty body.
  if (size == 0) return 0;
  const std::string_view body = fuzz::Text(data + 1, size - 1);
  // Any byte picks a record: 13 gives 1, a policy, and 11 or 23 gives 11, the transfer file under
  // default.
  switch (data[0] % 12) {
    case 0: Check(db::GetUserFromRequestBody(body), "user"); break;
    case 1: Check(db::GetPolicyFromRequestBody(body), "policy"); break;
    case 2: Check(db::GetStorageFromRequestBody(body), "storage"); break;
    case 3: Check(db::GetShareFromRequestBody(body), "share"); break;
    case 4: Check(db::GetAuthkeyFromRequestBody(body), "auth key"); break;
    case 5: Check(db::GetTransferFromRequestBody(body), "transfer"); break;
    case 6: Check(db::GetSessionFromRequestBody(body), "session"); break;
    case 7: fuzz::RequireClear(db::GetFileBasicFromRequestBody(body).status(), "file"); break;
    case 8: {
      db::FileInfoJSO f;
      fuzz::RequireClear(db::DecodeFileInfoJSO(body, f), "file info");
      break;
    }
    case 9: {
      // String runs even after a failed decode, so it must cope with a bar left as declared or
      // partly filled.
      db::ProgressBar p;
      fuzz::RequireClear(db::DecodeProgressBar(body, p), "progress");
      (void)p.String();
      break;
    }
    case 10: Check(db::GetFilesJobFromRequestBody(body), "files job"); break;
    default: {
      db::TransferFile f;
      fuzz::RequireClear(db::DecodeTransferFile(body, f), "transfer file");
      break;
    }
  }
  return 0;
}
