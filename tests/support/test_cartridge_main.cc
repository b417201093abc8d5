// A small cartridge for tests that drive a real process: the standard caps and
// a few ops that make what they received visible.
//
//   echo      prints its input unchanged
//   args      prints "<media urn>=<value>" for every argument it received
//   cat       prints each file; a file containing "FAIL" fails the run
//   report    logs a warning, fills a side output and prints its message
//   zähle     prints the byte count of its input
//
// Exit status 0 after success, 1 after an error (which is not printed).
#include <cstdlib>
#include <string>
#include <vector>

#include "cap/cap.h"
#include "cap/standard/caps.h"
#include "common/process.h"
#include "ops/op.h"
#include "trevik/cartridge_runtime/cartridge_runtime.h"
#include "trevik/cartridge_runtime/request.h"
#include "trevik/cartridge_runtime/runtime_events.h"
#include "trevik/manifest.h"
#include "urn/cap_urn.h"

namespace {

using trevik::Bytes;
using trevik::CborValue;
using trevik::cartridge_runtime::CollectedStream;
using trevik::cartridge_runtime::Request;
using Outcome = common::Result<void, ops::OpError>;

// Each of these strings is used twice, by test_manifest to declare a cap and by register_ops to
// attach its op. Sharing the constant keeps the two in step when a URN changes.
constexpr const char* kEchoUrn = R"(cap:in="media:textable";op=echo;out="media:textable")";
constexpr const char* kArgsUrn = R"(cap:in=media:void;op=show-args;out="media:textable")";
constexpr const char* kCatUrn = R"(cap:in="media:textable";op=cat;out="media:textable")";
constexpr const char* kReportUrn = R"(cap:in=media:void;op=report;out="media:textable")";
constexpr const char* kCountUrn = R"(cap:in="media:textable";op=count;out="media:textable")";

// A URN that does not parse ends the process at once with status 3, which main never returns
// itself, so a broken constant can be told apart from a failed run. _Exit skips destructors and
// exit handlers.
urn::CapUrn parse_urn(const char* text) {
  auto parsed = urn::CapUrn::from_string(text);
  if (!parsed.ok()) {
    std::fprintf(stderr, "test cartridge: bad cap URN %s\n", text);
    std::_Exit(3);
  }
  return std::move(parsed).value();
}

cap::CapArg arg(std::string media_urn, bool required, std::vector<cap::ArgSource> sources,
                std::string description) {
  // The name is the text after the last ';', or after the last ':' when there is no ';'. So
  // "media:file-path;textable" gives "textable" and "media:count" gives "count". With neither
  // character, npos + 1 wraps to 0 and the whole string is the name. This has to come before the
  // next statement, which moves media_urn away.
  std::string name =
      media_urn.substr(media_urn.rfind(";") == std::string::npos ? media_urn.rfind(":") + 1
                                                                 : media_urn.rfind(";") + 1);
  cap::CapArg a = cap::CapArg::create(std::move(media_urn), name, required, std::move(sources));
  a.arg_description = std::move(description);
  return a;
}

// Gives the cap exactly one output, the textable one. A cap that needs more has to append them
// afterwards, as test_manifest does for the report cap.
cap::Cap make_cap(const char* urn, std::vector<std::string> aliases, std::string description,
                  std::vector<cap::CapArg> args) {
  cap::Cap c = cap::Cap::with_description(parse_urn(urn), "Test cap", std::move(aliases),
                                          std::move(description));
  c.args = std::move(args);
  c.outputs = {cap::CapOutput::create("media:textable", "output", "What the op prints")};
  return c;
}

trevik::CapManifest test_manifest() {
  using cap::ArgSource;
  std::vector<cap::Cap> caps;
  caps.push_back(cap::identity_cap());
  caps.push_back(
      make_cap(kEchoUrn, {"echo"}, "Prints its input unchanged",
               {arg("media:textable", true,
                    {ArgSource::from_stdin("media:textable"), ArgSource::from_position(0)},
                    "Text to print")}));
  // The defaults of the next three arguments are an integer, a string and an array, so one cap
  // covers three kinds of JSON value. The argument "media:opt" below has no default at all.
  cap::CapArg count = arg("media:count", false, {ArgSource::from_position(0)}, "How many");
  count.default_value = 3;
  cap::CapArg mode = arg("media:mode", false, {ArgSource::from_position(1)}, "Fast or slow");
  mode.default_value = "fast";
  cap::CapArg tags = arg("media:tags", false, {ArgSource::from_cli_flag("--tags")}, "Tag list");
  tags.default_value = nlohmann::json::array({1, 2});
  caps.push_back(make_cap(
      kArgsUrn, {"args", "show-args"}, "Shows the value each argument received",
      {arg("media:name", true, {ArgSource::from_cli_flag("--name")}, "Who"), count, mode, tags,
       arg("media:opt", false, {ArgSource::from_cli_flag("-o")}, "Optional, no default")}));
  caps.push_back(
      make_cap(kCatUrn, {"cat"}, "Prints each file",
               {arg("media:file-path;textable", true,
                    {ArgSource::from_stdin("media:textable"), ArgSource::from_position(0)},
                    "File path or pattern")}));
  cap::Cap report = make_cap(kReportUrn, {"report"}, "Logs, fills a side output, prints",
                             {arg("media:message", true, {ArgSource::from_position(0)}, "")});
  // Appended after the output that make_cap set, so the textable output stays first in the list.
  // ReportOp writes to this one through outputs.others.
  report.outputs.push_back(cap::CapOutput::create("media:json", "side", "Not printed"));
  caps.push_back(report);
  caps.push_back(make_cap(
      kCountUrn, {"zähle", "count"}, "Zählt die Bytes der Eingabe",
      {arg("media:textable", true,
           {ArgSource::from_stdin("media:textable"), ArgSource::from_position(0)}, "Eingabe")}));
  return trevik::CapManifest::create("testcart", "0.1.0", trevik::CartridgeChannel::Nightly,
                                     std::nullopt, "A cartridge for tests",
                                     {trevik::CapGroup{"test", std::move(caps), {}}});
}

// The op's request and every argument stream read to its end.
struct Received {
  // Shared ownership keeps the request, and with it the outputs the bodies write to, alive for as
  // long as this object exists.
  std::shared_ptr<Request> request;
  std::vector<CollectedStream> streams;
};

// Takes the request from the context, takes the input from the request and drains it. The first
// step that fails ends the chain with an OpError. Since this returns only after collection has
// finished, the bodies work on complete data and never on a partly read stream.
common::Result<Received, ops::OpError> receive(ops::WetContext& wet) {
  auto request = wet.get_required<Request>("request");
  if (!request.ok()) return common::err(std::move(request).error());
  auto input = (*request)->take_input();
  if (!input.ok()) return common::err(ops::OpError(std::move(input).error()));
  // Collecting consumes the input, hence the move; it can't be read a second time through this
  // object.
  auto streams = std::move(*input).collect_streams();
  if (!streams.ok()) {
    return common::err(ops::OpError::execution_failed(streams.error().to_string()));
  }
  return Received{*request, std::move(streams).value()};
}

// Turns a runtime error from an output call into the error type ops return, so that a body can
// pass the result straight on.
Outcome emitted(common::Result<void, trevik::RuntimeError> r) {
  if (!r.ok()) return common::err(ops::OpError(std::move(r).error()));
  return {};
}

// Runs `body` with the received arguments and the main output, started.
template <typename Body>
class TestOp final : public ops::Op<> {
 public:
  TestOp(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) {}
  // The order is receive, start, body. If the input can't be read, the primary output is never
  // started. The bodies rely on the start having happened and emit without starting it themselves.
  // Because this method is const, body_ is called as a const object, so a lambda marked mutable
  // would not compile here.
  Outcome perform(ops::DryContext&, ops::WetContext& wet) const override {
    auto received = receive(wet);
    if (!received.ok()) return common::err(std::move(received).error());
    const auto& out = received->request->outputs.primary.stream;
    if (auto started = emitted(out.start(false, std::nullopt)); !started.ok()) return started;
    return body_(*received);
  }
  ops::OpMetadata metadata() const override { return ops::OpMetadataBuilder(name_).build(); }

