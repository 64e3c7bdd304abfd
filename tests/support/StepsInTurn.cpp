/*
 * Keeps, per item, the step whose value it should hold, so that a test can tell a lost write from
 * one that a kill interrupted. Each killWriter() moves this record on by the child's last report;
 * judge() then settles the step in flight.
 */
#include "support/StepsInTurn.h"

#include <chrono>

#include "support/KillTrials.h"

namespace zlm::test {

StepsInTurn::StepsInTurn(int64_t count) : stored_(static_cast<size_t>(count)), next_(count) {
  for (int64_t i = 0; i < count; ++i) stored_[static_cast<size_t>(i)] = i;
}

bool StepsInTurn::killWriter(KillTrials& trials, const std::filesystem::path& folder,
                             const std::function<StepWriter()>& launch) {
  const int64_t first = next_;
  const auto child = trials.killAtRandomMoment(
      [first, &launch](const KillTrials::Reporter& reporter) {
        const StepWriter write = launch();
        for (int64_t step = first;; ++step) {
          if (!write(step)) reporter.fail(1);
          // Reported only after the write returned, so a kill in between leaves a landed but
          // unreported step, which judge() finds as kNew.
          reporter.report(step);
        }
      },
      3, std::chrono::microseconds(500), [&] { return temporaryFilesIn(folder) > 0; });
  if (!child) return false;
  killedAfter(child->lastReport());
  if (temporaryFilesIn(folder) > 0) ++insideWrite_;
  return true;
}

void StepsInTurn::killedAfter(std::optional<int64_t> lastReport) {
  // With 4 items and next_ at 4, a last report of 6 gives items 0, 1 and 2 the steps 4, 5 and 6,
  // and step 7 (item 3) is in flight. Without a report the loop does nothing and step 4 is in
  // flight.
  const int64_t last = lastReport.value_or(next_ - 1);
  for (int64_t step = next_; step <= last; ++step)
    stored_[static_cast<size_t>(step % count())] = step;
  inFlight_ = last + 1;
  next_ = inFlight_;
}

StepsInTurn::Found StepsInTurn::judge(int64_t item,
                                      const std::function<bool(int64_t step)>& holds) {
  if (holds(stepOf(item))) return Found::kOld;
  if (interrupted(item) && holds(inFlight_)) {
    stored_[static_cast<size_t>(item)] = inFlight_;
    // The landed step is finished, so the next writer starts after it.
    next_ = inFlight_ + 1;
    ++landed_;
    return Found::kNew;
  }
  ++losses_;
  return Found::kLost;
}

std::string StepsInTurn::figures() const {
  return std::to_string(insideWrite_) + " kills inside a write, " + std::to_string(landed_) +
         " kills after the write landed but before its report";
}

}  // namespace zlm::test
