// Choosing the handler for a request among the registered caps that can serve it, by
// specificity (CapUrn::specificity).
//
// The runtime prefers the least specific cap that is at least as specific as the request,
// and otherwise the most specific one below it. Between candidates at the same distance
// the first one offered stays.
//
// Scores are unsigned 64-bit, so their difference can lie outside the signed 64-bit
// range; the distance is therefore kept as a direction and an unsigned magnitude, which
// is exact for every pair of scores.
#pragma once

#include <cstdint>
#include <optional>

namespace urn {

// The signed distance of a candidate's score from the request's score.
class SpecificityGap {
 public:
  static SpecificityGap between(std::uint64_t candidate, std::uint64_t request) {
    return candidate >= request ? SpecificityGap(false, candidate - request)
                                : SpecificityGap(true, request - candidate);
  }

  // Whether the candidate is less specific than the request (a negative distance).
  bool below() const { return below_; }
  // |candidate - request|.
  std::uint64_t magnitude() const { return magnitude_; }

  // Whether a candidate at this distance replaces the best so far, at `best`: any
  // candidate at or above the request beats one below it; otherwise the nearer one wins
  // and a tie keeps `best`.
  bool beats(const SpecificityGap& best) const {
    if (below_ != best.below_) return !below_;
    return magnitude_ < best.magnitude_;
  }

  friend bool operator==(const SpecificityGap&, const SpecificityGap&) = default;

 private:
  SpecificityGap(bool below, std::uint64_t magnitude) : below_(below), magnitude_(magnitude) {}

  bool below_;
  std::uint64_t magnitude_;
};

// Walks the candidates one by one. Not thread-safe; one per lookup.
class HandlerChoice {
 public:
  explicit HandlerChoice(std::uint64_t request_score) : request_score_(request_score) {}

  // Offers the next candidate that can serve the request. True when it becomes the best
  // so far (the first candidate always does); the caller then keeps it.
  bool offer(std::uint64_t candidate_score) {
    const SpecificityGap gap = SpecificityGap::between(candidate_score, request_score_);
    if (offered_ && !gap.beats(best_)) return false;
    best_ = gap;
    offered_ = true;
    return true;
  }

  // The distance of the best candidate so far; none before the first offer.
  std::optional<SpecificityGap> best() const {
    return offered_ ? std::optional<SpecificityGap>(best_) : std::nullopt;
  }

 private:
  std::uint64_t request_score_;
  // Whether a candidate was offered, and the best one's distance (meaningless before). Not an
  // optional: g++ 12 takes an optional's value, read only once engaged, for possibly
  // uninitialized.
  bool offered_ = false;
  SpecificityGap best_ = SpecificityGap::between(0, 0);
};

}  // namespace urn
