/*
 * Finds caps by their command word and builds the help screens as strings. The text builders walk
 * the manifest's groups and caps, or one cap's arguments and sources, and pad names into a common
 * column. The print functions build the full text first and then write it in one locked step.
 */
#include "trevik/cartridge_runtime/cli_help.h"

#include <string>

namespace trevik::cartridge_runtime {

namespace {

constexpr size_t kNameWidth = 16;

// Characters in UTF-8 text: every byte that does not continue a sequence.
size_t char_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) {
    // Continuation bytes have the form 10xxxxxx. The two bytes C3 A9 count as one character: C3
    // masks to C0 and is counted, A9 masks to 80 and is not.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

const std::string& first_alias(const cap::Cap& cap) {
  // Static, so that a cap without aliases can still be given a reference that stays valid.
  static const std::string kNone;
  return cap.aliases.empty() ? kNone : cap.aliases.front();
}

// The name a source has in a cap's help: "<stdin>", "<argN>" or the flag.
std::string source_name(const cap::ArgSource& source) {
  // The kind decides which accessor holds a value, so each is dereferenced only in its own case.
  switch (source.kind()) {
    case cap::ArgSource::Kind::Stdin:
      return "<stdin>";
    case cap::ArgSource::Kind::Position:
      return "<arg" + std::to_string(*source.position()) + ">";
    case cap::ArgSource::Kind::CliFlag:
      return *source.cli_flag();
  }
  return {};
}

// The unlocked write relies on the stream lock taken here, and the flush happens before that lock
// is released.
void print_locked(std::string_view text, std::FILE* err) {
  ::flockfile(err);
  (void)::fwrite_unlocked(text.data(), 1, text.size(), err);
  (void)std::fflush(err);
  ::funlockfile(err);
}

}  // namespace

const cap::Cap* find_cap_by_alias(const CapManifest& manifest, std::string_view word) {
  for (const CapGroup& group : manifest.cap_groups) {
    for (const cap::Cap& cap : group.caps) {
      for (const std::string& alias : cap.aliases) {
        if (alias == word) return &cap;
      }
    }
  }
  return nullptr;
}

const std::string& cap_help_description(const cap::Cap& cap) {
  // The reference points into the cap, so the cap must outlive its use.
  return cap.cap_description ? *cap.cap_description : cap.title;
}

std::string pad_to_width(std::string_view text, size_t width) {
  std::string out(text);
  size_t chars = char_count(text);
  // The test also keeps the unsigned subtraction from wrapping. At width 16, "manifest" with 8
  // characters gets 8 spaces; a text of 16 or more gets none.
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string help_text(const CapManifest& manifest) {
  std::string out = "Usage: " + manifest.name + " <command> [options]\n\nCommands:\n";
  out += "    " + pad_to_width("manifest", kNameWidth) + " Output cartridge manifest as JSON\n";
  for (const CapGroup& group : manifest.cap_groups) {
    for (const cap::Cap& cap : group.caps) {
      // A cap without an alias is still listed, with a blank name field.
      out += "    " + pad_to_width(first_alias(cap), kNameWidth) + cap_help_description(cap) + "\n";
    }
  }
  out += "\nRun '<command> --help' for more information on a command.\n";
  return out;
}

std::string cap_help_text(const cap::Cap& cap) {
  std::string out = "Usage: " + first_alias(cap) + " [options]\n\n";
  out += cap_help_description(cap) + "\n\nArguments:\n";
  for (const cap::CapArg& arg : cap.args) {
    // An argument with two sources takes two lines, each repeating its description and
    // "(required)"; one with no sources does not appear.
    for (const cap::ArgSource& source : arg.sources) {
      out += "    " + pad_to_width(source_name(source), kNameWidth);
      if (arg.arg_description) out += *arg.arg_description;
      if (arg.required) out += " (required)";
      out += "\n";
    }
  }
  return out;
}

void print_help(const CapManifest& manifest, std::FILE* err) {
  print_locked(help_text(manifest), err);
}

void print_cap_help(const cap::Cap& cap, std::FILE* err) { print_locked(cap_help_text(cap), err); }

}  // namespace trevik::cartridge_runtime
