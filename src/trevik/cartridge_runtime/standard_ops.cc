/*
 * Implements the three built-in ops on the request found in the op's context. Each takes the
 * request's input package, then reads its streams one after another, each to its end. Identity
 * re-emits every item on the primary output as it arrives; the other two share drain() and drop
 * what they read. The first error ends the op.
 */
#include "trevik/cartridge_runtime/standard_ops.h"

#include <memory>
#include <string>

#include "trevik/cartridge_runtime/request.h"

namespace trevik::cartridge_runtime {

namespace {

using ops::OpError;
using Outcome = common::Result<void, OpError>;

common::Err<OpError> failed(std::string text) {
  return common::err(OpError::execution_failed(std::move(text)));
}

// The request's input package, or the failure that ends the op.
common::Result<InputPackage, OpError> take_input(ops::WetContext& wet) {
  auto request = wet.get_required<Request>("request");
  if (!request.ok()) return failed(request.error().to_string());
  auto input = (*request)->take_input();
  if (!input.ok()) return failed(input.error().to_string());
  return std::move(input).value();
}

// Receives every stream and every item and drops them. `label` names the op in
// its error texts.
Outcome drain(ops::WetContext& wet, const std::string& label) {
  auto input = take_input(wet);
  if (!input.ok()) return common::err(std::move(input).error());
  while (std::optional<StreamResult> next = input->recv()) {
    if (!next->ok()) return failed(label + " input error: " + next->error().to_string());
    InputStream& stream = next->value();
    for (;;) {
      // An empty optional ends this stream only; the outer loop then asks for the next one and
      // stops when recv() gives nothing.
      auto item = stream.recv_data();
      if (!item.ok()) return failed(label + " chunk error: " + item.error().to_string());
      if (!item->has_value()) break;
    }
  }
  return {};
}

}  // namespace

Outcome IdentityOp::perform(ops::DryContext&, ops::WetContext& wet) const {
  auto request = wet.get_required<Request>("request");
  if (!request.ok()) return failed(request.error().to_string());
  // Taken directly rather than through the helper above, because the request is needed again for
  // its output.
  auto input = (*request)->take_input();
  if (!input.ok()) return failed(input.error().to_string());
  const OutputStream& output = (*request)->outputs.primary.stream;

  while (std::optional<StreamResult> next = input->recv()) {
    if (!next->ok()) return failed("Identity input error: " + next->error().to_string());
    InputStream& stream = next->value();
    // Once the first stream has started the output, this is false, so the metas of later streams
    // are dropped. A first stream without items still starts it with its own meta.
    if (!output.is_started()) {
      if (auto started = output.start(false, stream.meta); !started.ok()) {
        return failed(started.error().to_string());
      }
    }
    for (;;) {
      auto item = stream.recv_data();
      if (!item.ok()) return failed("Identity chunk error: " + item.error().to_string());
      if (!item->has_value()) break;
      // Items go out as they come, so those emitted before a later failure are not taken back.
      if (auto emitted = output.emit_cbor(**item); !emitted.ok()) {
        return failed(emitted.error().to_string());
      }
    }
  }
  // Even without input the output is started, so an empty stream goes out.
  if (!output.is_started()) {
    if (auto started = output.start(false, std::nullopt); !started.ok()) {
      return failed(started.error().to_string());
    }
  }
  return {};
}

ops::OpMetadata IdentityOp::metadata() const {
  return ops::OpMetadataBuilder("IdentityOp")
      .description("Pure passthrough — forwards all input to output")
      .build();
}

Outcome DiscardOp::perform(ops::DryContext&, ops::WetContext& wet) const {
  return drain(wet, "Discard");
}

ops::OpMetadata DiscardOp::metadata() const {
  return ops::OpMetadataBuilder("DiscardOp")
      .description("Terminal morphism — drains all input, produces nothing")
      .build();
}

Outcome AdapterSelectionOp::perform(ops::DryContext&, ops::WetContext& wet) const {
  // Writes no selection: with the input drained, the untouched output stands for no match.
  return drain(wet, "AdapterSelection");
}

ops::OpMetadata AdapterSelectionOp::metadata() const {
  return ops::OpMetadataBuilder("AdapterSelectionOp")
      .description("Default adapter selection — returns empty END (no match)")
      .build();
}

}  // namespace trevik::cartridge_runtime
