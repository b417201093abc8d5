#include "cartridge/model/narrowed_urn.h"

#include <vector>

#include "common/fatal.h"
#include "urn/tagged_urn.h"
#include "urn/unicode.h"

namespace cartridge {
namespace {

// The URN printer does not check keys, so a key that its text form cannot
// carry (one holding "=", ";", white space, ...) would give a narrowed URN
// that never parses back. Such a key is refused: the key as the URN stores it
// (lower-cased) must read back from text as the one marker tag it is.
std::optional<urn::TaggedUrnError> refuse_unprintable_key(std::string_view key) {
  const std::string stored = urn::unicode::to_lower(key);
  auto parsed = urn::TaggedUrn::from_string("media:" + stored);
  if (!parsed.ok()) return std::move(parsed).error();
  const urn::TagMap& tags = parsed->tags();
  if (tags.size() != 1 || tags.begin()->first != stored || tags.begin()->second != "*") {
    return urn::TaggedUrnError::invalid_character("'" + std::string(key) +
                                                  "' is not a marker tag key");
  }
  return std::nullopt;
}

}  // namespace

common::Result<urn::MediaUrn, VantorelError> compose_narrowed_urn(
    std::optional<RepoFormat> format, std::optional<ModelTask> task, std::optional<Family> family,
    std::optional<ChatTemplateShape> chat_template, std::optional<TokenizerShape> tokenizer,
    const std::optional<std::string>& quantisation) {
  auto base = urn::MediaUrn::from_string(kModelSpecMediaUrn);
  if (!base.ok()) common::fatal("media:enc=utf-8;model-spec must parse — invariant of the type");

  std::vector<std::string_view> tags;
  if (format) {
    switch (*format) {
      case RepoFormat::Gguf:
        tags.push_back("gguf");
        break;
      case RepoFormat::Mlx:
        tags.push_back("mlx");
        break;
      case RepoFormat::Safetensors:
        tags.push_back("repo-safetensors");
        tags.push_back("candle");
        break;
      case RepoFormat::PytorchBin:
        tags.push_back("repo-pytorch-bin");
        tags.push_back("candle");
        break;
    }
  }
  if (task) tags.push_back(tag(*task));
  if (family) tags.push_back(tag(*family));
  if (chat_template) tags.push_back(tag(*chat_template));
  if (tokenizer) tags.push_back(tag(*tokenizer));
  if (quantisation) tags.push_back(*quantisation);

  urn::MediaUrn narrowed = std::move(base).value();
  for (std::string_view key : tags) {
    std::optional<urn::TaggedUrnError> refused = refuse_unprintable_key(key);
    if (!refused) {
      auto next = narrowed.with_tag(key, "*");
      if (next.ok()) {
        narrowed = std::move(next).value();
        continue;
      }
      refused = std::move(next).error();
    }
    return common::err(VantorelError::Serialization{
        "failed to add tag '" + std::string(key) + "' to model-spec URN: " + refused->to_string()});
  }
  return narrowed;
}

}  // namespace cartridge
