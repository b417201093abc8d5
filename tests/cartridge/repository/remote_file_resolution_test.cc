// Exact remote sizes and the Vek-or-plain-HTTP probe, against a local server.
#include "cartridge/repository/vezivirorur/remote_file_resolution.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cartridge/repository/fake_hub.h"
#include "cartridge/repository/vezivirorur/vezivirorur_repository.h"
#include "support/download_test_sink.h"
#include "support/http_test_server.h"
#include "support/raw_http_responder.h"
#include "support/scoped_env.h"

namespace cartridge {
namespace {

using fake_hub::kNoToken;
using fake_hub::sibling;
using test_support::HttpTestServer;
using test_support::Reply;

// Each test gets its own server, caches and network policy. Tests script the server first, then
// call make() for a repository that talks to it, and finally compare results and request counts.
class RemoteFileResolutionTest : public ::testing::Test {
 protected:
  // Shared with the repositories that make() builds, so calling set() on it after construction
  // changes what an existing repository may do. The offline tests depend on that.
  std::shared_ptr<trevik::LivePolicy> live = std::make_shared<trevik::LivePolicy>();
  HttpTestServer server;
  fake_hub::OwnCaches own;
  std::vector<std::string> retry_lines;

  void SetUp() override { live->set(trevik::NetworkPolicy::Full); }

