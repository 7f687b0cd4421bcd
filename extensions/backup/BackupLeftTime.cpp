/*
 * Estimates the remaining time of a running backup from its counters and a sliding window of
 * earlier samples. Each update first measures how long the counters have stood still, may then ask
 * for a rearm, and only afterwards records the new sample and computes the estimate. The samples
 * and the window factor carry over between calls, so updates must arrive in run-time order.
 */
#include <algorithm>
#include <limits>

#include "extensions/backup/BackupAllSchedule.h"

namespace {

// Products of byte counts and seconds outgrow 64 bits on large selections:
// the estimate is computed in 128 bits and clamped back.
__extension__ typedef __int128 Wide;

constexpr int64_t kMaxBytesPerSecond = 10485760;  // 10 MiB
constexpr int64_t kMaxAverageSize = 1048576;      // 1 MiB
constexpr int kMaxWindow = 60;

int64_t clampWide(Wide value) {
  if (value > static_cast<Wide>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  if (value < static_cast<Wide>(std::numeric_limits<int64_t>::min())) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// left × span / done, truncating; `done` is above 0.
int64_t proportional(int64_t left, int64_t span, int64_t done) {
  return clampWide(static_cast<Wide>(left) * span / done);
}

void append(std::string& log, const char* key, long long value) {
  log += key;
  log += std::to_string(value);
  log += ",";
}

}  // namespace

BackupLeftTimeEstimator::Result BackupLeftTimeEstimator::update(const Input& in,
                                                                const std::function<bool()>& nothingQueued) {
  Result result;
  // Starts from the previous estimate, which the early returns below keep when they have nothing
  // better.
  result.leftTime = in.leftTime;
  const int doneCount = in.totalCnt - in.leftCnt;
  const int64_t doneBytes = in.totalSize - in.leftSize;
  const int64_t run = in.curRunTime;
  append(result.log, "curRunTime:", run);
  append(result.log, "transCnt:", doneCount);
  append(result.log, "transSize:", doneBytes);

  // How long the counters have stood still, from the newest sample back.
  const ProgressSample* oldestSame = nullptr;
  for (auto it = samples_.rbegin(); it != samples_.rend(); ++it) {
    if (it->doneCount != doneCount || it->doneBytes != doneBytes) {
      // Progress among the kept samples puts the stall limits back to their shortest.
      window_ = 1;
      break;
    }
    oldestSame = &*it;
  }
  result.stallTime = oldestSame != nullptr ? run - oldestSame->runTime : 0;
  if (result.stallTime > 3) append(result.log, "noChangeTime:", result.stallTime);
  result.stalled = result.stallTime > 6 * window_;

  // With a window of 1 this needs more than 60 seconds without change, with 2 more than 120. The
  // callback is asked last, only once the limit has passed.
  if (result.stallTime > 60 * window_ && nothingQueued && nothingQueued()) {
    result.rearm = true;
    // Clearing the samples restarts the stall measurement, and the wider window makes the next
    // rearm wait longer.
    samples_.clear();
    window_ = std::min(window_ + 1, kMaxWindow);
    return result;
  }

  samples_.push_back(ProgressSample{doneCount, doneBytes, run});
  if (samples_.size() > static_cast<size_t>(60 * window_)) samples_.pop_front();

  // Too early for a rate: -1 replaces the estimate, but the sample above is already recorded.
  if (run <= 4 || doneBytes <= 0) {
    result.leftTime = -1;
    return result;
  }
  append(result.log, "timeInfos size:", static_cast<long long>(samples_.size()));

  if (samples_.size() < 2) {
    result.leftTime = proportional(in.leftSize, run, doneBytes);
    return result;
  }
  const ProgressSample oldest = samples_.front();
  const int64_t dt = run - oldest.runTime;
  if (dt == 0) return result;
  Wide ds = static_cast<Wide>(doneBytes) - oldest.doneBytes;
  // The done bytes fell below the oldest sample, so the window no longer describes one steady run
  // and is started afresh.
  if (ds < 0) {
    samples_.clear();
    return result;
  }
  if (ds == 0) {
    result.leftTime = proportional(in.leftSize, run, doneBytes);
    return result;
  }
  const int64_t dc = static_cast<int64_t>(doneCount) - oldest.doneCount;
  // Caps the counted speed at 10 MiB per second: a 5-second span counts for at most 52428800
  // bytes, so a short burst cannot make the estimate too small.
  ds = std::min(ds, static_cast<Wide>(dt) * kMaxBytesPerSecond);
  if (ds <= 0) return result;  // a run time that went backwards gives no span
  if (dc < 1 || in.leftCnt < 1) {
    result.leftTime = clampWide(static_cast<Wide>(in.leftSize) * dt / ds);
    return result;
  }
  // Both averages stay between 1 byte and 1 MiB, which also keeps the divisor avgLeft above 0.
  const Wide avgDone = std::min(std::max(ds / dc, static_cast<Wide>(1)), static_cast<Wide>(kMaxAverageSize));
  const Wide avgLeft = std::min(std::max(static_cast<Wide>(in.leftSize / in.leftCnt), static_cast<Wide>(1)),
                                static_cast<Wide>(kMaxAverageSize));
  // Scales the time by avgDone / avgLeft, since smaller files take longer per byte: 1000 bytes
  // left, 100 done in 10 seconds, averages 50 and 25 give 10 * 50 * 10 / 25 = 200 seconds. Below
  // one span, dividing first would give 0, so the product comes first.
  if (in.leftSize < ds) {
    result.leftTime = clampWide(static_cast<Wide>(in.leftSize) * avgDone * dt / (avgLeft * ds));
  } else {
    result.leftTime = clampWide((static_cast<Wide>(in.leftSize) / ds) * avgDone * dt / avgLeft);
  }
  return result;
}
