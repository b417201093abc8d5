/*
 * Translates between the runtime's errors and op errors, and renders the latter as text.
 * Structured fields survive only where a case below copies them; the remaining errors are reduced
 * to their display text. A Failure sent to the runtime and converted back therefore returns as a
 * Classified.
 */
#include "ops/error.h"

#include "common/overloaded.h"

namespace ops {

namespace {

using common::Overloaded;

OpError::Variant from_runtime(trevik::RuntimeError&& error) {
  using trevik::RuntimeError;
  using trevik::StreamError;
  if (const auto* c = error.get<RuntimeError::Classified>()) {
    return OpError::Classified{c->code, c->attribution_class, error.failure_reason(), c->arg_urn};
  }
  // A stream error that holds no remote error falls through to the plain-text case.
  if (const auto* s = error.get<RuntimeError::Stream>()) {
    if (const auto* r = s->error.get<StreamError::RemoteError>()) {
      return OpError::Classified{r->code, r->attribution_class, r->message, r->arg_urn};
    }
  }
  // The prefix is added on display: a runtime text "boom" reads "Op execution failed: boom", and
  // to_runtime_error passes on that longer text.
  return OpError::ExecutionFailed{error.to_string()};
}

}  // namespace

OpError::OpError(trevik::RuntimeError error) : v_(from_runtime(std::move(error))) {}

std::string OpError::to_string() const {
  // Each alternative needs its own lambda here, or the visit does not compile. Other may hold a
  // null pointer, which displays as an empty string.
  return std::visit(
      Overloaded{
          [](const ExecutionFailed& e) { return "Op execution failed: " + e.text; },
          [](const Timeout& e) { return "Op timeout after " + std::to_string(e.millis) + "ms"; },
          [](const Context& e) { return "Context error: " + e.text; },
          [](const BatchFailed& e) { return "Batch op failed: " + e.text; },
          [](const Failure& e) { return e.message; },
          [](const Aborted& e) { return "Op aborted: " + e.text; },
          [](const Trigger& e) { return "Trigger error: " + e.text; },
          [](const Classified& e) { return e.code + ": " + e.message; },
          [](const Other& e) { return e.error == nullptr ? std::string() : e.error->to_string(); },
      },
      v_);
}

std::string OpError::failure_reason() const {
  if (const Failure* f = get<Failure>()) return f->reason;
  if (const Classified* c = get<Classified>()) return c->message;
  return to_string();
}

trevik::RuntimeError OpError::to_runtime_error() const {
  if (const Classified* c = get<Classified>()) {
    return trevik::RuntimeError::Classified{c->code, c->attribution_class, c->message, c->arg_urn};
  }
  // Only the reason travels; the Failure's display message is dropped.
  if (const Failure* f = get<Failure>()) {
    return trevik::RuntimeError::Classified{f->code, f->attribution_class, f->reason, f->arg_urn};
  }
  return trevik::RuntimeError::handler(to_string());
}

}  // namespace ops
