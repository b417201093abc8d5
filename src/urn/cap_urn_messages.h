// The detail messages that cap URN errors carry, one function per message. Media URNs and
// errors are passed already printed (canonical text, display text). Internal to the urn
// library; the tests pin the texts of the branches that no input reaches.
#pragma once

#include <string>
#include <string_view>

namespace urn::cap_messages {

using Text = std::string_view;

// Reading the input and output media (InvalidInSpec / InvalidOutSpec).
std::string in_spec_unparsable(Text input, Text error);
std::string out_spec_unparsable(Text output, Text error);
std::string media_unparsable(Text media, Text error);

// Reading the effect (InvalidEffect).
std::string unsupported_effect(Text stored);

// Admissibility (IllegalDeclaration).
std::string bare_top();
std::string none_unverifiable(Text in, Text out, Text error);
std::string none_not_conforming(Text in, Text out);
std::string patch_delta_uncomputable(Text in, Text out, Text error);
std::string patch_delta_unappliable(Text in, Text error);
std::string patch_unverifiable(Text witness, Text out, Text error);
std::string patch_not_conforming(Text witness, Text out);

// Runtime media inference (InvalidInSpec / InvalidOutSpec for the stored media, else
// InvalidEffectApplication).
std::string stored_in_unparsable(Text error);
std::string stored_out_unparsable(Text error);
std::string runtime_input_uncomparable(Text runtime, Text in, Text error);
std::string runtime_input_not_conforming(Text runtime, Text in);
std::string delta_underivable(Text in, Text out, Text error);
std::string delta_unappliable(Text runtime, Text error);
std::string unconstrained_effect();
std::string runtime_output_unverifiable(Text candidate, Text out, Text error);
std::string runtime_output_not_conforming(Text candidate, Text out);

}  // namespace urn::cap_messages
