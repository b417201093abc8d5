/*
 * Renders a StreamError as display text for users and as diagnostic text with variant name and
 * quoted payload. Both visit the held variant without changing it, and neither has a catch-all, so
 * a new variant needs a lambda in each. RuntimeError embeds these texts when it wraps a stream
 * error, so a change of wording here shows there too.
 */
#include "trevik/stream_error.h"

#include "common/overloaded.h"
#include "trevik/debug_text.h"

namespace trevik {

namespace {

using common::Overloaded;

}  // namespace

std::string StreamError::to_string() const {
  return std::visit(
      Overloaded{
          [](const RemoteError& e) { return "Remote error [" + e.code + "]: " + e.message; },
          [](const Closed&) { return std::string("Stream closed"); },
          [](const Abandoned&) {
            // The explicit std::string is needed because std::visit requires one return type from
            // all the lambdas, and a bare literal would give const char*.
            return std::string(
                "the frames stopped before their END: the request was cancelled or its "
                "connection closed");
          },
          [](const Decode& e) { return "CBOR decode error: " + e.text; },
          [](const Io& e) { return "I/O error: " + e.text; },
          [](const Protocol& e) { return "Protocol error: " + e.text; },
      },
      v_);
}

std::string StreamError::debug_string() const {
  return std::visit(Overloaded{
                        [](const RemoteError& e) {
                          // Unlike the display text, this includes the class and argument URN, and
                          // quotes the payload so that empty texts remain visible.
                          return "RemoteError { code: " + debug_quoted(e.code) +
                                 ", class: " + std::string(e.attribution_class.debug_name()) +
                                 ", message: " + debug_quoted(e.message) +
                                 ", arg_urn: " + debug_optional(e.arg_urn) + " }";
                        },
                        [](const Closed&) { return std::string("Closed"); },
                        [](const Abandoned&) { return std::string("Abandoned"); },
                        [](const Decode& e) { return "Decode(" + debug_quoted(e.text) + ")"; },
                        [](const Io& e) { return "Io(" + debug_quoted(e.text) + ")"; },
                        [](const Protocol& e) { return "Protocol(" + debug_quoted(e.text) + ")"; },
                    },
                    v_);
}

}  // namespace trevik
