// Helpers for the command-line payload tests: a scripted standard input, a temporary
// directory of files, cap definitions and payload encoding and decoding.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cap/cap.h"
#include "trevik/cartridge_runtime/cli_stdin.h"
#include "trevik/cbor_reader.h"
#include "trevik/cbor_value.h"
#include "trevik/cbor_writer.h"
#include "urn/cap_urn.h"

namespace trevik::cartridge_runtime::testing {

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A cap that takes text, for the tests of arguments given as files, and the media of such
// arguments.
inline constexpr const char* kSummarizeCap =
    R"(cap:in="media:textable";op=summarize;out="media:textable")";
inline constexpr const char* kTextFile =
    "media:file-path;textable";                                   // one file per run, read as text
inline constexpr const char* kFileList = "media:file-path;list";  // many files in one run

// A standard input that is a terminal or a pipe holding `data`, read in pieces of at most
// `piece` bytes, optionally failing once with EINTR first or failing for good with `fail`.
struct ScriptedStdin {
  bool terminal = false;
  Bytes data;
  std::size_t piece = SIZE_MAX;
  bool interrupt_first = false;
  int fail = 0;

  // What was asked of it.
  std::size_t offset = 0;
  int terminal_tests = 0;
  int reads = 0;
  std::size_t largest_request = 0;

  CliStdin as_cli_stdin() {
    CliStdin in;
    in.is_terminal = [this] {
      ++terminal_tests;
      return terminal;
    };
    in.read = [this](std::span<std::uint8_t> buf) -> common::Result<std::size_t, std::error_code> {
      ++reads;
      largest_request = std::max(largest_request, buf.size());
      if (interrupt_first) {
        interrupt_first = false;
        return common::err(std::make_error_code(std::errc::interrupted));
      }
      if (fail != 0) return common::err(std::error_code(fail, std::system_category()));
      std::size_t n = std::min({buf.size(), piece, data.size() - offset});
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), n, buf.begin());
      offset += n;
      return n;
    };
    return in;
  }
};

inline ScriptedStdin terminal_stdin() { return ScriptedStdin{.terminal = true, .data = {}}; }
inline ScriptedStdin piped_stdin(std::string_view text) {
  return ScriptedStdin{.terminal = false, .data = bytes_of(text)};
}

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "vantorel-cli-XXXXXX").string();
    EXPECT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The absolute path of `relative` inside the directory.
  std::string path(std::string_view relative = "") const {
    return relative.empty() ? root_.string() : (root_ / relative).string();
  }
  // Writes a file (making its folders) and returns its path.
  std::string write(std::string_view relative, std::string_view contents) const {
    std::filesystem::path p = root_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contents;
    return p.string();
  }
  std::string mkdir(std::string_view relative) const {
    std::filesystem::create_directories(root_ / relative);
    return path(relative);
  }

 private:
  std::filesystem::path root_;
};

inline urn::CapUrn cap_urn(std::string_view text) {
  auto parsed = urn::CapUrn::from_string(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error().to_string());
  return std::move(parsed).value();
}

inline cap::Cap make_cap(std::string_view urn_text, std::vector<cap::CapArg> args) {
  cap::Cap c = cap::Cap::with_description(cap_urn(urn_text), "Title", {"run"}, "desc");
  c.args = std::move(args);
  return c;
}

inline cap::CapArg make_arg(std::string media_urn, bool required,
                            std::vector<cap::ArgSource> sources, bool is_sequence = false) {
  cap::CapArg arg = cap::CapArg::create(std::move(media_urn), "arg", required, std::move(sources));
  arg.is_sequence = is_sequence;
  return arg;
}

// One argument element: {"media_urn": urn, "value": value}.
inline CborValue element(std::string media_urn, CborValue value) {
  return CborValue::map({{CborValue::text("media_urn"), CborValue::text(std::move(media_urn))},
                         {CborValue::text("value"), std::move(value)}});
}

inline Bytes encode(const CborValue& v) {
  auto bytes = encode_cbor(v);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? std::move(bytes).value() : Bytes{};
}

inline Bytes payload_of(std::vector<CborValue> elements) {
  return encode(CborValue::array(std::move(elements)));
}

inline CborValue decode(const Bytes& bytes) {
  auto item = read_cbor_item(bytes);
  EXPECT_TRUE(item.ok());
  if (!item.ok()) return CborValue();
  EXPECT_EQ(item->consumed, bytes.size());
  return std::move(item->value);
}

}  // namespace trevik::cartridge_runtime::testing
