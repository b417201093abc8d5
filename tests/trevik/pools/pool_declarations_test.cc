/*
 * Pins down how pool and capacity declarations are validated against a manifest's caps and how
 * they are written as JSON. Tests fill the maps of a PoolDeclarations, call validated() with the
 * caps from manifest_caps(), and compare either the returned canonical copy or the single error
 * reported. Pools are checked by name before capacities, so declarations with several faults give
 * a predictable text. JSON output needs no prior validation and shows texts as entered.
 */
#include "trevik/pools/pool_declarations.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace trevik {
namespace {

// The three texts are already canonical, with sorted tags and no default parts such as in=media:.
// Tests compare validated output with them directly, so respelling one, say with out before in,
// would break those comparisons.
constexpr std::string_view kIdentity = "cap:effect=none";
constexpr std::string_view kDownload =
    "cap:download-model;in=\"media:enc=utf-8;model-spec\";out=\"media:download-result;enc=utf-8;"
    "record\"";
constexpr std::string_view kList = "cap:list-models;out=media:json";

// The manifest's caps, as written by its groups.
std::vector<urn::CapUrn> manifest_caps() {
  std::vector<urn::CapUrn> caps;
  for (std::string_view text : {kIdentity, kDownload, kList}) {
    auto cap = urn::CapUrn::from_string(text);
    EXPECT_TRUE(cap.ok()) << text;
    caps.push_back(std::move(cap).value());
  }
  return caps;
}

// Folds success into the text "(valid)", so one table column can hold both accepted and refused
// declarations.
std::string error_of(const PoolDeclarations& declarations) {
  const auto r = declarations.validated(manifest_caps());
  return r.ok() ? "(valid)" : r.error();
}

TEST(PoolDeclarationsTest, EmptyDeclarationsPass) {
  const PoolDeclarations empty;
  EXPECT_TRUE(empty.empty());
  const auto r = empty.validated(manifest_caps());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->empty());
  // Both the pools and the capacities key are left out when their map is empty.
  EXPECT_EQ(empty.to_json_text(), "{}");
}

TEST(PoolDeclarationsTest, ValidatedFormNamesCapsByCanonicalText) {
  PoolDeclarations d;
  // Both members differ from the manifest's spelling in letter case, and the first also in tag
  // order. They still resolve, and the result carries kDownload and kList in their canonical form.
  d.pools["models"] = {
      "cap:out=\"media:record;download-result;enc=utf-8\";in=\"media:model-spec;enc=utf-8\";"
      "DOWNLOAD-MODEL",
      "CAP:List-Models;out=media:json"};
  d.pools["cap:"] = {"cap:effect=none"};  // does not parse as a cap URN, so it is a name
  d.capacities["all"] = 8;
  d.capacities["models"] = 0;
  // A third spelling of the identity cap: in=media: and out=media: are defaults and drop out, so
  // the validated key becomes "cap:effect=none" with the value 1. The 0 given to "models" is a
  // legal capacity and is kept.
  d.capacities["cap:in=media:;out=media:;effect=none"] = 1;
  const auto r = d.validated(manifest_caps());
  ASSERT_TRUE(r.ok()) << r.error();
  const std::vector<std::string> models = {std::string(kDownload), std::string(kList)};
  EXPECT_EQ(r->pools.at("models"), models);
  EXPECT_EQ(r->pools.at("cap:"), std::vector<std::string>{std::string(kIdentity)});
  const std::map<std::string, std::uint64_t> capacities = {
      {"all", 8}, {"models", 0}, {std::string(kIdentity), 1}};
  EXPECT_EQ(r->capacities, capacities);
  // The declarations themselves are left as written.
  EXPECT_TRUE(d.capacities.contains("cap:in=media:;out=media:;effect=none"));
}

