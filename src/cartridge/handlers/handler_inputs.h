// What every model op does before and after its own work: take the request
// and its arguments, start the output stream, read text arguments by media
// URN, turn model-store failures into the errors the host is told, and emit
// the one JSON answer.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cartridge/model/error.h"
#include "common/result.h"
#include "ops/contexts.h"
#include "ops/error.h"
#include "trevik/cartridge_runtime/input_package.h"
#include "trevik/runtime_error.h"

namespace trevik::cartridge_runtime {
class OutputStream;
class Request;
}  // namespace trevik::cartridge_runtime

namespace cartridge {

class ModelManager;

using Arguments = std::vector<trevik::cartridge_runtime::CollectedStream>;
using HandlerStatus = common::Result<void, trevik::RuntimeError>;

// The model-spec argument, which most model caps take.
inline constexpr std::string_view kModelSpecUrn = "media:enc=utf-8;model-spec";
inline constexpr std::string_view kModelSpecLabel = "model-spec";

// The optional hub access token argument.
inline constexpr std::string_view kVoTokenMediaUrn = "media:enc=utf-8;vo-token;secret";
inline constexpr std::string_view kVoTokenLabel = "vo_token";

// The request stored in the op's wet context under "request".
common::Result<std::shared_ptr<trevik::cartridge_runtime::Request>, ops::OpError> get_request(
    ops::WetContext& wet);

// The text of the first argument equivalent to `media_urn`. None:
// "INPUT_REQUIRED"; not UTF-8: "INVALID_INPUT"; both with the argument URN.
common::Result<std::string, trevik::RuntimeError> extract_required_utf8(const Arguments& args,
                                                                        std::string_view media_urn,
                                                                        std::string_view label);

// As extract_required_utf8, but an absent argument is nothing.
common::Result<std::optional<std::string>, trevik::RuntimeError> extract_optional_utf8(
    const Arguments& args, std::string_view media_urn, std::string_view label);

// A classified input error ("INPUT_REQUIRED", "INVALID_INPUT") about the
// argument `media_urn`.
trevik::RuntimeError input_error(std::string_view code, std::string message,
                                 std::string_view media_urn);

// The access token: an empty or all-blank text is no token; any other text is
// passed on as it came, untrimmed.
common::Result<std::optional<std::string>, trevik::RuntimeError> extract_vo_token(
    const Arguments& args);

// The model-spec text (required) and the access token (optional), read in
// that order, each failing as its reader does.
struct SpecRequest {
  std::string spec;
  std::optional<std::string> token;
};
common::Result<std::string, trevik::RuntimeError> extract_model_spec(const Arguments& args);
common::Result<SpecRequest, trevik::RuntimeError> extract_spec_and_token(const Arguments& args);

// A new model manager for one request, over a new hub client on NETWORK's
// policy handle. Stops the program when NETWORK was never filled.
std::unique_ptr<ModelManager> create_model_manager();

// A model-store failure as the host sees it: a network-policy refusal keeps its
// own code ("NETWORK_POLICY" or, with no policy given yet,
// "NETWORK_POLICY_UNSET"); everything else is a handler error "{context}: {error}".
trevik::RuntimeError model_failure(std::string_view context, const VantorelError& error);

// The op body: takes the request's arguments, starts its output stream as a
// single value (with the first argument's metadata) and runs `handler` on
// them. Failures become the op's error.
using HandlerBody = std::function<HandlerStatus(const Arguments& args,
                                                trevik::cartridge_runtime::OutputStream& out)>;
common::Result<void, ops::OpError> run_model_op(ops::WetContext& wet, const HandlerBody& handler);

// The serialisation error of an answer: "JSON serialization failed: {}".
trevik::RuntimeError serialization_failed(std::string_view detail);

// Emits `value` as compact JSON text in one CBOR byte string. A value that
// cannot be written (text that is not UTF-8) is a serialisation error "JSON
// serialization failed: {}".
// An ordered value keeps its keys in insertion order; a plain one in byte order.
HandlerStatus emit_json(trevik::cartridge_runtime::OutputStream& out, const nlohmann::json& value);
HandlerStatus emit_json(trevik::cartridge_runtime::OutputStream& out,
                        const nlohmann::ordered_json& value);

// Emits `json_text` (compact JSON) as one CBOR byte string.
HandlerStatus emit_json_text(trevik::cartridge_runtime::OutputStream& out,
                             const std::string& json_text);

}  // namespace cartridge
