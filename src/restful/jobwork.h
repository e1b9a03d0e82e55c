// The files-job watcher of a node: the jobs already queued when it starts,
// then every job queued afterwards, each run by a worker task of its own
// that claims it (one node wins the claim), deletes or searches, stores
// its progress every two seconds and completes it.
//
//   std::jthread t([](std::stop_token st) { (void)JobWork(st); });
#pragma once

#include <stop_token>

#include "db/filesjob.h"
#include "structs/status.h"

namespace brimlet::restful {

// Runs until stopped or the store ends the watch (a watch that ends by
// itself is started again); the error of a failed start-up read.
Status JobWork(std::stop_token stop = {});

// The workers; they complete the job on every way out once it is theirs.
Status deleteFiles(const db::FilesJob& queued);
Status searchFiles(const db::FilesJob& queued);

}  // namespace brimlet::restful
