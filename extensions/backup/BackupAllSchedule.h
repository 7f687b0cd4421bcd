// The left-time estimate of a running backup: progress samples taken at each
// refresh of the scheduler, a stall detector whose window widens while the
// uploads make no progress, and the estimate of the seconds left from the
// bytes and items done over the sampled span.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "extensions/VDExtensionsExport.h"

// One sample of the estimate: progress at a moment of the run.
struct ProgressSample {
  int doneCount = 0;      // totalCnt - leftCnt
  int64_t doneBytes = 0;  // totalSize - leftSize
  int64_t runTime = 0;    // curRunTime, seconds
};

class VDEXTENSIONS_API BackupLeftTimeEstimator {
 public:
  // The counters of the live status record at the refresh.
  struct Input {
    int totalCnt = 0;
    int leftCnt = 0;
    int64_t totalSize = 0;
    int64_t leftSize = 0;
    int64_t curRunTime = 0;
    int64_t leftTime = 0;  // the previous estimate, kept when none is made
  };

  struct Result {
    int64_t leftTime = -1;
    int64_t stallTime = 0;  // seconds without progress
    bool stalled = false;   // the volume counters are to be recounted
    bool rearm = false;     // the uploading nodes are to be re-armed
    std::string log;        // the values for the refresh's trace line
  };

  // One refresh: `nothingQueued` tells whether the backup group has no
  // waiting or running transfer (asked only after a long stall).
  Result update(const Input& in, const std::function<bool()>& nothingQueued);

  // Forgets the samples (a new run, or the counters were reloaded).
  void clear() { samples_.clear(); }

  int window() const { return window_; }
  size_t sampleCount() const { return samples_.size(); }

 private:
  std::list<ProgressSample> samples_;
  int window_ = 1;
};
