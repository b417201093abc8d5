/*
 * Turns a RuntimeError into display text, diagnostic text and the fields of an ERR frame. The two
 * texts come from visiting the held variant. err_frame_fields() instead looks for fields carried
 * by a classified error, or by a remote error inside a stream error, and falls back to the
 * handler-error code and a display text when there are none or they are blank. with_arg_urn()
 * alone changes the error, so it has to run before framing if the URN is to reach the frame.
 */
#include "trevik/runtime_error.h"

#include "common/fatal.h"
#include "common/overloaded.h"
#include "trevik/blank.h"
#include "trevik/debug_text.h"
#include "trevik/error_codes.h"

namespace trevik {

namespace {

using common::Overloaded;

// Shared by to_string() and debug_string(), so both show the same text for an I/O error: a
// non-empty detail replaces the system's message, it is not added to it.
std::string io_text(const RuntimeError::Io& e) {
  return e.detail.empty() ? e.code.message() : e.detail;
}

}  // namespace

std::string RuntimeError::to_string() const {
  // There is no catch-all lambda, so a variant added to the class fails to compile here and in
  // debug_string() until it is given a text.
  return std::visit(
      Overloaded{
          [](const Cbor& e) { return "CBOR error: " + e.error.to_string(); },
          [](const Io& e) { return "I/O error: " + io_text(e); },
          [](const NoHandler& e) { return "No handler registered for cap: " + e.cap_urn; },
          [](const Handler& e) { return "Handler error: " + e.text; },
          [](const UnknownOutput& e) {
            return "Cap '" + e.cap_urn + "' declares no output '" + e.output + "'";
          },
          [](const Classified& e) { return e.code + ": " + e.message; },
          [](const CapUrn& e) { return "Cap URN parse error: " + e.text; },
          [](const Deserialize& e) { return "Deserialization error: " + e.text; },
          [](const Serialize& e) { return "Serialization error: " + e.text; },
          [](const PeerRequest& e) { return "Peer request error: " + e.text; },
          [](const PeerResponse& e) { return "Peer response error: " + e.text; },
          [](const Cli& e) { return "CLI error: " + e.text; },
          [](const MissingArgument& e) { return "Missing required argument: " + e.text; },
          [](const UnknownSubcommand& e) { return "Unknown subcommand: " + e.text; },
          [](const Manifest& e) { return "Manifest error: " + e.text; },
          [](const CorruptedData& e) { return "Corrupted data: " + e.text; },
          [](const Protocol& e) { return "Protocol error: " + e.text; },
          [](const Stream& e) { return "Stream error: " + e.error.to_string(); },
      },
      v_);
}

std::string RuntimeError::failure_reason() const {
  // The bare message leaves out the code that to_string() puts in front: code "E" with message "m"
  // gives "m" here and "E: m" there.
  if (const Classified* c = get<Classified>()) return c->message;
  if (const Stream* s = get<Stream>()) {
    if (const auto* remote = s->error.get<StreamError::RemoteError>()) return remote->message;
  }
  return to_string();
}

ErrFrameFields RuntimeError::err_frame_fields() const {
  // Shared by both sources of ready-made fields, so the blank checks apply equally to classified
  // and remote errors.
  auto own = [this](const std::string& code, AttributionClass cls, const std::string& message,
                    const std::optional<std::string>& arg_urn) {
    // A blank code or message cannot go into an ERR frame; rather than lose the
    // failure, report it like any unclassified error, by its display text.
    if (is_blank(code) || is_blank(message)) {
      // The original class and argument URN are dropped here, but the display text still shows
      // whatever code or message there was: a remote error with code "E" and an empty message is
      // sent as "Stream error: Remote error [E]: ".
      return ErrFrameFields{std::string(error_codes::kHandlerError), AttributionClass::Internal,
                            to_string(), std::nullopt};
    }
    std::optional<std::string> urn;
    // A blank URN costs only itself; code, class and message are still sent.
    if (arg_urn && !is_blank(*arg_urn)) urn = *arg_urn;
    return ErrFrameFields{code, cls, message, std::move(urn)};
  };
  if (const Classified* c = get<Classified>()) {
    return own(c->code, c->attribution_class, c->message, c->arg_urn);
  }
  if (const Stream* s = get<Stream>()) {
    if (const auto* r = s->error.get<StreamError::RemoteError>()) {
      return own(r->code, r->attribution_class, r->message, r->arg_urn);
    }
  }
  // Classified and remote errors have returned by now, so failure_reason() yields the display
  // text, whose fixed wording keeps the message from being blank.
  return ErrFrameFields{std::string(error_codes::kHandlerError), AttributionClass::Internal,
                        failure_reason(), std::nullopt};
}

// Callable only on an rvalue, typically chained onto classified(); the error is updated in place
// and then moved out, so a named source is left moved-from.
RuntimeError RuntimeError::with_arg_urn(std::string arg_urn) && {
  Classified* c = std::get_if<Classified>(&v_);
  if (c == nullptr) {
    // This must end the process, because the assignment below would otherwise go through a null
    // pointer.
    common::fatal("with_arg_urn on unclassified RuntimeError::" + debug_string() +
                  " — attribute at a classified emit source only");
  }
  c->arg_urn = std::move(arg_urn);
  return std::move(*this);
}

std::string RuntimeError::debug_string() const {
  // Serves the variants with a single text payload, giving for example Cli("x"); those with
  // several fields or a nested error build their own form below.
  auto text = [](const char* name, const std::string& t) {
    return std::string(name) + "(" + debug_quoted(t) + ")";
  };
  return std::visit(
      Overloaded{
          [](const Cbor& e) { return "Cbor(" + debug_quoted(e.error.to_string()) + ")"; },
          [](const Io& e) { return "Io(" + debug_quoted(io_text(e)) + ")"; },
          [&](const NoHandler& e) { return text("NoHandler", e.cap_urn); },
          [&](const Handler& e) { return text("Handler", e.text); },
          [](const UnknownOutput& e) {
            return "UnknownOutput { cap_urn: " + debug_quoted(e.cap_urn) +
                   ", output: " + debug_quoted(e.output) + " }";
          },
          [](const Classified& e) {
            // The attribution class and argument URN show up in this text but not in to_string(),
            // so use this one when tracing attribution.
            return "Classified { code: " + debug_quoted(e.code) +
                   ", class: " + std::string(e.attribution_class.debug_name()) +
                   ", message: " + debug_quoted(e.message) +
                   ", arg_urn: " + debug_optional(e.arg_urn) + " }";
          },
          [&](const CapUrn& e) { return text("CapUrn", e.text); },
          [&](const Deserialize& e) { return text("Deserialize", e.text); },
          [&](const Serialize& e) { return text("Serialize", e.text); },
          [&](const PeerRequest& e) { return text("PeerRequest", e.text); },
          [&](const PeerResponse& e) { return text("PeerResponse", e.text); },
          [&](const Cli& e) { return text("Cli", e.text); },
          [&](const MissingArgument& e) { return text("MissingArgument", e.text); },
          [&](const UnknownSubcommand& e) { return text("UnknownSubcommand", e.text); },
          [&](const Manifest& e) { return text("Manifest", e.text); },
          [&](const CorruptedData& e) { return text("CorruptedData", e.text); },
          [&](const Protocol& e) { return text("Protocol", e.text); },
          [](const Stream& e) { return "Stream(" + e.error.debug_string() + ")"; },
      },
      v_);
}

}  // namespace trevik
