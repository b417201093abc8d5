/*
 * Turns a CoreError into display text, debug text, inner error text or a pointer to the wrapped
 * foreign error. Each method reads the held variant without changing it: the three text methods
 * visit it with one lambda per case, and source_error probes the three foreign variants in turn.
 * For a variant that wraps an inner error, the display text is a fixed prefix followed by the same
 * text that source returns alone. The two foreign helpers let the text methods accept a null
 * pointer.
 */
#include "vek/core/core_error.h"

#include <fmt/format.h>

#include "common/overloaded.h"

namespace vek::core {

namespace {

using common::Overloaded;

// A null pointer gives an empty string, so a RuntimeError without an inner error displays as its
// bare prefix, "Runtime error: ".
std::string foreign_text(const std::shared_ptr<const ForeignError>& e) {
  return e ? e->to_string() : std::string();
}
// With a null pointer the parentheses stay but are empty, as in "TaskJoin()".
std::string foreign_debug(const std::shared_ptr<const ForeignError>& e) {
  return e ? e->debug() : std::string();
}

}  // namespace

// There is no catch-all lambda here or in debug, so a variant added to the class does not compile
// until both give it a text. Other has no prefix: its message is the whole display text.
std::string CoreError::to_string() const {
  return std::visit(
      Overloaded{
          [](const Io& v) { return "I/O error: " + v.error.to_string(); },
          [](const InternalError& v) { return "Internal error: " + v.message; },
          [](const Other& v) { return v.message; },
          [](const TruncatedHashCollision& v) {
            return fmt::format("Too many collisions for truncated hash: {}", v.value);
          },
          [](const ShardVersion& v) { return "Shard version error: " + v.message; },
          [](const BadFilename& v) { return "Bad filename: " + v.message; },
          [](const ShardNotFound& v) { return "Shard not found: " + v.hash.hex(); },
          [](const FileNotFound& v) { return "File not found: " + v.hash.hex(); },
          [](const QueryFailed& v) { return "Query failed: " + v.message; },
          [](const SmudgeQueryPolicy& v) { return "Smudge query policy error: " + v.message; },
          [](const InvalidShard& v) { return "Invalid shard: " + v.message; },
          [](const InvalidRange&) { return std::string("Invalid range"); },
          [](const InvalidArguments&) { return std::string("Invalid arguments"); },
          [](const MalformedData& v) { return "Malformed data: " + v.message; },
          [](const HashMismatch&) { return std::string("Hash mismatch"); },
          [](const CompressionError& v) { return "Compression error: " + v.error.to_string(); },
          [](const HashParsing& v) { return "Hash parsing error: " + v.error.to_string(); },
          [](const ChunkHeaderParse&) { return std::string("Chunk header parse error"); },
          [](const RuntimeError& v) { return "Runtime error: " + foreign_text(v.error); },
          [](const TaskRuntime& v) { return "Task lock error: " + foreign_text(v.error); },
          [](const TaskJoin& v) { return "Task join error: " + foreign_text(v.error); },
      },
      v_);
}

std::string CoreError::debug() const {
  // The {:?} format quotes and escapes the message, so ShardVersion holding bad "x" becomes
  // ShardVersion("bad \"x\""). Quotes and line breaks inside a message therefore can't be confused
  // with the surrounding syntax.
  auto text = [](std::string_view name, std::string_view s) {
    return fmt::format("{}({:?})", name, s);
  };
  // Payloads with their own debug form are nested as they are, and hashes appear as unquoted hex.
  // CompressionError puts its decoder message directly in quotes, without naming the inner type.
  // Variants without a payload give the bare name, with no parentheses.
  return std::visit(
      Overloaded{
          [](const Io& v) { return "Io(" + v.error.debug() + ")"; },
          [&](const InternalError& v) { return text("InternalError", v.message); },
          [&](const Other& v) { return text("Other", v.message); },
          [](const TruncatedHashCollision& v) {
            return fmt::format("TruncatedHashCollision({})", v.value);
          },
          [&](const ShardVersion& v) { return text("ShardVersion", v.message); },
          [&](const BadFilename& v) { return text("BadFilename", v.message); },
          [](const ShardNotFound& v) { return "ShardNotFound(" + v.hash.hex() + ")"; },
          [](const FileNotFound& v) { return "FileNotFound(" + v.hash.hex() + ")"; },
          [&](const QueryFailed& v) { return text("QueryFailed", v.message); },
          [&](const SmudgeQueryPolicy& v) { return text("SmudgeQueryPolicy", v.message); },
          [&](const InvalidShard& v) { return text("InvalidShard", v.message); },
          [](const InvalidRange&) { return std::string("InvalidRange"); },
          [](const InvalidArguments&) { return std::string("InvalidArguments"); },
          [&](const MalformedData& v) { return text("MalformedData", v.message); },
          [](const HashMismatch&) { return std::string("HashMismatch"); },
          [&](const CompressionError& v) { return text("CompressionError", v.error.message); },
          [](const HashParsing& v) { return "HashParsing(" + v.error.debug() + ")"; },
          [](const ChunkHeaderParse&) { return std::string("ChunkHeaderParse"); },
          [](const RuntimeError& v) { return "RuntimeError(" + foreign_debug(v.error) + ")"; },
          [](const TaskRuntime& v) { return "TaskRuntime(" + foreign_debug(v.error) + ")"; },
          [](const TaskJoin& v) { return "TaskJoin(" + foreign_debug(v.error) + ")"; },
      },
      v_);
}

// A foreign variant holding a null pointer still returns a value, the empty string, whereas
// source_error returns null for it. Test has_value() to learn whether the variant wraps an error,
// not whether the text is empty.
std::optional<std::string> CoreError::source() const {
  // The generic lambda at the end takes each variant not named before it, so a new variant that
  // wraps an error compiles without a lambda of its own but reports no source.
  return std::visit(
      Overloaded{
          [](const Io& v) -> std::optional<std::string> { return v.error.to_string(); },
          [](const CompressionError& v) -> std::optional<std::string> {
            return v.error.to_string();
          },
          [](const HashParsing& v) -> std::optional<std::string> { return v.error.to_string(); },
          [](const RuntimeError& v) -> std::optional<std::string> { return foreign_text(v.error); },
          [](const TaskRuntime& v) -> std::optional<std::string> { return foreign_text(v.error); },
          [](const TaskJoin& v) -> std::optional<std::string> { return foreign_text(v.error); },
          [](const auto&) -> std::optional<std::string> { return std::nullopt; },
      },
      v_);
}

// The pointer is borrowed: it stays valid only while this CoreError, or another holder of the same
// shared pointer, keeps the error alive. Null does not rule out the three foreign variants, since
// their shared pointer may itself be empty; use is() to tell which variant is held.
const ForeignError* CoreError::source_error() const {
  if (auto* v = get_if<RuntimeError>()) return v->error.get();
  if (auto* v = get_if<TaskRuntime>()) return v->error.get();
  if (auto* v = get_if<TaskJoin>()) return v->error.get();
  return nullptr;
}

}  // namespace vek::core
