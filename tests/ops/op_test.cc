// The op interface as the runtime drives it: factory, contexts, perform,
// metadata and the default rollback.
#include "ops/op.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ops/op_metadata.h"

namespace ops {
namespace {

struct Req {
  std::atomic<int> performed{0};
};

// Finds its request, counts itself, and fails when the request is missing.
class CountingOp final : public Op<> {
 public:
  common::Result<void, OpError> perform(DryContext&, WetContext& wet) const override {
    auto req = wet.get_required<Req>("request");
    if (!req) return common::err(OpError::execution_failed(req.error().to_string()));
    ++(*req)->performed;
    return {};
  }
  OpMetadata metadata() const override {
    return OpMetadataBuilder("CountingOp").description("Counts performs").build();
  }
};

TEST(OpTest, RuntimeStepsPerformTheOpWithItsRequest) {
  const OpFactory factory = [] { return std::make_unique<CountingOp>(); };
  auto req = std::make_shared<Req>();
  // Handler threads call the shared factory concurrently, each with its own op
  // and contexts.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      OpPtr op = factory();
      DryContext dry;
      WetContext wet;
      wet.insert_arc("request", req);
      EXPECT_TRUE(op->perform(dry, wet).ok());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(req->performed.load(), 4);
}

TEST(OpTest, MissingRequestIsReportedAsExecutionFailure) {
  CountingOp op;
  DryContext dry;
  WetContext wet;
  auto r = op.perform(dry, wet);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Op execution failed: Context error: Required wet context reference 'request' not "
            "found");
  // An unclassified op error reaches the host as a handler error.
  EXPECT_EQ(r.error().to_runtime_error().failure_reason(),
            "Handler error: Op execution failed: Context error: Required wet context reference "
            "'request' not found");
}

TEST(OpTest, RollbackSucceedsByDefault) { EXPECT_TRUE(CountingOp().rollback().ok()); }

TEST(OpMetadataTest, BuilderSetsNameAndLastDescription) {
  EXPECT_EQ(OpMetadataBuilder("IdentityOp").build(), (OpMetadata{"IdentityOp", std::nullopt}));
  OpMetadataBuilder b("DiscardOp");
  b.description("first").description("Terminal morphism — drains all input, produces nothing");
  EXPECT_EQ(b.build(),
            (OpMetadata{"DiscardOp", "Terminal morphism — drains all input, produces nothing"}));
  EXPECT_EQ(CountingOp().metadata().description, "Counts performs");
}

}  // namespace
}  // namespace ops
