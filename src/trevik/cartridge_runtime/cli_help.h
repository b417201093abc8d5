// The command words of command-line mode and its two help screens: the general
// help (every cap by its first alias) and the help of one cap (its arguments and
// where each may come from).
//
// Names are padded to a field of 16 characters, counted as Unicode characters,
// not bytes; longer names are not cut. Pure functions apart from the printing
// ones, which write the whole text under the stream's stdio lock and ignore
// write errors.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "cap/cap.h"
#include "trevik/manifest.h"

namespace trevik::cartridge_runtime {

// The first cap, in group order and cap order, one of whose aliases is exactly
// `word` (no case folding, no prefixes); null when none is. The pointer lives as
// long as the manifest is not changed.
const cap::Cap* find_cap_by_alias(const CapManifest& manifest, std::string_view word);

// A cap's description: its cap_description when present, else its title.
const std::string& cap_help_description(const cap::Cap& cap);

// `text` left-aligned in a field of `width` characters, padded with spaces.
std::string pad_to_width(std::string_view text, size_t width);

// The general help: usage line, the manifest command and one line per cap.
std::string help_text(const CapManifest& manifest);
// The help of one cap: usage line, description and one line per argument source.
std::string cap_help_text(const cap::Cap& cap);

void print_help(const CapManifest& manifest, std::FILE* err = stderr);
void print_cap_help(const cap::Cap& cap, std::FILE* err = stderr);

}  // namespace trevik::cartridge_runtime
