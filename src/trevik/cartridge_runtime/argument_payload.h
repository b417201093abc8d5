// The argument payload of a command-line request: a CBOR array with one map per argument
// value, each map holding "media_urn" (a text, the value's media URN) and "value" (a byte
// string, the raw value), in that order, lengths in their shortest form.
//
// Readers are lenient: they look only at elements that are maps, accept the two entries in
// any order and a "value" of any CBOR type, take the last occurrence of a repeated key, and
// leave every other element and entry as it is. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cap/cap_argument_value.h"
#include "common/result.h"
#include "trevik/cbor_value.h"
#include "trevik/runtime_error.h"

namespace trevik::cartridge_runtime {

// The payload of `values`, in order, or the encoder's failure text (a media URN that is not
// UTF-8 cannot be written as a CBOR text).
common::Result<Bytes, std::string> encode_argument_payload(
    const std::vector<cap::CapArgumentValue>& values);

// Decodes `payload` as exactly one CBOR array. Deserialize errors: "Failed to parse CBOR
// arguments: {}" (undecodable, or bytes left after the value) and "CBOR arguments must be an
// array".
common::Result<CborValue::Array, RuntimeError> decode_argument_array(const Bytes& payload);

// The last "media_urn" entry of an element when its value is a text; null otherwise. The
// pointer lives as long as the map is not changed.
const std::string* argument_media_urn(const CborValue::Map& entries);

// The last "value" entry of an element, of any type; null when there is none.
const CborValue* argument_value(const CborValue::Map& entries);

// Sets, in place, every "value" entry to a copy of `value` and every "media_urn" entry to
// `media_urn` as a text; other entries are untouched.
void replace_arg_value(CborValue::Map& entries, const CborValue& value, std::string_view media_urn);

}  // namespace trevik::cartridge_runtime
