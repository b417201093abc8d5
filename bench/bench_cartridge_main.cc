// bench_cartridge: the cartridge that cartridge_host_bench drives. Started without
// arguments it runs host frame mode on the real runtime with two ops:
//
//   cap:effect=none            the standard identity op
//   cap:in=media:;op=emit;...  its one argument is a text "bytes N W" (writes N
//                              bytes in writes of W bytes) or "texts N S" (emits
//                              N texts of S characters, one CHUNK each)
//
// Two raw modes give the baselines on the same kind of pipe:
//   raw-emit N W   writes N bytes to standard output in write(2) calls of W bytes
//   raw-echo W     copies standard input to standard output, W bytes at most per read
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cap/cap.h"
#include "cap/standard/caps.h"
#include "common/process.h"
#include "ops/op.h"
#include "platform/pipe_capacity.h"
#include "trevik/cartridge_runtime/cartridge_runtime.h"
#include "trevik/cartridge_runtime/request.h"
#include "trevik/manifest.h"
#include "urn/cap_urn.h"

namespace {

using trevik::Bytes;
using trevik::CborValue;
using trevik::cartridge_runtime::Request;
using Outcome = common::Result<void, ops::OpError>;

constexpr const char* kEmitUrn = "cap:in=media:;op=emit;out=media:";

Outcome failed(std::string text) { return common::err(ops::OpError::execution_failed(text)); }

class EmitOp final : public ops::Op<> {
 public:
  Outcome perform(ops::DryContext&, ops::WetContext& wet) const override {
    auto request = wet.get_required<Request>("request");
    if (!request.ok()) return common::err(std::move(request).error());
    auto input = (*request)->take_input();
    if (!input.ok()) return failed(input.error().to_string());
    auto streams = std::move(*input).collect_streams();
    if (!streams.ok() || streams->empty()) return failed("emit: no argument");
    std::string spec(streams->front().data.begin(), streams->front().data.end());
    char mode[16] = {0};
    unsigned long long n = 0, size = 0;
    if (std::sscanf(spec.c_str(), "%15s %llu %llu", mode, &n, &size) != 3 || size == 0) {
      return failed("emit: bad argument '" + spec + "'");
    }
    const auto& out = (*request)->outputs.primary.stream;
    if (auto started = out.start(false, std::nullopt); !started.ok()) {
      return common::err(std::move(started).error());
    }
    if (std::string(mode) == "bytes") {
      Bytes block(size, 0x5a);
      for (unsigned long long done = 0; done < n; done += size) {
        size_t len = static_cast<size_t>(std::min<unsigned long long>(size, n - done));
        if (auto w = out.write(std::span<const uint8_t>(block.data(), len)); !w.ok()) {
          return common::err(std::move(w).error());
        }
      }
      return {};
    }
    const CborValue text = CborValue::text(std::string(size, 't'));
    for (unsigned long long i = 0; i < n; ++i) {
      if (auto e = out.emit_cbor(text); !e.ok()) return common::err(std::move(e).error());
    }
    return {};
  }
  ops::OpMetadata metadata() const override { return ops::OpMetadataBuilder("EmitOp").build(); }
};

trevik::CapManifest manifest() {
  auto urn = urn::CapUrn::from_string(kEmitUrn);
  if (!urn.ok()) std::abort();
  cap::Cap emit =
      cap::Cap::with_description(std::move(urn).value(), "Emit", {"emit"}, "Writes bytes or texts");
  emit.args = {cap::CapArg::create("media:", "spec", true, {cap::ArgSource::from_stdin("media:")})};
  emit.outputs = {cap::CapOutput::create("media:", "output", "The data")};
  return trevik::CapManifest::create("benchcart", "0.1.0", trevik::CartridgeChannel::Nightly,
                                     std::nullopt, "A cartridge for benchmarks",
                                     {trevik::CapGroup{"bench", {cap::identity_cap(), emit}, {}}});
}

void write_all(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w <= 0) std::_Exit(1);
    data += w;
    n -= static_cast<size_t>(w);
  }
}

int raw_emit(unsigned long long n, size_t block) {
  // The pipe size host frame mode works with for the same data: it widens its
  // output to 1 MiB once it sends a payload of 64 KiB or more.
  if (block >= 64 * 1024) platform::widen_pipe(1, size_t{1} << 20);
  Bytes data(block, 0x5a);
  for (unsigned long long done = 0; done < n; done += block) {
    write_all(1, data.data(), static_cast<size_t>(std::min<unsigned long long>(block, n - done)));
  }
  return 0;
}

int raw_echo(size_t block) {
  Bytes buf(block);
  for (;;) {
    ssize_t r = ::read(0, buf.data(), buf.size());
    if (r <= 0) return r == 0 ? 0 : 1;
    write_all(1, buf.data(), static_cast<size_t>(r));
  }
}

}  // namespace

int main(int argc, char** argv) {
  common::ignore_sigpipe();
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() == 4 && args[1] == "raw-emit") {
    return raw_emit(std::stoull(args[2]), std::stoull(args[3]));
  }
  if (args.size() == 3 && args[1] == "raw-echo") return raw_echo(std::stoull(args[2]));
  auto runtime = trevik::cartridge_runtime::CartridgeRuntime::with_manifest(manifest());
  runtime.register_op_type<EmitOp>(kEmitUrn);
  return runtime.run(args).ok() ? 0 : 1;
}
