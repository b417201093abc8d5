// The cartridge manifest: the order of its checks, its caps across groups, and its JSON.
#include "trevik/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "cap/standard/caps.h"
#include "urn/cap_urn.h"

namespace trevik {
namespace {

// Builds a cap with one alias and no arguments or outputs. urn_text must be a valid cap URN, since
// its value is taken right after the check. The title and description are one letter long, which
// keeps the expected JSON further down short.
cap::Cap plain_cap(std::string_view urn_text, std::string alias) {
  auto urn = urn::CapUrn::from_string(urn_text);
  EXPECT_TRUE(urn.ok()) << urn_text;
  cap::Cap c = cap::Cap::with_description(std::move(urn).value(), "T", {std::move(alias)}, "d");
  return c;
}

// A list cap that passes the definition rules: no input, one record output.
cap::Cap list_cap() {
  // The URN promises media:record as its output, so the output added next has to name the same
  // media for RULE21 to find exactly one match.
  cap::Cap c = plain_cap("cap:in=media:void;list-models;out=media:record", "list");
  c.outputs.push_back(cap::CapOutput::create("media:record", "models", "the models"));
  return c;
}

// The same cap with its one output removed, which breaks RULE21.
cap::Cap broken_cap() {
  cap::Cap c = list_cap();
  c.outputs.clear();
  return c;
}

// The full text for broken_cap(). Its URN still says out=media:record, but the list of outputs is
// empty, hence the count of 0.
constexpr std::string_view kBrokenIssue =
    "Cap 'cap:in=media:void;list-models;out=media:record' has invalid schema: RULE21: out= is "
    "'media:record' but 0 outputs are equivalent to it; exactly one must be";

// One pool with no members, which the pool check refuses. Paired with another fault, it shows
// which check is reported first.
PoolDeclarations empty_pool() {
  PoolDeclarations d;
  d.pools["empty"] = {};
  return d;
}

// create() takes no pool declarations, so they are set on the finished manifest. The name, version
// and channel here reappear in the JSON tests, so changing them means changing those expected
// texts.
CapManifest manifest_of(std::vector<CapGroup> groups, PoolDeclarations pools = {}) {
  CapManifest m = CapManifest::create("vantorel", "1.2.3", CartridgeChannel::Nightly, std::nullopt,
                                      "Runs models.", std::move(groups));
  m.pool_declarations = std::move(pools);
  return m;
}

// Folds the result into one string, so a test can compare success and the exact error in the same
// way.
std::string validation_text(const CapManifest& m) {
  auto r = m.validate();
  return r.ok() ? "(valid)" : r.error();
}

TEST(CapManifestTest, NewManifestHasNoLinksAndNoDeclarations) {
  CapManifest m = CapManifest::create("n", "v", CartridgeChannel::Release, "https://reg", "d",
                                      {CapGroup{"g", {cap::identity_cap()}, {}}});
  EXPECT_EQ(m.name, "n");
  EXPECT_EQ(m.version, "v");
  EXPECT_EQ(m.channel, CartridgeChannel::Release);
  EXPECT_EQ(m.registry_url, "https://reg");
  EXPECT_EQ(m.description, "d");
  EXPECT_EQ(m.author, std::nullopt);
  EXPECT_EQ(m.page_url, std::nullopt);
  EXPECT_TRUE(m.pool_declarations.empty());

  // Setting the author twice keeps the later value, "bo", and leaves the page link set in between
  // untouched.
  CapManifest linked = std::move(m).with_author("ana").with_page_url("https://a").with_author("bo");
  EXPECT_EQ(linked.author, "bo");
  EXPECT_EQ(linked.page_url, "https://a");
  // Called on a const manifest, with_page_url must return a changed copy. The last check shows
  // that the manifest it was called on keeps its old link.
  const CapManifest copy = linked;
  EXPECT_EQ(copy.with_page_url("https://b").page_url, "https://b");
  EXPECT_EQ(copy.page_url, "https://a");
}

// Groups are walked in order, and caps in order within their group. Group b is empty and adds
// nothing, so x follows list directly.
TEST(CapManifestTest, AllCapsInGroupOrder) {
  CapManifest m =
      manifest_of({CapGroup{"a", {cap::identity_cap(), list_cap()}, {}}, CapGroup{"b", {}, {}},
                   CapGroup{"c", {plain_cap("cap:op=x", "x")}, {}}});
  std::vector<std::string> aliases;
  for (const cap::Cap* c : m.all_caps()) aliases.push_back(c->aliases.front());
  EXPECT_EQ(aliases, (std::vector<std::string>{"identity", "list", "x"}));
}

TEST(CapManifestTest, ValidManifestPasses) {
  PoolDeclarations pools;
  // The member has its tags in a different order from the URN in list_cap(), and the manifest must
  // still pass. The equality check at the end then requires that validation does not rewrite the
  // member into another spelling.
  pools.pools["models"] = {"cap:list-models;in=media:void;out=media:record"};
  // A capacity may be declared for "all" although no pool of that name is listed.
  pools.capacities["all"] = 4;
  CapManifest m = manifest_of({CapGroup{"main", {cap::identity_cap(), list_cap()}, {}}}, pools);
  EXPECT_EQ(validation_text(m), "(valid)");
  // The declarations are only checked, and stay as declared.
  EXPECT_EQ(m.pool_declarations, pools);
}

// Every manifest here lacks the identity cap, and two of them carry further faults: an empty pool,
// and in the last one a broken cap as well. All three must give the identity message, so that
// check has to run before the other two.
TEST(CapManifestTest, IdentityIsCheckedFirst) {
  const std::string missing = "Manifest missing required CAP_IDENTITY (cap:effect=none)";
  EXPECT_EQ(validation_text(manifest_of({})), missing);
  EXPECT_EQ(validation_text(manifest_of({CapGroup{"g", {}, {}}}, empty_pool())), missing);
  EXPECT_EQ(
      validation_text(manifest_of({CapGroup{"g", {broken_cap(), list_cap()}, {}}}, empty_pool())),
      missing);
}

TEST(CapManifestTest, IdentityMayStandInAnyGroup) {
  CapManifest m = manifest_of(
      {CapGroup{"models", {list_cap()}, {}}, CapGroup{"standard", {cap::identity_cap()}, {}}});
  EXPECT_EQ(validation_text(m), "(valid)");
}

// The identity cap is present, while group b holds a broken cap and the declarations hold an empty
// pool. The cap's fault must win, even though it sits in the second group.
TEST(CapManifestTest, DefinitionsBeforePools) {
  CapManifest m = manifest_of(
      {CapGroup{"a", {cap::identity_cap(), list_cap()}, {}}, CapGroup{"b", {broken_cap()}, {}}},
      empty_pool());
  EXPECT_EQ(validation_text(m), kBrokenIssue);
  // Run alone, the definition check gives the same text as validate(), so validate() must pass
  // that error on without a prefix.
  auto definitions = m.validate_definitions();
  ASSERT_FALSE(definitions.ok());
  EXPECT_EQ(definitions.error(), kBrokenIssue);
}

// The caps are in order here, so the pool check is reached. Its message arrives behind the prefix
// "invalid pool declarations: ", unlike a definition error, which has none.
TEST(CapManifestTest, PoolDeclarationErrorIsWrapped) {
  CapManifest m = manifest_of({CapGroup{"a", {cap::identity_cap()}, {}}}, empty_pool());
  EXPECT_EQ(validation_text(m), "invalid pool declarations: pool 'empty' declares no member caps");
}

TEST(CapManifestTest, DefinitionsStopAtFirstBrokenRule) {
  // In one cap the argument rules come before the output rules.
  cap::Cap both = broken_cap();
  // The empty last argument leaves the argument without sources, which breaks RULE2. The cap
  // already breaks RULE21 through its missing output, so the text expected below shows which rule
  // is tried first.
  both.args.push_back(cap::CapArg::create("media:a", "a", true, {}));
  // The third cap is broken too, but only the first failure is reported.
  CapManifest m = manifest_of({CapGroup{"a", {cap::identity_cap(), both, broken_cap()}, {}}});
  auto r = m.validate_definitions();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Cap 'cap:in=media:void;list-models;out=media:record' has invalid schema: RULE2: "
            "Argument 'media:a' has empty sources");
  // The same check on sound caps must succeed, so the failure above comes from the broken caps and
  // not from the manifest around them.
  EXPECT_TRUE(manifest_of({CapGroup{"a", {cap::identity_cap(), list_cap()}, {}}})
                  .validate_definitions()
                  .ok());
}

// A missing registry_url is written as null, while a missing author, page_url and
// pool_declarations are left out, as is an empty adapter_urns. The identity cap's JSON comes from
// its own writer, so this test checks only the manifest around it.
TEST(CapManifestJsonTest, CompactGolden) {
  CapManifest m = manifest_of({CapGroup{"standard", {cap::identity_cap()}, {}}});
  EXPECT_EQ(m.to_json_text(),
            R"({"name":"vantorel","version":"1.2.3","channel":"nightly","registry_url":null,)"
            R"("description":"Runs models.","cap_groups":[{"name":"standard","caps":[)" +
                cap::identity_cap().to_json_text() + "]}]}");
}

// Members come out in a fixed order: author precedes page_url although the link was set first.
// Group e has no adapter URNs and omits that key but keeps its empty caps list. With only
// capacities declared, no pools key appears. Quotes inside the registry text are escaped, slashes
// are not.
TEST(CapManifestJsonTest, EveryMemberCompact) {
  PoolDeclarations pools;
  pools.capacities["all"] = 2;
  CapManifest m =
      CapManifest::create(
          "n", "v", CartridgeChannel::Release, "https://r/x?a=\"b\"", "d",
          {CapGroup{"g", {plain_cap("cap:op=x", "x")}, {"cap:op=y"}}, CapGroup{"e", {}, {}}})
          .with_page_url("https://p")
          .with_author("ana");
  m.pool_declarations = pools;
  EXPECT_EQ(m.to_json_text(),
            R"({"name":"n","version":"v","channel":"release","registry_url":"https://r/x?a=\"b\"",)"
            R"("description":"d","cap_groups":[{"name":"g","caps":[{"urn":"cap:op=x","title":"T",)"
            R"("aliases":["x"],"cap_description":"d"}],"adapter_urns":["cap:op=y"]},)"
            R"({"name":"e","caps":[]}],"author":"ana","page_url":"https://p",)"
            R"("pool_declarations":{"capacities":{"all":2}}})");
}

// The indented form uses two spaces per level, puts array elements on their own lines, and keeps
// an empty array as [] on one line. Here only pools are declared, so capacities is the key left
// out.
TEST(CapManifestJsonTest, PrettyGolden) {
  PoolDeclarations pools;
  pools.pools["p"] = {"cap:op=x"};
  CapManifest m =
      manifest_of({CapGroup{"g", {plain_cap("cap:op=x", "x")}, {}}, CapGroup{"empty", {}, {}}},
                  pools)
          .with_author("ana");
  EXPECT_EQ(m.to_pretty_json_text(), R"({
  "name": "vantorel",
  "version": "1.2.3",
  "channel": "nightly",
  "registry_url": null,
  "description": "Runs models.",
  "cap_groups": [
    {
      "name": "g",
      "caps": [
        {
          "urn": "cap:op=x",
          "title": "T",
          "aliases": [
            "x"
          ],
          "cap_description": "d"
        }
      ]
    },
    {
      "name": "empty",
      "caps": []
    }
  ],
  "author": "ana",
  "pool_declarations": {
    "pools": {
      "p": [
        "cap:op=x"
      ]
    }
  }
})");
}

}  // namespace
}  // namespace trevik
