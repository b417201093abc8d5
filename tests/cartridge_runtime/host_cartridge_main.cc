// host_cartridge: a small cartridge program for end-to-end tests of host frame
// mode, built on the real runtime. Started without arguments it runs host frame
// mode on its standard streams; its ops:
//
//   echo       every input item back, in order, on the main output
//   emit       reads a count N (the first item of its input) and writes N bytes
//   wait       waits until its input ends (the host's END is the latch), then
//              emits "released"; fails when the input is cut (a cancel)
//   wait-one   the same, in the pool "single" of capacity 1
//   fail       fails with the classified error TEST_FAILED (class input)
//   two        writes "main" on the main output and "side" on its second output
//   peer       calls echo through the host with its input and emits the answer
//   read-file  its argument is a file path; emits the file's contents
//   stray      prints to standard output (which must land on standard error)
//
// Exit status: 0 when the run ends normally, 1 with "Runtime error: <text>" on
// standard error when it ends with an error.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cap/cap.h"
#include "cap/standard/caps.h"
#include "common/process.h"
#include "trevik/cartridge_runtime/cartridge_runtime.h"
#include "trevik/cartridge_runtime/peer_invoker.h"
#include "trevik/cartridge_runtime/request.h"
#include "trevik/manifest.h"
#include "urn/cap_urn.h"

namespace {

using trevik::Bytes;
using trevik::CborValue;
using trevik::cartridge_runtime::InputPackage;
using trevik::cartridge_runtime::Request;
using trevik::cartridge_runtime::StreamResult;
using Outcome = common::Result<void, ops::OpError>;

constexpr const char* kEcho = "cap:in=media:;op=echo;out=media:";
constexpr const char* kEmit = "cap:in=media:;op=emit;out=media:";
constexpr const char* kWait = "cap:in=media:;op=wait;out=media:";
constexpr const char* kWaitOne = "cap:in=media:;op=wait-one;out=media:";
constexpr const char* kFail = "cap:in=media:;op=fail;out=media:";
constexpr const char* kTwo = "cap:in=media:;op=two;out=media:";
constexpr const char* kPeer = "cap:in=media:;op=peer;out=media:";
constexpr const char* kReadFile = R"(cap:in="media:textable";op=read-file;out="media:textable")";
constexpr const char* kStray = "cap:in=media:;op=stray;out=media:";

common::Err<ops::OpError> failed(std::string text) {
  return common::err(ops::OpError::execution_failed(std::move(text)));
}

std::shared_ptr<Request> request_of(ops::WetContext& wet) {
  auto request = wet.get_required<Request>("request");
  return request.ok() ? *request : nullptr;
}

// Every item of every input stream, in order.
common::Result<std::vector<CborValue>, std::string> read_all(Request& request) {
  auto input = request.take_input();
  if (!input.ok()) return common::err(input.error().to_string());
  std::vector<CborValue> items;
  while (std::optional<StreamResult> next = input->recv()) {
    if (!next->ok()) return common::err(next->error().to_string());
    for (;;) {
      auto item = next->value().recv_data();
      if (!item.ok()) return common::err(item.error().to_string());
      if (!item->has_value()) break;
      items.push_back(std::move(**item));
    }
  }
  return items;
}

// An op made of one function.
class FnOp final : public ops::Op<> {
 public:
  using Fn = Outcome (*)(Request&);
  FnOp(const char* name, Fn fn) : name_(name), fn_(fn) {}
  Outcome perform(ops::DryContext&, ops::WetContext& wet) const override {
    std::shared_ptr<Request> request = request_of(wet);
    if (!request) return failed("no request");
    return fn_(*request);
  }
  ops::OpMetadata metadata() const override { return ops::OpMetadataBuilder(name_).build(); }

