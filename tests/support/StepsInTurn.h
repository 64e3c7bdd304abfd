// What a kill test expects of items written in turn: step s writes item s % count with the value
// of step s, steps 0 to count - 1 are written before the first trial, and each killed writer
// starts at next(). After each kill the test judges every item as the next launch finds it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zlm::test {

class KillTrials;

class StepsInTurn {
 public:
  enum class Found {
    kOld,   // the value of the item's last finished step
    kNew,   // the value of the step the kill interrupted, which then counts as finished
    kLost,  // anything else: none, a damaged value, another step's
  };

  // Writes the value of one step; false when the value did not stick, which ends the child.
  using StepWriter = std::function<bool(int64_t step)>;

  explicit StepsInTurn(int64_t count);

  // One trial: a child opens its stores as a launch does (`launch`, which gives its step
  // writer), writes the steps from next() on, reporting each, and is killed at a random moment,
  // half of the time as soon as a temporary copy appears in `folder` (inside a write); its last
  // report is taken in. False (and a test failure) when the child could not start or ended by
  // itself.
  bool killWriter(KillTrials& trials, const std::filesystem::path& folder,
                  const std::function<StepWriter()>& launch);

  int64_t count() const { return static_cast<int64_t>(stored_.size()); }
  // The first step of the next writer.
  int64_t next() const { return next_; }
  // Takes in the last report of a writer that started at next() and was killed; none when it
  // finished no step.
  void killedAfter(std::optional<int64_t> lastReport);
  // Judges `item`; `holds(step)` tells whether the item holds the value of `step`.
  Found judge(int64_t item, const std::function<bool(int64_t step)>& holds);
  // The step whose value `item` holds (as last judged), and whether the kill interrupted a
  // write of it.
  int64_t stepOf(int64_t item) const { return stored_[static_cast<size_t>(item)]; }
  bool interrupted(int64_t item) const { return item == inFlight_ % count(); }

  // What the judgements found so far.
  int landed() const { return landed_; }  // kNew: the kill came after the write, before its report
  int losses() const { return losses_; }  // kLost
  // "<n> kills inside a write, <landed> kills after the write landed ...", for the report,
  // which adds the losses.
  std::string figures() const;

 private:
  std::vector<int64_t> stored_;
  int64_t next_;
  int64_t inFlight_ = -1;
  int insideWrite_ = 0;  // kills that left a temporary copy
  int landed_ = 0;
  int losses_ = 0;
};

}  // namespace zlm::test