TEST(PoolDeclarationsTest, PoolRules) {
  struct Case {
    std::string_view name;
    std::vector<std::string> members;
    std::string_view error;
  };
  // The reserved name is matched by exact case, so "All" is an ordinary pool name. Duplicates are
  // found after canonicalization: "CAP:EFFECT=none;in=media:" becomes "cap:effect=none" and
  // collides with the first member, and the error shows that canonical text.
  const Case table[] = {
      {"all",
       {std::string(kIdentity)},
       "pool name 'all' is reserved for the implicit all-caps pool"},
      {"All", {std::string(kIdentity)}, "(valid)"},
      {"cap:list-models;out=media:json",
       {std::string(kIdentity)},
       "pool name 'cap:list-models;out=media:json' parses as a cap URN — cap URNs name the "
       "implicit singleton pools and cannot be redeclared"},
      // Well-formed but undeclared caps are cap URNs too; members are not looked at.
      {"cap:other;out=media:x",
       {},
       "pool name 'cap:other;out=media:x' parses as a cap URN — cap "
       "URNs name the implicit singleton pools and cannot be "
       "redeclared"},
      {"p", {}, "pool 'p' declares no member caps"},
      {"p",
       {"list-models"},
       "pool cap reference 'list-models' is not a valid cap URN: Cap identifier must start with "
       "'cap:'"},
      {"p",
       {"cap:"},
       "pool cap reference 'cap:' is not a valid cap URN: Illegal cap declaration: illegal bare "
       "top cap; use cap:effect=none for identity, or declare a non-vacuous "
       "input/output/effect/tag"},
      {"p",
       {"cap:other;out=media:x"},
       "pool cap reference 'cap:other;out=media:x' names no cap declared by this manifest"},
      {"p",
       {std::string(kIdentity), "CAP:EFFECT=none;in=media:"},
       "pool 'p' lists cap 'cap:effect=none' more than once"},
      // Resolution runs member by member: the bad member is reported before the duplicate.
      {"p",
       {std::string(kIdentity), "bad", std::string(kIdentity)},
       "pool cap reference 'bad' is not a valid cap URN: Cap identifier must start with 'cap:'"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    PoolDeclarations d;
    d.pools[std::string(c.name)] = c.members;
    EXPECT_EQ(error_of(d), c.error);
  }
}

TEST(PoolDeclarationsTest, PoolsAreCheckedInNameOrderBeforeAnyCapacity) {
  // Three faults are present at once, and each repair below uncovers the next. Names are ordered
  // by bytes, so the order is "B", "a", "b": the bad member of "a" is reported first although "b"
  // was inserted earlier.
  PoolDeclarations d;
  d.pools["b"] = {};
  d.pools["a"] = {"nope"};
  d.pools["B"] = {std::string(kIdentity)};  // sorts first and is fine
  d.capacities["bogus"] = 1;
  EXPECT_EQ(error_of(d),
            "pool cap reference 'nope' is not a valid cap URN: Cap identifier must start with "
            "'cap:'");
  d.pools["a"] = {std::string(kList)};
  EXPECT_EQ(error_of(d), "pool 'b' declares no member caps");
  d.pools.erase("b");
  EXPECT_EQ(error_of(d),
            "capacity key 'bogus' is neither 'all', a declared pool, nor a declared cap: pool cap "
            "reference 'bogus' is not a valid cap URN: Cap identifier must start with 'cap:'");
}

TEST(PoolDeclarationsTest, CapacityRules) {
  struct Case {
    std::map<std::string, std::uint64_t> capacities;
    std::string_view error;
  };
  // A key that is neither "all" nor a pool name is resolved like a pool member, and that error is
  // appended after the colon. In the last row the map holds two different keys, but both resolve
  // to "cap:effect=none", so the second is refused.
  const Case table[] = {
      {{{"all", 0}, {"pool", 3}, {std::string(kList), 2}}, "(valid)"},
      {{{"ALL", 1}},
       "capacity key 'ALL' is neither 'all', a declared pool, nor a declared cap: pool cap "
       "reference 'ALL' is not a valid cap URN: Cap identifier must start with 'cap:'"},
      {{{"cap:other;out=media:x", 1}},
       "capacity key 'cap:other;out=media:x' is neither 'all', a declared pool, nor a declared "
       "cap: pool cap reference 'cap:other;out=media:x' names no cap declared by this manifest"},
      {{{std::string(kIdentity), 1}, {"CAP:effect=none", 2}},
       "capacity for pool 'cap:effect=none' is declared more than once (two spellings of one "
       "cap URN?)"},
  };
  for (const Case& c : table) {
    PoolDeclarations d;
    // The one pool is valid, so an error can come only from the capacities.
    d.pools["pool"] = {std::string(kIdentity)};
    d.capacities = c.capacities;
    SCOPED_TRACE(d.to_json_text());
    EXPECT_EQ(error_of(d), c.error);
  }
}

TEST(PoolDeclarationsTest, JsonKeysAndForms) {
  PoolDeclarations d;
  // Neither cap is resolved or respelled here: "CAP:effect=none" is written as entered, and
  // members keep their list order while pool names are sorted.
  d.pools["b"] = {"cap:x;out=media:y", "CAP:effect=none"};
  d.pools["a"] = {"cap:effect=none"};
  EXPECT_EQ(d.to_json_text(),
            R"({"pools":{"a":["cap:effect=none"],"b":["cap:x;out=media:y","CAP:effect=none"]}})");

  PoolDeclarations capacities_only;
  capacities_only.capacities["b"] = 2;
  capacities_only.capacities["all"] = 0;
  // The largest 64-bit unsigned value must appear digit for digit, which a detour through a double
  // would not preserve.
  capacities_only.capacities["B"] = 18446744073709551615u;
  EXPECT_EQ(capacities_only.to_json_text(),
            R"({"capacities":{"B":18446744073709551615,"all":0,"b":2}})");

  d.capacities["all"] = 4;
  EXPECT_EQ(d.to_json_text(),
            "{\"pools\":{\"a\":[\"cap:effect=none\"],\"b\":[\"cap:x;out=media:y\","
            "\"CAP:effect=none\"]},\"capacities\":{\"all\":4}}");
  EXPECT_EQ(d.to_pretty_json_text(), R"({
  "pools": {
    "a": [
      "cap:effect=none"
    ],
    "b": [
      "cap:x;out=media:y",
      "CAP:effect=none"
    ]
  },
  "capacities": {
    "all": 4
  }
})");
}

}  // namespace
}  // namespace trevik
