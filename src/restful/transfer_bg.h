// The background service of the transfer service: the two queue watchers
// (sessions and files jobs), the reaper that competes for the primary role
// when clustering is on and times out or retries idle records, the kick
// loop of sync transfers and repeating jobs, and the retention loops of
// completed transfers, completed jobs and audit events. Each loop starts
// only when the settings it serves allow it, runs on a task of its own and
// is owned by the service, which stops and joins them all when it goes.
//
//   auto bg = restful::StartTransferBG();   // after the store and cluster id
//   // ... the UDP listener keeps the command's thread; bg lives as long
//
// With general.league on, only the node that holds the primary role reaps,
// kicks and sweeps; the queue watchers run on every node.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "db/alpha.h"
#include "restful/tasks.h"
#include "structs/status.h"

namespace brimlet::restful {

struct TransferBGOptions {
  // The files-job watcher; the service's own (JobWork) when empty.
  std::function<Status(std::stop_token)> job_work;
};

class TransferBG {
 public:
  explicit TransferBG(TransferBGOptions o);
  ~TransferBG();
  TransferBG(const TransferBG&) = delete;
  TransferBG& operator=(const TransferBG&) = delete;

  // Whether this node held the primary role at the reaper's last tick
  // (false without league or before the first tick).
  bool IsAlpha() const;

 private:
  void reapActiveJobs(std::stop_token stop);
  void kickRepeatJobs(std::stop_token stop);
  // False when the tick is to be skipped.
  bool works() const;

  const bool league_;
  const std::string server_id_;
  std::unique_ptr<db::AlphaRole> role_;
  // Last: the loops end before what they use.
  Tasks loops_;
};

// Starts the loops the settings allow and returns at once.
std::unique_ptr<TransferBG> StartTransferBG(TransferBGOptions o = {});

}  // namespace brimlet::restful