  // Builds a repository against the local server, or against `base` when a test needs a raw
  // responder. The endpoint override lasts only until this function returns, so the endpoint has
  // to be taken up while create() runs.
  std::unique_ptr<VezivirOrurRepository> make(std::optional<std::string> base = std::nullopt) {
    test_support::ScopedEnv endpoint("VO_ENDPOINT", base ? *base : server.base_url());
    // The first hook returns at once instead of waiting, so the cases with a failing server run
    // through their retries without delay. The second returns the largest value it is offered,
    // which keeps randomness out. The third captures `this`, so a repository must not outlive the
    // fixture.
    net_retry::RetryHooks hooks{[](std::chrono::milliseconds, std::stop_token) { return true; },
                                [](uint64_t max) { return max; },
                                [this](std::string_view line) { retry_lines.emplace_back(line); }};
    auto repo = std::make_unique<VezivirOrurRepository>(
        VezivirOrurRepository::create(trevik::NetworkAccess(live), hooks));
    repo->use_caches(own.caches());
    return repo;
  }
};

// Each row scripts the answers for one path, resolves the size and checks the value or the exact
// error text, along with the number of requests spent on it.
TEST_F(RemoteFileResolutionTest, SizesFromTheListingOrARangeRequest) {
  const std::string path = "/o/m/resolve/rev1/f.bin";
  // The hub's own answer for an empty file: the one-byte range cannot be
  // satisfied (416, "bytes */0").
  Reply empty_file = Reply::with_status(200, "");
  // The reply is scripted as a 200 with no body, and range handling turns it into the 416
  // described above. The later row "416 naming length 0" writes the same answer out by hand.
  empty_file.serve_ranges = true;
  const std::string unexpected_416 =
      "Network error: Unexpected HTTP 416 Range Not Satisfiable while resolving remote file size "
      "for o/m/f.bin";
  struct Case {
    const char* label;
    // No value means the listing gave no size, which differs from 0: a listed 0 is a known empty
    // file and is returned without a request.
    std::optional<uint64_t> listed;
    std::vector<Reply> replies;
    // When set, the call must succeed with this size; when absent, it must fail with the text in
    // `error`.
    std::optional<uint64_t> size;
    std::string error;
    // One request for an answer that settles the matter, including 404 and 416. The 500 is tried
    // again three times, which makes 4.
    size_t requests;
  } cases[] = {
      {"listed size is used without a request", 4096, {}, 4096, "", 0},
      {"listed size 0 is an empty file, without a request", 0, {}, 0, "", 0},
      {"content-range total",
       std::nullopt,
       {Reply::with_status(206, "x").header("Content-Range", "bytes 0-0/1234")},
       1234,
       "",
       1},
      {"plus sign in the total",
       std::nullopt,
       {Reply::with_status(206, "x").header("Content-Range", "bytes 0-0/+77")},
       77,
       "",
       1},
      {"asterisk falls back to the body length",
       std::nullopt,
       {Reply::with_status(206, "abc").header("Content-Range", "bytes 0-2/*")},
       3,
       "",
       1},
      {"range ignored: the whole body's length",
       std::nullopt,
       {Reply::with_status(200, "hello")},
       5,
       "",
       1},
      {"an empty file refuses the range and names length 0", std::nullopt, {empty_file}, 0, "", 1},
      {"416 naming length 0",
       std::nullopt,
       {Reply::with_status(416).header("Content-Range", "bytes */0")},
       0,
       "",
       1},
      {"416 naming another length",
       std::nullopt,
       {Reply::with_status(416).header("Content-Range", "bytes */5")},
       std::nullopt,
       unexpected_416,
       1},
      {"416 naming no length",
       std::nullopt,
       {Reply::with_status(416)},
       std::nullopt,
       unexpected_416,
       1},
      {"416 with a satisfied range's header",
       std::nullopt,
       {Reply::with_status(416).header("Content-Range", "bytes 0-0/0")},
       std::nullopt,
       unexpected_416,
       1},
      {"zero bytes declared by a partial answer",
       std::nullopt,
       {Reply::with_status(206, "").header("Content-Range", "bytes */0")},
       std::nullopt,
       "Repository error: VezivirOrur resolve response declared a zero-byte payload for "
       "o/m/f.bin. Exact artifact checks require a positive remote file size.",
       1},
      {"zero bytes declared by a whole answer",
       std::nullopt,
       {Reply::with_status(200, "")},
       std::nullopt,
       "Repository error: VezivirOrur resolve response declared a zero-byte payload for "
       "o/m/f.bin. Exact artifact checks require a positive remote file size.",
       1},
      {"missing",
       std::nullopt,
       {Reply::with_status(404)},
       std::nullopt,
       "Model 'o/m/f.bin' not found in repository",
       1},
      {"server failing",
       std::nullopt,
       {Reply::with_status(500)},
       std::nullopt,
       "Network error: Unexpected HTTP 500 Internal Server Error while resolving remote file "
       "size for o/m/f.bin",
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // All rows ask for the same file, revision and token, so a size cached by an earlier row would
    // answer a later one without a request. New caches for each row prevent that.
    fake_hub::OwnCaches fresh;
    auto repo = make();
    repo->use_caches(fresh.caches());
    // The server lives as long as the whole test and its count keeps growing, so each row compares
    // against the count at its own start.
    const size_t before = server.request_count(path);
    if (!c.replies.empty()) server.script("GET", path, c.replies);
    auto size = resolve_remote_file_size(*repo, c.listed, "o/m", "rev1", "f.bin", kNoToken);
    EXPECT_EQ(server.request_count(path) - before, c.requests);
    if (c.requests > 0) {
      EXPECT_EQ(server.requests().back().header("range"), "bytes=0-0");
    }
    if (c.size) {
      ASSERT_TRUE(size.ok()) << size.error().to_string();
      EXPECT_EQ(*size, *c.size);
    } else {
      ASSERT_FALSE(size.ok());
      EXPECT_EQ(size.error().to_string(), c.error);
    }
  }
}

// A missing length and a length of zero are separate failures with separate messages. This covers
// the missing one; the zero-byte rows of the table above cover the other.
TEST_F(RemoteFileResolutionTest, AnAnswerWithoutAnyLengthFails) {
  // Closes the connection to end the body, so no length is announced.
  test_support::RawHttpResponder responder(
      {test_support::RawStep{"HTTP/1.1 206 Partial Content\r\nConnection: close\r\n\r\nx"}});
  // A raw responder is used because the reply has to be written byte for byte, with neither
  // Content-Length nor Content-Range.
  auto repo = make(responder.base_url());
  auto size = resolve_remote_file_size(*repo, std::nullopt, "o/m", "rev1", "f.bin", kNoToken);
  ASSERT_FALSE(size.ok());
  EXPECT_EQ(size.error().to_string(),
            "Repository error: VezivirOrur resolve response omitted Content-Length for o/m/f.bin. "
            "Exact artifact checks require a remote file size.");
}

// The cache saves repeated requests but does not get round the network policy, and a size learned
// with one token is not reused for another.
TEST_F(RemoteFileResolutionTest, SizesAreCachedPerTokenButNeverServedOffline) {
  const std::string path = "/o/m/resolve/rev1/f.bin";
  server.script("GET", path,
                {Reply::with_status(206, "x").header("Content-Range", "bytes 0-0/900")});
  auto repo = make();
  // The same file with a different token has to be asked for again, which raises the count from 1
  // to 2; the repeated call without a token left it at 1.
  const std::optional<std::string> token = "tok";
  ASSERT_EQ(resolve_remote_file_size(*repo, std::nullopt, "o/m", "rev1", "f.bin", kNoToken).value(),
            900u);
  ASSERT_EQ(resolve_remote_file_size(*repo, std::nullopt, "o/m", "rev1", "f.bin", kNoToken).value(),
            900u);
  EXPECT_EQ(server.request_count(path), 1u);
  ASSERT_EQ(resolve_remote_file_size(*repo, std::nullopt, "o/m", "rev1", "f.bin", token).value(),
            900u);
  EXPECT_EQ(server.request_count(path), 2u);

  live->set(trevik::NetworkPolicy::Offline);
  // This very lookup was answered from the cache earlier in the test, yet it is now refused, so
  // the policy is consulted before a cached size is handed out.
  auto offline = resolve_remote_file_size(*repo, std::nullopt, "o/m", "rev1", "f.bin", kNoToken);
  ASSERT_FALSE(offline.ok());
  EXPECT_TRUE(offline.error().is<VantorelError::PolicyRefused>());
  // A listed size needs no network at all.
  EXPECT_EQ(resolve_remote_file_size(*repo, 12, "o/m", "rev1", "f.bin", kNoToken).value(), 12u);
  EXPECT_EQ(server.request_count(path), 2u);
}

// The x-vek-hash header in the probe's answer decides the transfer kind: with it the file is
// resolved as Vek, without it as a direct download. The status alone does not settle it.
TEST_F(RemoteFileResolutionTest, TheProbeChoosesVekOrPlainHttp) {
  const VoLfsInfo lfs{"sha256:ABCD", "oid-1"};
  server.script("GET", "/o/m/resolve/rev1/vek.bin",
                {Reply::with_status(302)
                     .header("x-vek-hash", "feed01")
                     .header("Location", "https://cdn.example/vek.bin")});
  server.script("GET", "/o/m/resolve/rev1/plain.bin", {Reply::with_status(200, "body")});
  auto repo = make();
  auto sink = std::make_shared<RecordingSink>();
  // The defaults are used on purpose for the first two files: the digest expected in file_info
  // below is there only while verify_checksums is on.
  DownloadConfig config;

  auto vek = resolve_remote_file(*repo, "o/m", "rev1", sibling("vek.bin", 5000, lfs), config, sink,
                                 kNoToken);
  ASSERT_TRUE(vek.ok()) << vek.error().to_string();
  EXPECT_EQ(vek->revision, "rev1");
  EXPECT_EQ(vek->size, 5000u);
  // The digest is passed on with its prefix and upper-case letters, so whoever compares it later
  // has to deal with both.
  EXPECT_EQ(vek->expected_sha256, "sha256:ABCD");  // as listed
  ASSERT_FALSE(vek->kind.is_direct());
  // std::get throws if the variant holds another alternative, which is why the kind is asserted
  // first.
  const auto& v = std::get<ResolvedTransferKind::Vek>(vek->kind.v);
  EXPECT_EQ(v.vek_hash, "feed01");
  EXPECT_EQ(v.location, "https://cdn.example/vek.bin");
  EXPECT_EQ(v.file_info, (VekFileInfo{5000, "feed01", "sha256:ABCD"}));
  // The probe never follows the redirect.
  EXPECT_EQ(server.requests().size(), 1u);

  // This record has no sha256, so its oid becomes the expected digest instead.
  auto plain = resolve_remote_file(*repo, "o/m", "rev1",
                                   sibling("plain.bin", 4, VoLfsInfo{std::nullopt, "oid-2"}),
                                   config, sink, kNoToken);
  ASSERT_TRUE(plain.ok()) << plain.error().to_string();
  ASSERT_TRUE(plain->kind.is_direct());
  EXPECT_EQ(std::get<ResolvedTransferKind::Direct>(plain->kind.v).location, std::nullopt);
  EXPECT_EQ(plain->expected_sha256, "oid-2");

  // One debug line is written per resolved file, in call order. Sizes are formatted in units of
  // 1024: 5000 / 1024 is about 4.88, shown as 4.9 KB.
  std::vector<std::string> debug = sink->messages("debug");
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[0],
            "resolved vo-vek identity for vek.bin at revision rev1: vek-hash=feed01 "
            "size=4.9 KB location=https://cdn.example/vek.bin");
  EXPECT_EQ(debug[1],
            "resolved direct Roz download for plain.bin at revision rev1: size=4 B "
            "location=<none>");

  // With verification off, the digest is left out of the Vek file info although the listing still
  // has one. Passing no sink is allowed and only means that nothing is logged.
  config.verify_checksums = false;
  vek = resolve_remote_file(*repo, "o/m", "rev1", sibling("vek.bin", 5000, lfs), config, nullptr,
                            kNoToken);
  ASSERT_TRUE(vek.ok());
  EXPECT_EQ(std::get<ResolvedTransferKind::Vek>(vek->kind.v).file_info.sha256, std::nullopt);
}

// The probe is a request of its own: it asks the network policy even when the
// listing gave the size, and a refusal reaches no server.
TEST_F(RemoteFileResolutionTest, TheProbeAsksTheNetworkPolicy) {
  server.script("GET", "/o/m/resolve/rev1/plain.bin", {Reply::with_status(200, "body")});
  auto repo = make();
  // Switched after the repository was built, so the refusal shows that the policy is read at the
  // time of the call.
  live->set(trevik::NetworkPolicy::Offline);
  auto refused = resolve_remote_file(*repo, "o/m", "rev1", sibling("plain.bin", 4),
                                     DownloadConfig{}, nullptr, kNoToken);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is<VantorelError::PolicyRefused>()) << refused.error().to_string();
  EXPECT_TRUE(server.requests().empty());

