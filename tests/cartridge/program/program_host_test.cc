// The program as a host starts it: without arguments it speaks the frame protocol on its
// standard streams. The test host checks every frame it sends; each test ends by taking those
// violations, which must be none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cartridge/program/manifest.h"
#include "cartridge/program/op_registrations.h"
#include "support/test_host.h"
#include "trevik/cbor_value.h"
#include "trevik/frame.h"
#include "urn/cap_urn.h"

namespace cartridge {
namespace {

using test_support::Argument;
using test_support::ChildSpec;
using test_support::Response;
using test_support::TestHost;
using ::testing::IsEmpty;
using trevik::CborValue;

class ProgramHostTest : public ::testing::Test {
 protected:
  // Starts the program and completes the handshake.
  void start() {
    // The hub address is a closed local port: no test reaches beyond this machine.
    auto started = TestHost::start(
        ChildSpec{.path = VANTOREL_PATH, .args = {}, .env = {"VO_ENDPOINT=http://127.0.0.1:9"}});
    ASSERT_TRUE(started.ok()) << started.error();
    host_ = std::move(started).value();
    auto limits = host_->hello();
    ASSERT_TRUE(limits.ok()) << limits.error() << "\n" << host_->stderr_text();
  }

  // Closes the input: the program must then exit with 0, without a protocol violation.
  void finish_cleanly() {
    auto exit = host_->finish();
    ASSERT_TRUE(exit) << "the program did not exit; stderr:\n" << host_->stderr_text();
    EXPECT_TRUE(exit->exited_with(0)) << *exit << "\n" << host_->stderr_text();
    EXPECT_THAT(host_->take_violations(), IsEmpty());
  }

  // Sends identity a text and checks that it comes back.
  void expect_identity_echoes(const std::string& text) {
    auto id = host_->request("cap:effect=none", {Argument{"media:", {CborValue::text(text)}}});
    ASSERT_TRUE(id.ok()) << id.error();
    Response r = host_->collect(*id);
    ASSERT_TRUE(r.end) << host_->stderr_text();
    ASSERT_EQ(r.streams.size(), 1u);
    EXPECT_EQ(r.streams[0].values, std::vector<CborValue>{CborValue::text(text)});
  }

  std::unique_ptr<TestHost> host_;
};

TEST_F(ProgramHostTest, HelloCarriesTheManifest) {
  start();
  ASSERT_TRUE(host_->cartridge_hello());
  const CborValue* manifest = host_->cartridge_hello()->meta_value("manifest");
  ASSERT_NE(manifest, nullptr);
  ASSERT_NE(manifest->as_bytes(), nullptr);
  const std::string text(manifest->as_bytes()->begin(), manifest->as_bytes()->end());
  EXPECT_EQ(text, build_manifest().to_json_text());
  finish_cleanly();
}

TEST_F(ProgramHostTest, IdentityIsAnsweredBeforeAndAfterThePolicy) {
  start();
  expect_identity_echoes("before the policy");
  ASSERT_TRUE(host_->send_policy(trevik::NetworkPolicy::Full).ok());
  expect_identity_echoes("after the policy");
  finish_cleanly();
}

// Every model cap of the manifest has its op; a cap the program serves no op for is refused as
// having no handler, under either text of its URN, and the program goes on serving.
TEST_F(ProgramHostTest, CapsWithoutAnOpAreRefusedAsHavingNoHandler) {
  for (const OpRegistration& entry : model_op_registrations()) {
    EXPECT_NE(entry.make, nullptr) << entry.op_name;
  }
  start();
  ASSERT_TRUE(host_->send_policy(trevik::NetworkPolicy::Full).ok());
  const std::string unserved =
      R"(cap:out="media:enc=utf-8;record";quantize-model;in="media:enc=utf-8;model-spec")";
  auto canonical = urn::CapUrn::from_string(unserved);
  ASSERT_TRUE(canonical.ok()) << canonical.error().to_string();
  ASSERT_NE(canonical->to_string(), unserved);
  for (const std::string& cap : {unserved, canonical->to_string()}) {
    SCOPED_TRACE(cap);
    auto id = host_->request(
        cap, {Argument{"media:enc=utf-8;model-spec", {CborValue::text("vo:org/model")}}});
    ASSERT_TRUE(id.ok()) << id.error();
    Response r = host_->collect(*id);
    ASSERT_TRUE(r.err) << host_->stderr_text();
    EXPECT_EQ(r.err->error_code(), "NO_HANDLER");
    EXPECT_EQ(r.err->error_message(), "No handler registered for cap: " + cap);
  }
  expect_identity_echoes("still serving");
  finish_cleanly();
}

// A failed run ends the process with status 1 and the runtime's error on standard error.
TEST_F(ProgramHostTest, AHostThatLeavesBeforeItsHelloMakesTheProgramFail) {
  auto started = TestHost::start(ChildSpec{.path = VANTOREL_PATH, .args = {}, .env = {}});
  ASSERT_TRUE(started.ok()) << started.error();
  host_ = std::move(started).value();
  host_->close_stdin();
  auto exit = host_->wait_exit();
  ASSERT_TRUE(exit) << host_->stderr_text();
  EXPECT_TRUE(exit->exited_with(1)) << *exit;
  EXPECT_THAT(host_->stderr_text(),
              ::testing::HasSubstr("ERROR vantorel: Runtime error: CBOR error: Handshake failed: "
                                   "connection closed before receiving HELLO\n"));
  EXPECT_TRUE(host_->received().empty());
}

}  // namespace
}  // namespace cartridge
