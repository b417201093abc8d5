/*
 * Builds the detail texts of cap URN errors. The functions that take arguments pass a fixed
 * pattern and their text views to one helper, which copies them into a new string; the others
 * return a literal. No state is shared, so calls may come in any order. Because the parameters
 * have the same view type, swapping two of them still compiles and just yields a wrong sentence.
 */
#include "urn/cap_urn_messages.h"

#include <initializer_list>

namespace urn::cap_messages {

namespace {

// Fills each "{}" of `pattern` with the next argument.
std::string fill(Text pattern, std::initializer_list<Text> args) {
  // Scanning resumes behind the hole in `pattern`, and inserted text goes straight to `out`, so a
  // "{}" inside an argument is copied as it is. With the pattern "Invalid media URN '{}': {}" and
  // the arguments "a{}" and "bad", the result is "Invalid media URN 'a{}': bad".
  std::string out;
  auto arg = args.begin();
  std::size_t pos = 0;
  while (true) {
    const std::size_t hole = pattern.find("{}", pos);
    // Stops on whichever runs out first: a hole without an argument stays in the text as "{}", and
    // a surplus argument is dropped.
    if (hole == Text::npos || arg == args.end()) break;
    out.append(pattern.substr(pos, hole - pos));
    out.append(*arg++);
    pos = hole + 2;
  }
  // When the pattern ends in a hole, `pos` equals its size here; substr accepts that position and
  // gives an empty tail.
  out.append(pattern.substr(pos));
  return out;
}

}  // namespace

std::string in_spec_unparsable(Text input, Text error) {
  return fill("Invalid media URN for in spec '{}': {}", {input, error});
}
std::string out_spec_unparsable(Text output, Text error) {
  return fill("Invalid media URN for out spec '{}': {}", {output, error});
}
std::string media_unparsable(Text media, Text error) {
  return fill("Invalid media URN '{}': {}", {media, error});
}

std::string unsupported_effect(Text stored) {
  return fill(
      "Unsupported effect '{}'. Supported values are declared, none, patch, or explicit "
      "unconstrained ?effect/effect=*",
      {stored});
}

std::string bare_top() {
  return "illegal bare top cap; use cap:effect=none for identity, or declare a non-vacuous "
         "input/output/effect/tag";
}
// Carries the error of a check that could not be completed, whereas none_not_conforming has no
// error part because there the check gave an answer.
std::string none_unverifiable(Text in, Text out, Text error) {
  return fill("failed to verify effect=none admissibility for in='{}' out='{}': {}",
              {in, out, error});
}
std::string none_not_conforming(Text in, Text out) {
  return fill("effect=none requires declared input '{}' to conform to declared output '{}'",
              {in, out});
}
std::string patch_delta_uncomputable(Text in, Text out, Text error) {
  return fill("effect=patch requires a computable declared media delta from '{}' to '{}': {}",
              {in, out, error});
}
std::string patch_delta_unappliable(Text in, Text error) {
  return fill("effect=patch failed to apply declared media delta to input '{}': {}", {in, error});
}
// The two adjacent literals join into one pattern, so its three holes must be counted across both
// and matched to the argument order.
std::string patch_unverifiable(Text witness, Text out, Text error) {
  return fill(
      "failed to verify effect=patch admissibility for witness '{}' against declared output "
      "'{}': {}",
      {witness, out, error});
}
std::string patch_not_conforming(Text witness, Text out) {
  return fill("effect=patch witness '{}' does not conform to declared output '{}'", {witness, out});
}

std::string stored_in_unparsable(Text error) {
  return fill("Stored in_urn failed to parse during inference: {}", {error});
}
std::string stored_out_unparsable(Text error) {
  return fill("Stored out_urn failed to parse during inference: {}", {error});
}
std::string runtime_input_uncomparable(Text runtime, Text in, Text error) {
  return fill("Failed to compare runtime input '{}' against declared input '{}': {}",
              {runtime, in, error});
}
std::string runtime_input_not_conforming(Text runtime, Text in) {
  return fill("Runtime input '{}' does not conform to declared input '{}'", {runtime, in});
}
std::string delta_underivable(Text in, Text out, Text error) {
  return fill("Failed to derive media delta from '{}' to '{}': {}", {in, out, error});
}
std::string delta_unappliable(Text runtime, Text error) {
  return fill("Failed to apply media delta to runtime input '{}': {}", {runtime, error});
}
std::string unconstrained_effect() {
  return "Cannot infer runtime output for an unconstrained effect request";
}
std::string runtime_output_unverifiable(Text candidate, Text out, Text error) {
  return fill("Failed to validate runtime output '{}' against declared output '{}': {}",
              {candidate, out, error});
}
std::string runtime_output_not_conforming(Text candidate, Text out) {
  return fill("Inferred runtime output '{}' does not conform to declared output '{}'",
              {candidate, out});
}

}  // namespace urn::cap_messages
