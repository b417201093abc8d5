// ModelOp: the op type of one model cap, a stateless wrapper that runs the
// shared prologue (run_model_op) around its handler body. Its metadata names
// the op type and nothing else; rollback has nothing to undo.
#pragma once

#include "cartridge/handlers/handler_inputs.h"
#include "ops/op.h"
#include "ops/op_metadata.h"

namespace cartridge {

using HandlerFn = HandlerStatus (*)(const Arguments& args,
                                    trevik::cartridge_runtime::OutputStream& out);

template <HandlerFn Handler, const char* Name>
class ModelOp final : public ops::Op<> {
 public:
  common::Result<void, ops::OpError> perform(ops::DryContext&, ops::WetContext& wet) const override {
    return run_model_op(wet, Handler);
  }
  ops::OpMetadata metadata() const override { return ops::OpMetadataBuilder(Name).build(); }
};

}  // namespace cartridge
