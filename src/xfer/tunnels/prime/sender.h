// The sending side's walk over the reloader's block chain: writes the
// sealed packets of each ready block within a byte budget, rewrites the
// packets of lost id ranges, and asks the reloader for one more block
// plus 50 ms of data whenever at most one block is loaded but unsent,
// unless the receiving side lags behind (its pace ratios under their
// thresholds). See prime.h.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "hznetwork/socketer.h"
#include "xfer/partree/reloader.h"
#include "xfer/tunnels/reliable/tunnel.h"

namespace brimlet::xfer::tunnels::prime {

class MainTunnel;

class Sender {
 public:
  struct Written {
    int64_t n = 0;        // bytes written
    partree::Error err;   // the current block's error (end of data at the end)
    bool eof = false;     // the current block is the end block
    int io = 0;           // errno of the last failed write, 0 when none
  };

  // cur starts at the reloader's head; the pace thresholds are the run's
  // knobs, resolved over the session's storage, share and spec settings.
  Sender(MainTunnel& mt, std::shared_ptr<partree::Reloader> source, int instate,
         const run::Knobs& knobs);

  Written Write(int64_t budget);
  // The lost packets, up to budget bytes. Of them, up to *twice bytes
  // (taken off it) go twice, the copy right behind; copies count against
  // the budget and as sent again.
  reliable::SendResult Resend(int64_t budget, int64_t* twice = nullptr);
  bool More() const;
  reliable::SendResult WriteEOF();

  double EqualRADeltaRatioThreshold = 0.7;
  double EqualWRDeltaRatioThreshold = 0.7;

  const partree::BlockPtr& Cur() const { return cur_; }
  // Reload calls made and the budget of the last one (for the tests of
  // the read-ahead bound).
  int64_t Reloads() const { return reloads_; }
  // Loads skipped because a pace ratio was under its threshold, and
  // because the receiving side lagged by more than four flights.
  int64_t PausedByRatio() const { return pausedRatio_.load(std::memory_order_relaxed); }
  int64_t PausedByLag() const { return pausedLag_.load(std::memory_order_relaxed); }
  int64_t LastReloadBudget() const { return lastBudget_; }

 private:
  // Takes the next ready block; true when cur is the end block.
  bool getTC();
  // The rebuilt-to-assembled ratio loading is held back by.
  double RebuildRatio(const db::ProgressBar& p) const;
  // The sending side stops loading new data for the receiving side's lag.
  void NoteHold(db::Session& s, const db::ProgressBar& p, const char* why);
  // Takes the next qualifying lost range into the rewrite list; false
  // when the loss list holds none.
  bool getRTC();
  void ReleaseRewrite();
  // Writes the collected datagrams in one batch.
  int Flush();

  MainTunnel& MT;
  hznetwork::Socketer& conn_;
  std::shared_ptr<partree::Reloader> source_;
  const int instate_;
  partree::BlockPtr cur_;
  // The packets of cur not yet written: cur's list from packetAt_ on.
  size_t packetAt_ = 0;
  size_t packetEnd_ = 0;
  // The lost range in hand: its block, pinned against recycling, and
  // the packets left to rewrite.
  partree::BlockPtr rewriteBlock_;
  size_t rewriteAt_ = 0;
  size_t rewriteEnd_ = 0;
  bool lastEOF_ = false;
  bool holding_ = false;  // since the last hold's record
  int64_t reloads_ = 0;
  std::atomic<int64_t> pausedRatio_{0};
  std::atomic<int64_t> pausedLag_{0};
  int64_t lastBudget_ = 0;
  // Loaded content bytes that went as content errors instead.
  int64_t unsent_ = 0;
  std::vector<std::span<const uint8_t>> batch_;
  // Resend's runs of ids, kept to reuse their room.
  std::vector<std::pair<int64_t, int64_t>> runs_;
};

}  // namespace brimlet::xfer::tunnels::prime
