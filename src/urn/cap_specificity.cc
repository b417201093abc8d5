/*
 * Turns constraint kinds into weights, sums them over a URN's tags and combines three such sums
 * into one score; sums and products go through checked helpers, so an overflow ends the program
 * instead of wrapping round to a small score.
 */
#include "urn/cap_specificity.h"

#include "common/fatal.h"

namespace urn {

namespace {

[[noreturn]] void score_overflow() { common::fatal("a cap's specificity fits in u64"); }

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) score_overflow();
  return sum;
}

std::uint64_t multiply(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) score_overflow();
  return product;
}

}  // namespace

std::uint64_t constraint_weight(Constraint::Kind kind) {
  switch (kind) {
    case Constraint::Kind::NoConstraint:
    case Constraint::Kind::AnyOrAbsent:
      return 0;
    case Constraint::Kind::AbsentOrNot:
      return 1;
    case Constraint::Kind::Present:
      return 2;
    case Constraint::Kind::PresentNot:
      return 3;
    case Constraint::Kind::Exact:
      return 4;
    case Constraint::Kind::Absent:
      return 5;
  }
  // A kind that matches no case weighs nothing.
  return 0;
}

std::uint64_t urn_score(const TaggedUrn& urn) {
  std::uint64_t score = 0;
  for (const auto& [key, stored] : urn.tags()) {
    score = add(score, constraint_weight(constraint_of(stored).kind()));
  }
  return score;
}

// Scores of 2, 4 and 5 give 20000 + 400 + 5 = 20405.
std::uint64_t cap_score(std::uint64_t out_score, std::uint64_t in_score, std::uint64_t tags_score) {
  return add(add(multiply(10000, out_score), multiply(100, in_score)), tags_score);
}

}  // namespace urn