 private:
  std::string name_;
  Body body_;
};

template <typename Body>
ops::OpFactory factory(std::string name, Body body) {
  // Name and body are captured by value, because the factory outlives this call. Each invocation
  // copies both into a new TestOp, so ops made by one factory share no state unless the body
  // itself holds a reference or pointer.
  return [name, body] { return ops::OpPtr(std::make_unique<TestOp<Body>>(name, body)); };
}

// Copies byte for byte with no check of the encoding; zero bytes are kept.
std::string text_of(const Bytes& data) { return std::string(data.begin(), data.end()); }

void register_ops(trevik::cartridge_runtime::CartridgeRuntime& runtime) {
  // Emits one CBOR byte string per argument stream, in stream order. With no streams it emits
  // nothing and still succeeds.
  runtime.register_op(kEchoUrn, factory("EchoOp", [](const Received& r) -> Outcome {
                        const auto& out = r.request->outputs.primary.stream;
                        for (const CollectedStream& s : r.streams) {
                          if (auto e = emitted(out.emit_cbor(CborValue::bytes(s.data))); !e.ok())
                            return e;
                        }
                        return {};
                      }));
  runtime.register_op(kArgsUrn, factory("ArgsOp", [](const Received& r) -> Outcome {
                        const auto& out = r.request->outputs.primary.stream;
                        for (const CollectedStream& s : r.streams) {
                          // A stream with URN "media:name" and data "Ann" becomes the line
                          // "media:name=Ann".
                          std::string line = s.media_urn + "=" + text_of(s.data) + "\n";
                          if (auto e = emitted(out.emit_cbor(CborValue::text(line))); !e.ok())
                            return e;
                        }
                        return {};
                      }));
  runtime.register_op(kCatUrn, factory("CatOp", [](const Received& r) -> Outcome {
                        const auto& out = r.request->outputs.primary.stream;
                        for (const CollectedStream& s : r.streams) {
                          std::string text = text_of(s.data);
                          // Logged before the content is examined, so a file that fails the run
                          // has its size logged too.
                          out.log("info", trevik::AttributionClass::Input,
                                  "cat: " + std::to_string(s.data.size()) + " bytes");
                          // Matches the substring anywhere and in this case only: "FAILURE" fails
                          // the run, "fail" does not. Streams before the failing one have already
                          // been emitted by then, and the ones after it are not looked at.
                          if (text.find("FAIL") != std::string::npos) {
                            return common::err(ops::OpError::classified(
                                "BAD_FILE", trevik::AttributionClass::Input, "the file says FAIL"));
                          }
                          if (auto e = emitted(out.emit_cbor(CborValue::bytes(s.data))); !e.ok())
                            return e;
                        }
                        return {};
                      }));
  runtime.register_op(
      kReportUrn, factory("ReportOp", [](const Received& r) -> Outcome {
        const auto& outputs = r.request->outputs;
        // Only the first stream is used. With no streams the message is empty, and the op prints
        // just "main:".
        std::string message = r.streams.empty() ? "" : text_of(r.streams.front().data);
        outputs.primary.stream.log("warn", trevik::AttributionClass::User, "careful: " + message);
        for (const auto& side : outputs.others) {
          // TestOp::perform starts the primary output only, so each side output has to be started
          // here before anything is emitted to it.
          if (auto e = emitted(side.stream.start(false, std::nullopt)); !e.ok()) return e;
          if (auto e = emitted(side.stream.emit_cbor(CborValue::text("side data"))); !e.ok())
            return e;
        }
        // Comes after the side outputs and before the main text, so progress is reported while the
        // primary output still has data to come.
        outputs.primary.stream.progress(0.5f, "half way");
        return emitted(outputs.primary.stream.emit_cbor(CborValue::text("main:" + message)));
      }));
  runtime.register_op(kCountUrn, factory("CountOp", [](const Received& r) -> Outcome {
                        size_t n = 0;
                        // Counts bytes, not characters: "zähle" in UTF-8 gives 6, because "ä"
                        // takes two bytes. Several streams are added together, and no streams give
                        // "0".
                        for (const CollectedStream& s : r.streams) n += s.data.size();
                        return emitted(r.request->outputs.primary.stream.emit_cbor(
                            CborValue::text(std::to_string(n))));
                      }));
}

}  // namespace

int main(int argc, char** argv) {
  // Done before anything is written. With SIGPIPE ignored, writing to a pipe whose reader has gone
  // reports an error instead of killing the process.
  common::ignore_sigpipe();
  using namespace trevik::cartridge_runtime;
  CartridgeRuntime runtime = CartridgeRuntime::with_manifest(test_manifest());
  // Ops have to be registered before run, which is the call that does the work and supplies the
  // exit status.
  register_ops(runtime);
  auto result = runtime.run(std::vector<std::string>(argv, argv + argc));
  if (!result.ok()) {
    // A diagnostic event, printed nowhere unless a sink is installed.
    emit_runtime_event(EventLevel::kError, "Runtime error: " + result.error().to_string(), {});
    return 1;
  }
  return 0;
}
