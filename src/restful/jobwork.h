// The files-job watcher of a node: the jobs already queued when it starts,
// then every job queued afterwards, each run by a worker task of its own
// that claims it (one node wins the claim), deletes or searches, stores
// its progress every two seconds and completes it.
//
//   std::jthread t([](std::stop_token st) { (void)JobWork(st); });
#pragma once

#include <functional>
#include <stop_token>

#include "db/filesjob.h"
#include "structs/status.h"

namespace brimlet::restful {

// Where tests look into the watcher: `start`, when set, receives each
// delete or search job in place of its worker's task; `after_page` runs
// after each page of the start-up walk.
struct JobWorkHooks {
  std::function<void(const db::FilesJob&)> start;
  std::function<void()> after_page;
};

// Runs until stopped (a watch that the store ends is started again where
// it stopped); the error of a failed start-up read. The start-up walk
// reads the queued and running jobs at one revision of the store and the
// watch takes over from the next, so every job is handed over once.
Status JobWork(std::stop_token stop = {}, const JobWorkHooks& hooks = {});

// The workers; they complete the job on every way out once it is theirs.
Status deleteFiles(const db::FilesJob& queued);
Status searchFiles(const db::FilesJob& queued);

}  // namespace brimlet::restful
