// OpMetadata: an op's name and optional one-sentence description, and the
// builder with which an op assembles it.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace ops {

struct OpMetadata {
  std::string name;                        // e.g. "IdentityOp"
  std::optional<std::string> description;  // absent unless the builder set it

  bool operator==(const OpMetadata&) const = default;
};

class OpMetadataBuilder {
 public:
  explicit OpMetadataBuilder(std::string name) { metadata_.name = std::move(name); }

  // Sets the description, replacing an earlier one.
  OpMetadataBuilder& description(std::string text) & {
    metadata_.description = std::move(text);
    return *this;
  }
  OpMetadataBuilder&& description(std::string text) && {
    metadata_.description = std::move(text);
    return std::move(*this);
  }

  OpMetadata build() const& { return metadata_; }
  OpMetadata build() && { return std::move(metadata_); }

 private:
  OpMetadata metadata_;
};

}  // namespace ops
