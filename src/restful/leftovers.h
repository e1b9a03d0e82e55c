// What a transfer leaves outside the store, removed once the transfer has
// ended for good: the unfinished multipart uploads whose ids were stored
// under it, and the partial files of its sessions on this node. A transfer
// that is still stored keeps both, since a "PUT enqueued" of it resumes
// from them.
//
//   db::SetTransferGoneHandler(CleanTransferLeftovers);   // at start
//   ... DELETE /transfers/<id>, or the retention pass, removes a transfer
//   SweepPartialLeftovers(period);   // partials whose transfer went while
//                                    // this node was down
//
// The destination share of the transfer's spec, in the transfer's domain,
// is where its writer put them: an S3 share's uploads are aborted under
// the share's root joined with each record's path; a local share's
// partial folder loses the session folders of the transfer ("se." the
// transfer id "." the session index, and their ".done" marks). Nothing
// else is touched.
#pragma once

#include <chrono>
#include <vector>

#include "db/files.h"
#include "db/transfer.h"

namespace brimlet::restful {

void CleanTransferLeftovers(const db::Transfer& t, const std::vector<db::TransferFile>& uploads);

// Every local share's partial folder on this node: the session folders of
// transfers that the store no longer holds, none of whose entries changed
// for `idle`, are removed. Returns how many went.
int SweepPartialLeftovers(std::chrono::nanoseconds idle);

}  // namespace brimlet::restful