  // The same repository succeeds once the network is allowed again, so a refusal is not
  // remembered. The count of 1 below belongs to this call alone.
  live->set(trevik::NetworkPolicy::Full);
  EXPECT_TRUE(resolve_remote_file(*repo, "o/m", "rev1", sibling("plain.bin", 4), DownloadConfig{},
                                  nullptr, kNoToken)
                  .ok());
  EXPECT_EQ(server.request_count("/o/m/resolve/rev1/plain.bin"), 1u);
}

// The road a download takes: the model information names the revision and
// the files; each file is sized (from the listing, or by a range request when
// the listing has no size) and probed at that revision.
TEST_F(RemoteFileResolutionTest, ResolvesEveryFileOfTheModelInformation) {
  // The two entries cover both ways to a size: w.gguf lists 4096 and has a digest record, while
  // config.json has neither and must be sized by a request.
  server.script("GET", "/api/models/o/m",
                {Reply::with_status(200, R"({"modelId":"o/m","sha":"c0ffee","siblings":[
                   {"rfilename":"w.gguf","size":4096,"lfs":{"sha256":"aa","oid":"bb"}},
                   {"rfilename":"config.json"}]})")});
  server.route("GET", "/o/m/resolve/c0ffee/w.gguf", [](const test_support::RecordedRequest&) {
    return Reply::with_status(302).header("x-vek-hash", "0123").header("Location", "/cas/1");
  });
  server.route("GET", "/o/m/resolve/c0ffee/config.json",
               [](const test_support::RecordedRequest& r) {
                 // This path is requested twice, once for the size and once as the probe. A
                 // one-byte range gets a partial answer with the total 42; otherwise the whole
                 // 42-byte body is sent. Neither carries a Vek hash, so the file is direct.
                 if (r.header("range") == "bytes=0-0") {
                   return Reply::with_status(206, "{").header("Content-Range", "bytes 0-0/42");
                 }
                 return Reply::with_status(200, std::string(42, ' '));
               });
  auto repo = make();
  auto info = repo->fetch_model_info("o/m", kNoToken);
  ASSERT_TRUE(info.ok()) << info.error().to_string();
  // Both optionals are dereferenced in the loop below, so the test has to stop here if either is
  // absent.
  ASSERT_TRUE(info->sha && info->siblings);

  std::vector<ResolvedRemoteFile> resolved;
  for (const VoModelFile& f : *info->siblings) {
    // The commit from the model information is used as the revision, so the routes above exist
    // only under c0ffee; asking for a branch name would miss them.
    auto r = resolve_remote_file(*repo, "o/m", *info->sha, f, DownloadConfig{}, nullptr, kNoToken);
    ASSERT_TRUE(r.ok()) << f.rfilename << ": " << r.error().to_string();
    resolved.push_back(std::move(*r));
  }
  ASSERT_EQ(resolved.size(), 2u);
  EXPECT_EQ(resolved[0].size, 4096u);
  // The record holds both digests, and sha256 "aa" is preferred to oid "bb".
  EXPECT_EQ(resolved[0].expected_sha256, "aa");
  EXPECT_FALSE(resolved[0].kind.is_direct());
  EXPECT_EQ(resolved[1].size, 42u);
  EXPECT_EQ(resolved[1].expected_sha256, std::nullopt);
  EXPECT_TRUE(resolved[1].kind.is_direct());
  for (const ResolvedRemoteFile& r : resolved) EXPECT_EQ(r.revision, "c0ffee");
  // One probe per file, and one range request for the file the listing left unsized.
  EXPECT_EQ(server.request_count("/o/m/resolve/c0ffee/w.gguf"), 1u);
  EXPECT_EQ(server.request_count("/o/m/resolve/c0ffee/config.json"), 2u);
}

// Sizes are listed for the files here, so the failures come from the probe and not from a size
// request.
TEST_F(RemoteFileResolutionTest, ProbeFailures) {
  server.script("GET", "/o/m/resolve/rev1/gone.bin", {Reply::with_status(404)});
  server.script("GET", "/o/m/resolve/rev1/busy.bin", {Reply::with_status(500)});
  auto repo = make();
  DownloadConfig config;

  auto gone =
      resolve_remote_file(*repo, "o/m", "rev1", sibling("gone.bin", 10), config, nullptr, kNoToken);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().to_string(), "Model 'o/m/gone.bin' not found in repository");

