// The three ops every cartridge runtime serves on its own:
//   IdentityOp          "cap:effect=none": forwards every input item to the main
//                       output, stream after stream, under the first stream's meta;
//   DiscardOp           "cap:out=media:void": drains all input, produces nothing;
//   AdapterSelectionOp  the adapter-selection cap: drains all input and ends with
//                       a bare END, meaning that no adapter matched.
// Stateless; any thread. Every failure is OpError::ExecutionFailed.
#pragma once

#include <string_view>

#include "ops/op.h"

namespace trevik::cartridge_runtime {

inline constexpr std::string_view kIdentityCapUrn = "cap:effect=none";
inline constexpr std::string_view kDiscardCapUrn = "cap:out=media:void";
inline constexpr std::string_view kAdapterSelectionCapUrn =
    "cap:in=\"media:\";out=\"media:adapter-selection;fmt=json;record\"";

class IdentityOp final : public ops::Op<> {
 public:
  common::Result<void, ops::OpError> perform(ops::DryContext& dry,
                                             ops::WetContext& wet) const override;
  ops::OpMetadata metadata() const override;
};

class DiscardOp final : public ops::Op<> {
 public:
  common::Result<void, ops::OpError> perform(ops::DryContext& dry,
                                             ops::WetContext& wet) const override;
  ops::OpMetadata metadata() const override;
};

class AdapterSelectionOp final : public ops::Op<> {
 public:
  common::Result<void, ops::OpError> perform(ops::DryContext& dry,
                                             ops::WetContext& wet) const override;
  ops::OpMetadata metadata() const override;
};

}  // namespace trevik::cartridge_runtime