 private:
  const char* name_;
  Fn fn_;
};

Outcome emit_all(const trevik::cartridge_runtime::OutputStream& out,
                 const std::vector<CborValue>& items) {
  if (!out.is_started()) {
    if (auto started = out.start(false, std::nullopt); !started.ok()) {
      return failed(started.error().to_string());
    }
  }
  for (const CborValue& item : items) {
    if (auto sent = out.emit_cbor(item); !sent.ok()) return failed(sent.error().to_string());
  }
  return {};
}

Outcome echo(Request& request) {
  auto items = read_all(request);
  if (!items.ok()) return failed(items.error());
  return emit_all(request.outputs.primary.stream, *items);
}

Outcome emit(Request& request) {
  auto items = read_all(request);
  if (!items.ok()) return failed(items.error());
  if (items->empty() || items->front().as_integer() == nullptr) return failed("emit needs a count");
  uint64_t n = items->front().as_integer()->to_u64().value_or(0);
  const auto& out = request.outputs.primary.stream;
  if (auto started = out.start(false, std::nullopt); !started.ok()) {
    return failed(started.error().to_string());
  }
  Bytes bytes(n, 'x');
  if (auto written = out.write(bytes); !written.ok()) return failed(written.error().to_string());
  // Everything goes out now, under credit, rather than when the handler closes.
  if (auto flushed = out.flush(); !flushed.ok()) return failed(flushed.error().to_string());
  return {};
}

Outcome wait(Request& request) {
  auto items = read_all(request);
  if (!items.ok()) return failed(items.error());
  return emit_all(request.outputs.primary.stream, {CborValue::text("released")});
}

Outcome fail(Request& request) {
  (void)read_all(request);
  return common::err(ops::OpError::classified("TEST_FAILED", trevik::AttributionClass::Input,
                                              "the op failed as asked"));
}

Outcome two(Request& request) {
  (void)read_all(request);
  if (request.outputs.others.empty()) return failed("no second output");
  if (auto r = emit_all(request.outputs.primary.stream, {CborValue::text("main")}); !r.ok()) {
    return r;
  }
  return emit_all(request.outputs.others[0].stream, {CborValue::text("side")});
}

Outcome peer(Request& request) {
  auto items = read_all(request);
  if (!items.ok()) return failed(items.error());
  Bytes payload;
  if (!items->empty() && items->front().as_bytes() != nullptr) payload = *items->front().as_bytes();
  auto response = request.peer->call_with_bytes(kEcho, {{"media:", payload}});
  if (!response.ok()) return failed(response.error().to_string());
  std::vector<CborValue> answer;
  while (std::optional<trevik::cartridge_runtime::PeerResponseItem> item = response->next_item()) {
    const auto* data = item->data();
    if (data == nullptr) continue;  // a log line of the peer
    if (!data->ok()) return failed("peer: " + data->error().to_string());
    answer.push_back(data->value());
  }
  return emit_all(request.outputs.primary.stream, answer);
}

Outcome stray(Request& request) {
  (void)read_all(request);
  std::fputs("stray output from an op\n", stdout);
  std::fflush(stdout);
  return emit_all(request.outputs.primary.stream, {CborValue::text("done")});
}

cap::Cap make_cap(const char* urn, std::vector<cap::CapArg> args,
                  std::vector<cap::CapOutput> outputs) {
  cap::Cap c = cap::Cap::with_description(urn::CapUrn::from_string(urn).value(), "t", {}, "t");
  c.args = std::move(args);
  c.outputs = std::move(outputs);
  return c;
}

cap::CapArg stdin_arg(const char* media) {
  return cap::CapArg::create(media, "input", false, {cap::ArgSource::from_stdin(media)});
}

trevik::CapManifest manifest() {
  std::vector<cap::Cap> caps = {cap::identity_cap()};
  for (const char* urn : {kEcho, kEmit, kWait, kWaitOne, kFail, kPeer, kStray}) {
    caps.push_back(
        make_cap(urn, {stdin_arg("media:")}, {cap::CapOutput::create("media:", "output", "o")}));
  }
  caps.push_back(make_cap(kTwo, {stdin_arg("media:")},
                          {cap::CapOutput::create("media:", "output", "o"),
                           cap::CapOutput::create("media:json", "side", "s")}));
  caps.push_back(make_cap(kReadFile,
                          {cap::CapArg::create("media:file-path;textable", "file", true,
                                               {cap::ArgSource::from_stdin("media:textable")})},
                          {cap::CapOutput::create("media:textable", "output", "o")}));
  trevik::CapManifest m = trevik::CapManifest::create(
      "host-cartridge", "1.0.0", trevik::CartridgeChannel::Nightly, std::nullopt, "test",
      {trevik::CapGroup{"g", std::move(caps), {}}});
  m.pool_declarations.pools["single"] = {kWaitOne};
  m.pool_declarations.capacities["single"] = 1;
  return m;
}

template <FnOp::Fn F>
void add(trevik::cartridge_runtime::CartridgeRuntime& runtime, const char* urn, const char* name) {
  runtime.register_op(urn, [name] { return ops::OpPtr(std::make_unique<FnOp>(name, F)); });
}

}  // namespace

int main() {
  common::ignore_sigpipe();
  auto runtime = trevik::cartridge_runtime::CartridgeRuntime::with_manifest(manifest());
  add<echo>(runtime, kEcho, "echo");
  add<emit>(runtime, kEmit, "emit");
  add<wait>(runtime, kWait, "wait");
  add<wait>(runtime, kWaitOne, "wait-one");
  add<fail>(runtime, kFail, "fail");
  add<two>(runtime, kTwo, "two");
  add<peer>(runtime, kPeer, "peer");
  add<echo>(runtime, kReadFile, "read-file");
  add<stray>(runtime, kStray, "stray");
  auto result = runtime.run_cbor_mode();
  if (!result.ok()) {
    std::fprintf(stderr, "Runtime error: %s\n", result.error().to_string().c_str());
    return 1;
  }
  return 0;
}
