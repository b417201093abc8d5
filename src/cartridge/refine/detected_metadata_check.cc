/*
 * Compares a detected row with a cap's requirements, one axis after another, and returns at the
 * first mismatch. Each block has the same form: skip the axis if the cap leaves it open, refuse if
 * nothing was detected, refuse if the values differ. The undetected case must come first, because
 * the comparison and its message dereference the detected value. Backend is the one axis without a
 * field of its own in the row; it is computed from the detected repo format.
 */
#include "cartridge/refine/detected_metadata_check.h"

#include <string>
#include <utility>

namespace cartridge {
namespace {

// Gives every refusal the same error kind, so callers can tell the axes apart only by the message.
common::Result<void, VantorelError> refuse(std::string message) {
  return common::err(VantorelError::RepositoryError{std::move(message)});
}

// Works for any axis type that has a variant_name overload. Quantisation is text already and goes
// into its messages directly.
std::string name(auto v) { return std::string(variant_name(v)); }

// Has no default case, so a compiler that warns about unhandled enumerators can point here when
// RepoFormat grows.
std::optional<Backend> backend_of(std::optional<RepoFormat> format) {
  if (!format) return std::nullopt;
  switch (*format) {
    case RepoFormat::Gguf:
      return Backend::Gguf;
    case RepoFormat::Mlx:
      return Backend::Mlx;
    case RepoFormat::Safetensors:
    // Two formats share one backend, so a backend match alone does not settle the repo format.
    case RepoFormat::PytorchBin:
      return Backend::Candle;
  }
  // Reached only when the format holds a value outside the cases above; it then counts as no
  // backend.
  return std::nullopt;
}

}  // namespace

common::Result<void, VantorelError> validate_detected_metadata(const RefinedSpec& detected,
                                                               const CapRequirements& expected) {
  // Family comes first, so a row wrong in several axes is reported by its family. For example, a
  // wrong family together with a wrong quantisation yields only the family message.
  if (expected.family) {
    if (!detected.family) {
      return refuse("expected family " + name(*expected.family) +
                    " but the repository's metadata does not declare a family. Refine cannot "
                    "proceed without a family match.");
    }
    if (*detected.family != *expected.family) {
      return refuse("expected family " + name(*expected.family) + " but detected family " +
                    name(*detected.family) +
                    " from repo metadata. The repository's model is not the architecture this "
                    "cap requires.");
    }
  }
  if (expected.model_task) {
    if (!detected.model_task) {
      return refuse("expected model-task " + name(*expected.model_task) +
                    " but the repository's metadata does not declare a model-task.");
    }
    if (*detected.model_task != *expected.model_task) {
      return refuse("expected model-task " + name(*expected.model_task) +
                    " but detected model-task " + name(*detected.model_task) +
                    " from repo metadata. The repository's model is not the task class this cap "
                    "requires.");
    }
  }
  // Compares the template's shape, not its text: two different Jinja bodies are equal here.
  if (expected.chat_template) {
    if (!detected.chat_template) {
      return refuse("expected chat-template " + name(*expected.chat_template) +
                    " but the repository's metadata does not carry a chat-template.");
    }
    if (*detected.chat_template != *expected.chat_template) {
      return refuse("expected chat-template " + name(*expected.chat_template) +
                    " but detected chat-template " + name(*detected.chat_template) +
                    " from repo metadata.");
    }
  }
  if (expected.backend) {
    const std::optional<Backend> backend = backend_of(detected.repo_format);
    // Empty when no repo format was detected, so a missing format is reported as a backend problem
    // if the cap sets both axes.
    if (!backend) {
      return refuse("expected backend " + name(*expected.backend) +
                    " but post-detection backend is unset. Detection ran against an empty / "
                    "unrecognised file set.");
    }
    if (*backend != *expected.backend) {
      return refuse("expected backend " + name(*expected.backend) +
                    " but post-detection backend is " + name(*backend) +
                    ". This is a cap_pattern filter bug — the cap floor let through a file with "
                    "the wrong backend.");
    }
  }
  // Still needed after the backend check: with Candle and Safetensors expected, a PytorchBin row
  // passes the backend test and is refused here.
  if (expected.repo_format) {
    if (!detected.repo_format) {
      return refuse("expected repo-format " + name(*expected.repo_format) +
                    " but post-detection repo-format is unset.");
    }
    if (*detected.repo_format != *expected.repo_format) {
      return refuse("expected repo-format " + name(*expected.repo_format) +
                    " but post-detection repo-format is " + name(*detected.repo_format) + ".");
    }
  }
  if (expected.tokenizer_shape) {
    if (!detected.tokenizer_shape) {
      return refuse("expected tokenizer-shape " + name(*expected.tokenizer_shape) +
                    " but post-detection tokenizer-shape is unset.");
    }
    if (*detected.tokenizer_shape != *expected.tokenizer_shape) {
      return refuse("expected tokenizer-shape " + name(*expected.tokenizer_shape) +
                    " but post-detection tokenizer-shape is " + name(*detected.tokenizer_shape) +
                    ".");
    }
  }
  if (expected.quantisation) {
    if (!detected.quantisation) {
      return refuse("expected quantisation '" + *expected.quantisation +
                    "' but post-detection quantisation is unset.");
    }
    // An exact text comparison: "Q4_K_M" and "q4_k_m" count as different, so both sides must use
    // one spelling.
    if (*detected.quantisation != *expected.quantisation) {
      return refuse("expected quantisation '" + *expected.quantisation +
                    "' but post-detection quantisation is '" + *detected.quantisation +
                    "'. This is a cap_pattern filter bug.");
    }
  }
  // Also reached when the cap sets no axis at all, in which case any row passes, even an empty
  // one.
  return {};
}

}  // namespace cartridge
