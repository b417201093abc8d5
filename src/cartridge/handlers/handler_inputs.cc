/*
 * Carries a model op from its request to its emitted answer. run_model_op takes the input,
 * collects the streams, starts the output and only then calls the handler body. The body reads its
 * arguments with the extract functions, can get a manager from create_model_manager, and answers
 * through the emit functions. Failures in a body travel as RuntimeError and are wrapped into
 * ops::OpError by run_model_op. The manager's network access comes from the shared NETWORK cell,
 * which must be filled before a manager is asked for.
 */
#include "cartridge/handlers/handler_inputs.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "cartridge/base/unicode_text.h"
#include "cartridge/handlers/network.h"
#include "cartridge/manager/model_manager.h"
#include "cartridge/repository/vezivirorur/vezivirorur_repository.h"
#include "trevik/cartridge_runtime/output_stream.h"
#include "trevik/cartridge_runtime/request.h"

namespace cartridge {

namespace rt = trevik::cartridge_runtime;
using trevik::AttributionClass;
using trevik::RuntimeError;

namespace {

// The bytes as text, or "INVALID_INPUT".
common::Result<std::string, RuntimeError> decode_utf8(const trevik::Bytes& bytes,
                                                      std::string_view media_urn,
                                                      std::string_view label) {
  std::string text(bytes.begin(), bytes.end());
  if (auto fault = find_utf8_fault(text)) {
    return common::err(input_error("INVALID_INPUT",
                                   std::string(label) + " is not valid UTF-8: " + fault->describe(),
                                   media_urn));
  }
  return text;
}

bool all_white_space(std::string_view text) { return trim_unicode_white_space(text).empty(); }

}  // namespace

common::Result<std::shared_ptr<rt::Request>, ops::OpError> get_request(ops::WetContext& wet) {
  auto request = wet.get_required<rt::Request>("request");
  if (!request.ok())
    return common::err(ops::OpError::execution_failed(request.error().to_string()));
  return std::move(request).value();
}

common::Result<std::string, RuntimeError> extract_required_utf8(const Arguments& args,
                                                                std::string_view media_urn,
                                                                std::string_view label) {
  auto found = rt::require_stream(args, media_urn);
  if (!found.ok()) {
    return common::err(
        input_error("INPUT_REQUIRED",
                    "Missing " + std::string(label) + ": " + found.error().to_string(), media_urn));
  }
  return decode_utf8(**found, media_urn, label);
}

common::Result<std::optional<std::string>, RuntimeError> extract_optional_utf8(
    const Arguments& args, std::string_view media_urn, std::string_view label) {
  const trevik::Bytes* found = rt::find_stream(args, media_urn);
  // A null pointer means that no stream matched, which is a success with no value; a stream that
  // is present but badly encoded still fails below.
  if (found == nullptr) return std::optional<std::string>();
  auto text = decode_utf8(*found, media_urn, label);
  if (!text.ok()) return common::err(std::move(text).error());
  return std::optional<std::string>(std::move(text).value());
}

RuntimeError input_error(std::string_view code, std::string message, std::string_view media_urn) {
  return RuntimeError::classified(std::string(code), AttributionClass::Input, std::move(message))
      .with_arg_urn(std::string(media_urn));
}

common::Result<std::optional<std::string>, RuntimeError> extract_vo_token(const Arguments& args) {
  auto token = extract_optional_utf8(args, kVoTokenMediaUrn, kVoTokenLabel);
  if (!token.ok()) return token;
  // The trimmed view serves only the emptiness test: a token of three spaces becomes no token,
  // while " abc " goes on with its blanks.
  if (token->has_value() && all_white_space(**token)) return std::optional<std::string>();
  return token;
}

common::Result<std::string, RuntimeError> extract_model_spec(const Arguments& args) {
  return extract_required_utf8(args, kModelSpecUrn, kModelSpecLabel);
}

common::Result<SpecRequest, RuntimeError> extract_spec_and_token(const Arguments& args) {
  auto spec = extract_model_spec(args);
  // When the spec is missing and the token is badly encoded as well, the caller hears about the
  // spec alone.
  if (!spec.ok()) return common::err(std::move(spec).error());
  auto token = extract_vo_token(args);
  if (!token.ok()) return common::err(std::move(token).error());
  return SpecRequest{std::move(spec).value(), std::move(token).value()};
}

std::unique_ptr<ModelManager> create_model_manager() {
  auto repository =
      std::make_unique<VezivirOrurRepository>(VezivirOrurRepository::create(NETWORK.get()));
  return std::make_unique<ModelManager>(std::move(repository));
}

RuntimeError model_failure(std::string_view context, const VantorelError& error) {
  // The refusal is tested first because the generic return below would fold it into a handler
  // error and lose its code. Its message is the refusal text alone, without the context prefix.
  if (const auto* refused = error.get_if<VantorelError::PolicyRefused>()) {
    // The attribution differs as well as the code: a refusal under a given policy is put on the
    // user, one without a policy is internal.
    if (refused->refusal.policy_given) {
      return RuntimeError::classified("NETWORK_POLICY", AttributionClass::User,
                                      refused->refusal.text);
    }
    return RuntimeError::classified("NETWORK_POLICY_UNSET", AttributionClass::Internal,
                                    refused->refusal.text);
  }
  return RuntimeError::handler(std::string(context) + ": " + error.to_string());
}

common::Result<void, ops::OpError> run_model_op(ops::WetContext& wet, const HandlerBody& handler) {
  auto request = get_request(wet);
  if (!request.ok()) return common::err(std::move(request).error());
  auto input = (*request)->take_input();
  if (!input.ok()) return common::err(ops::OpError(std::move(input).error()));
  // collect_streams consumes the input, hence the move. The handler therefore sees complete
  // arguments, and a stream error ends the op before any output has been started.
  auto args = std::move(*input).collect_streams();
  if (!args.ok()) {
    return common::err(ops::OpError::execution_failed("Stream error: " + args.error().to_string()));
  }
  std::optional<trevik::Meta> meta;
  // The metadata is copied, not moved, because args is still handed to the handler below. With no
  // arguments meta stays empty.
  if (!args->empty() && args->front().meta.has_value()) meta = args->front().meta;
  // out refers into the request, so the request pointer has to be held until the handler has
  // returned.
  rt::OutputStream& out = (*request)->outputs.primary.stream;
  // Handlers rely on the stream being started already and only emit; a handler that fails does so
  // after the start.
  if (auto started = out.start(false, std::move(meta)); !started.ok()) {
    return common::err(ops::OpError(std::move(started).error()));
  }
  if (auto done = handler(*args, out); !done.ok()) {
    return common::err(ops::OpError(std::move(done).error()));
  }
  return {};
}

HandlerStatus emit_json_text(rt::OutputStream& out, const std::string& json_text) {
  // The text is copied byte for byte with no check that it is JSON; that is up to the caller.
  return out.emit_cbor(trevik::CborValue::bytes(trevik::Bytes(json_text.begin(), json_text.end())));
}

}  // namespace cartridge

namespace cartridge {

RuntimeError serialization_failed(std::string_view detail) {
  return RuntimeError::serialize("JSON serialization failed: " + std::string(detail));
}

namespace {

// The plain and the ordered JSON value are distinct types, so one template body serves both public
// overloads and the key order stays a matter of the value passed in.
template <typename Json>
HandlerStatus emit_json_value(trevik::cartridge_runtime::OutputStream& out, const Json& value) {
  // Declared outside the try block so that only dump() is guarded. Emission waits for a complete
  // text, so a failed dump puts nothing on the stream.
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return common::err(serialization_failed(e.what()));
  }
  return emit_json_text(out, text);
}

}  // namespace

HandlerStatus emit_json(trevik::cartridge_runtime::OutputStream& out, const nlohmann::json& value) {
  return emit_json_value(out, value);
}

HandlerStatus emit_json(trevik::cartridge_runtime::OutputStream& out,
                        const nlohmann::ordered_json& value) {
  return emit_json_value(out, value);
}

}  // namespace cartridge
