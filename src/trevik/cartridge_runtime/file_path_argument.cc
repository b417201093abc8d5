/*
 * Turns the collected chunks of a file-path argument into one ready-made input stream. The chunks
 * are first joined into plain content; that content is then either delivered as it is or read as
 * paths, expanded and replaced by the files' bytes. The context decides which, from the argument's
 * definition in the manifest. All items are queued before the stream is returned, so its reader
 * waits for no further producer.
 */
#include "trevik/cartridge_runtime/file_path_argument.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <system_error>
#include <utility>

#include "common/channel.h"
#include "trevik/cartridge_runtime/file_path_value.h"
#include "trevik/cbor_reader.h"
#include "trevik/cbor_writer.h"
#include "urn/unicode.h"

namespace trevik::cartridge_runtime {
namespace {

// The whole file, or the system's text for why it could not be read.
common::Result<Bytes, std::string> read_file(const std::string& path) {
  // Opening can be interrupted by a signal, so EINTR is retried here just as it is for read()
  // below.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return common::err(std::generic_category().message(errno));
  Bytes out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      // errno is turned into text first, because close() may overwrite it.
      std::string reason = std::generic_category().message(errno);
      ::close(fd);
      return common::err(std::move(reason));
    }
    if (got == 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  ::close(fd);
  return out;
}

// A stream over a closed channel that already holds `items`.
InputStream filled_stream(std::string media_urn, std::vector<Bytes> items) {
  // The sender lives only in this function; its end on return is what closes the channel, so the
  // reader sees the end of the stream after the last item.
  auto [tx, rx] = common::make_channel<InputItem>();
  for (Bytes& item : items)
    (void)tx.send(InputValue{CborValue::bytes(std::move(item)), std::nullopt});
  return InputStream{std::move(media_urn), std::nullopt, InputRx::unbounded(std::move(rx)),
                     std::nullopt, false};
}

}  // namespace

// Pieces are joined without a separator, so a path cut in two by chunking becomes whole again:
// "/tmp/a" and "b.txt" give "/tmp/ab.txt".
Bytes join_argument_payloads(const std::vector<Bytes>& payloads) {
  Bytes out;
  for (const Bytes& payload : payloads) {
    auto item = read_cbor_item(payload);
    if (!item.ok()) {
      out.insert(out.end(), payload.begin(), payload.end());
    } else if (const Bytes* bytes = item->value.as_bytes()) {
      out.insert(out.end(), bytes->begin(), bytes->end());
    } else if (const std::string* text = item->value.as_text()) {
      out.insert(out.end(), text->begin(), text->end());
    } else if (auto encoded = encode_cbor(item->value); encoded.ok()) {
      out.insert(out.end(), encoded->begin(), encoded->end());
    } else {
      // A value just read always encodes again; keep the bytes as they came if not.
      out.insert(out.end(), payload.begin(), payload.end());
    }
  }
  return out;
}

common::Result<InputStream, StreamError> resolve_file_path_argument(const FilePathContext& context,
                                                                    const std::string& media_urn,
                                                                    const Bytes& content) {
  std::optional<std::string> stdin_urn = context.resolve_stdin_urn(media_urn);
  // An argument that the manifest does not know lands here too, and its content is delivered
  // without touching the file system.
  if (!stdin_urn) return filled_stream(media_urn, {content});

  const bool sequence = context.arg_is_sequence(media_urn);
  // A CBOR text must hold valid UTF-8, which the joined bytes need not be.
  std::string text = urn::unicode::to_valid_utf8(
      std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
  CborValue patterns = CborValue::text(text);
  // For a sequence, "a.txt", a blank line and " b.txt" become an array of "a.txt" and "b.txt".
  // Otherwise the whole text stays one pattern, and a line break in it is part of the path.
  if (sequence) {
    CborValue::Array lines;
    for (std::string& line : split_path_lines(text))
      lines.push_back(CborValue::text(std::move(line)));
    patterns = CborValue::array(std::move(lines));
  }
  // CLI mode is off because in that mode the expansion refuses arrays, which sequences use here.
  auto files = expand_file_path_value(patterns, media_urn, false);
  if (!files.ok()) {
    // A handler error passes on its bare text; other kinds fall back to their full description.
    const RuntimeError& error = files.error();
    const RuntimeError::Handler* handler = error.get<RuntimeError::Handler>();
    return common::err(StreamError::io(handler != nullptr ? handler->text : error.to_string()));
  }
  // A sequence may resolve to no files: content of blank lines alone gives an empty array and then
  // a stream without items. For a non-sequence argument, empty content has already failed above as
  // a file not found.
  if (!sequence && files->size() != 1) {
    return common::err(StreamError::protocol(
        "File-path arg with is_sequence=false resolved to " + std::to_string(files->size()) +
        " files; expected exactly 1. Sender must declare is_sequence=true to send multiple "
        "files."));
  }

  std::vector<Bytes> contents;
  contents.reserve(files->size());
  for (const std::string& path : *files) {
    auto data = read_file(path);
    if (!data.ok()) {
      return common::err(
          StreamError::io("Failed to read file '" + path + "': " + std::move(data).error()));
    }
    contents.push_back(std::move(data).value());
  }
  return filled_stream(std::move(*stdin_urn), std::move(contents));
}

}  // namespace trevik::cartridge_runtime
