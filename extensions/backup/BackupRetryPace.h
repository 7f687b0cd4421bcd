// How the backup tries again what failed: the one policy of the uploader's
// passes (the work of a node, a node that made no progress, a file whose
// folder is not here), of what the passes settle on the server (name
// clashes, objects set aside, uploads taken back) and of the writer of the
// upload results (BackupTransNotify).
//
// - A step that failed for a reason that may pass (the server unreachable or
//   erring: a code of RetryTaskErrorCodes, or a look-up the server did not
//   answer; a file busy or changing) is tried again only once a delay has
//   passed since its failure. The delay grows with the step's consecutive
//   failures: RetryTaskInterval (at least kLeastDelayMs) after the first,
//   twice the one before after each further one, at most kMostDelayFactor
//   times the first. It is measured on the replaceable clock (tickMs).
//   A file that changed while it was sent waits, besides, until it held
//   still (the writer's own measure of "may pass").
// - A step that cannot succeed (a refusal: a code not worth another
//   attempt, a name another node keeps) is not tried again in the run.
// - Attempts are counted per step, when it is tried: never per pass, wake
//   or look of a loop. Passes follow each other on every wake (a result
//   stored, a node stored by the scan, the run's end looking again), many
//   within a moment while the server is down; a step that is not due is
//   left alone by them, and costs no call to the server.
// - Where a step has a bound of attempts in the run (RetryTaskTimes, the
//   tries of a name clash, the passes without progress), its failure stands
//   once they are spent. A step with no bound (the settling of a server
//   object, which a later run takes up again) keeps to the growing delay.
// - A run that has nothing else to do waits for the next due attempt (the
//   uploader sleeps until it; the run's end waits for the attempts of its
//   nodes and name clashes) instead of spinning, or ends, failing what it
//   cannot do.
// - A success forgets the step's failures.
#pragma once

#include <cstdint>

#include "extensions/VDExtensionsExport.h"

class VDEXTENSIONS_API BackupRetryPace {
 public:
  // The least first delay (a RetryTaskInterval of 0 would make the passes
  // spin) and the bound of the growth.
  static constexpr uint64_t kLeastDelayMs = 100;
  static constexpr uint64_t kMostDelayFactor = 8;

  // The wait before the attempt after `failures` consecutive failures (1:
  // after the first), with `intervalMs` as RetryTaskInterval.
  static uint64_t delayMs(uint32_t intervalMs, int failures);

  // Counts a failure at the clock's tick: the next attempt is due after the
  // delay of the failures so far. Returns that delay.
  uint64_t failed(uint32_t intervalMs);
  // True when no attempt waits, or its time has come.
  bool due() const;
  // An attempt that waits was made (or is no longer owed): none waits now;
  // the failures stay counted until the step succeeds.
  void attempted() { dueMs_ = 0; }
  // True while an attempt waits for its time.
  bool waiting() const { return dueMs_ != 0; }
  // The clock's tick the waiting attempt is due at (0: none waits).
  uint64_t dueMs() const { return dueMs_; }
  // The consecutive failures counted.
  int failures() const { return failures_; }

 private:
  int failures_ = 0;
  uint64_t dueMs_ = 0;
};
