/*
 * Gives each CborError alternative its display text through one lambda per alternative; an
 * alternative without a lambda here does not compile. write_gate.cc sends these texts to the host
 * as ERR messages, so changing one changes what the host reads.
 */
#include "trevik/cbor_error.h"

#include "common/overloaded.h"

namespace trevik {

namespace {

using common::Overloaded;

}  // namespace

std::string CborError::to_string() const {
  // std::visit needs one common return type, hence the explicit std::string around the bare
  // literal.
  return std::visit(
      Overloaded{
          [](const Io& e) { return "I/O error: " + e.code.message(); },
          [](const Encode& e) { return "CBOR encoding error: " + e.text; },
          [](const Decode& e) { return "CBOR decoding error: " + e.text; },
          [](const FrameTooLarge& e) {
            return "Frame too large: " + std::to_string(e.size) + " bytes (max " +
                   std::to_string(e.max) + ")";
          },
          [](const InvalidFrame& e) { return "Invalid frame: " + e.text; },
          [](const UnexpectedEof&) { return std::string("Unexpected end of stream"); },
          [](const Protocol& e) { return "Protocol error: " + e.text; },
          [](const Handshake& e) { return "Handshake failed: " + e.text; },
      },
      v_);
}

}  // namespace trevik