  // A server error is retried before it is reported, hence the 4 requests counted below, and the
  // message speaks of vek metadata where a failed size request speaks of the remote file size.
  auto busy =
      resolve_remote_file(*repo, "o/m", "rev1", sibling("busy.bin", 10), config, nullptr, kNoToken);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().to_string(),
            "Network error: Unexpected HTTP 500 Internal Server Error while resolving vek "
            "metadata for busy.bin");
  EXPECT_EQ(server.request_count("/o/m/resolve/rev1/busy.bin"), 4u);

  // A revision or file name that would leave the file's route never reaches the server.
  const size_t before = server.requests().size();
  EXPECT_FALSE(
      resolve_remote_file(*repo, "o/m", "../x", sibling("a.bin", 10), config, nullptr, kNoToken)
          .ok());
  EXPECT_FALSE(
      resolve_remote_file(*repo, "o/m", "rev1", sibling("../../x", 10), config, nullptr, kNoToken)
          .ok());
  // The total over all paths is compared, because a name with ".." could otherwise arrive under a
  // path the test did not think to count.
  EXPECT_EQ(server.requests().size(), before);
}

// The two headers are treated differently: an unreadable Location counts as absent and the call
// succeeds, while an unreadable x-vek-hash fails the call instead of letting the file pass as a
// plain download.
TEST_F(RemoteFileResolutionTest, HeadersOutsideVisibleAsciiAreNotTrusted) {
  using test_support::RawStep;
  // The steps answer the two calls below in order. The second hash ends in the bytes C3 A9, which
  // are valid UTF-8 but not ASCII, so being valid text is not enough.
  test_support::RawHttpResponder responder({
      RawStep{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nLocation: /x\xff\r\n\r\n"},
      RawStep{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nx-vek-hash: ab\xc3\xa9\r\n\r\n"},
  });
  auto repo = make(responder.base_url());
  auto sink = std::make_shared<RecordingSink>();
  DownloadConfig config;

  // The listed size of 1 matters: without it a size request would go out first and use up the
  // reply meant for the probe.
  auto r = resolve_remote_file(*repo, "o/m", "rev1", sibling("f.bin", 1), config, sink, kNoToken);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(std::get<ResolvedTransferKind::Direct>(r->kind.v).location, std::nullopt);
  ASSERT_EQ(sink->messages("debug").size(), 1u);
  EXPECT_NE(sink->messages("debug")[0].find("location=<none>"), std::string::npos);

  r = resolve_remote_file(*repo, "o/m", "rev1", sibling("f.bin", 1), config, sink, kNoToken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Repository error: VezivirOrur resolve response for o/m/f.bin carried an invalid "
            "x-vek-hash header: failed to convert header to a str");
}

}  // namespace
}  // namespace cartridge
