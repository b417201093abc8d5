/*
 * Writes cap argument values as CBOR and finds or changes them in decoded form. Encoding streams
 * straight into a writer. Reading goes through a CborValue tree: the payload is first decoded to
 * an array, and the lookups and the in-place rewrite then work on the map of one element at a
 * time. Keys are matched by one shared helper, so an entry whose key is not a text is passed over,
 * not refused.
 */
#include "trevik/cartridge_runtime/argument_payload.h"

#include "trevik/cbor_reader.h"
#include "trevik/cbor_writer.h"

namespace trevik::cartridge_runtime {
namespace {

constexpr std::string_view kMediaUrnKey = "media_urn";
constexpr std::string_view kValueKey = "value";

bool key_is(const CborValue& key, std::string_view name) {
  const std::string* text = key.as_text();
  return text != nullptr && *text == name;
}

// Scans to the end instead of stopping at the first hit, so the last duplicate wins. The result
// points into `entries`.
const CborValue* last_entry(const CborValue::Map& entries, std::string_view name) {
  const CborValue* found = nullptr;
  for (const auto& [key, value] : entries) {
    if (key_is(key, name)) found = &value;
  }
  return found;
}

}  // namespace

common::Result<Bytes, std::string> encode_argument_payload(
    const std::vector<cap::CapArgumentValue>& values) {
  CborWriter writer;
  writer.array_header(values.size());
  for (const cap::CapArgumentValue& v : values) {
    writer.map_header(2);
    writer.text(kMediaUrnKey);
    writer.text(v.media_urn);
    writer.text(kValueKey);
    writer.bytes(v.value);
  }
  return std::move(writer).finish();
}

common::Result<CborValue::Array, RuntimeError> decode_argument_array(const Bytes& payload) {
  auto item = read_cbor_item(payload);
  if (!item.ok()) {
    return common::err(
        RuntimeError::deserialize("Failed to parse CBOR arguments: " + item.error()));
  }
  // The reader stops after one item: if that item takes 7 bytes of a 10-byte payload, the error
  // names offset 7.
  if (item->consumed != payload.size()) {
    return common::err(RuntimeError::deserialize(
        "Failed to parse CBOR arguments: trailing data after the value at offset " +
        std::to_string(item->consumed)));
  }
  const CborValue::Array* array = item->value.as_array();
  if (array == nullptr) {
    return common::err(RuntimeError::deserialize("CBOR arguments must be an array"));
  }
  // Copied out, as `array` points into `item`, which ends with this call.
  return *array;
}

const std::string* argument_media_urn(const CborValue::Map& entries) {
  const CborValue* v = last_entry(entries, kMediaUrnKey);
  // Only the last entry counts: if it is not a text, the answer is null even when an earlier
  // duplicate was one.
  return v == nullptr ? nullptr : v->as_text();
}

const CborValue* argument_value(const CborValue::Map& entries) {
  return last_entry(entries, kValueKey);
}

void replace_arg_value(CborValue::Map& entries, const CborValue& value,
                       std::string_view media_urn) {
  for (auto& [key, entry] : entries) {
    if (key_is(key, kValueKey)) {
      entry = value;
    } else if (key_is(key, kMediaUrnKey)) {
      entry = CborValue::text(std::string(media_urn));
    }
  }
}

}  // namespace trevik::cartridge_runtime
