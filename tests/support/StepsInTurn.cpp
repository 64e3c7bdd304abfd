#include "support/StepsInTurn.h"

namespace zlm::test {

StepsInTurn::StepsInTurn(int64_t count) : stored_(static_cast<size_t>(count)), next_(count) {
  for (int64_t i = 0; i < count; ++i) stored_[static_cast<size_t>(i)] = i;
}

void StepsInTurn::killedAfter(std::optional<int64_t> lastReport) {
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
    next_ = inFlight_ + 1;
    ++landed_;
    return Found::kNew;
  }
  ++losses_;
  return Found::kLost;
}

std::string StepsInTurn::figures(int insideWrite) const {
  return std::to_string(insideWrite) + " kills inside a write, " + std::to_string(landed_) +
         " kills after the write landed but before its report";
}

}  // namespace zlm::test
