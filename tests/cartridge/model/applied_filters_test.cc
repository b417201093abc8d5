/*
 * Checks how a model spec's include and exclude patterns and a repository listing become a record
 * of the files to fetch, and how that record is written to JSON and read back. The compose tests
 * follow one path: pick files by pattern or from a pre-filtered list, add the auxiliary files
 * found at the top of the listing, sort by name, then line up sizes and digests with the names and
 * total the bytes. The JSON tests start from one small fixed record instead, so their expected
 * texts change whenever that record does. Tests do not depend on one another; the repository
 * listing they share is constant.
 */
#include "cartridge/model/applied_filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cartridge/model/model_spec_test_util.h"

namespace cartridge {
namespace {

using test_support::model_spec;
using Files = std::vector<RemoteFileEntry>;
using Names = std::vector<std::string>;

// A typical GGUF repository listing.
const Files kRepo = {
    {"config.json", 600},     {"tokenizer.json", 2000},          {"tokenizer.model", 500},
    {"README.md", 100},       {"model-q4.gguf", 4000},           {"model-f16.gguf", 16000},
    {"mmproj-f16.gguf", 900}, {"sub/tokenizer_config.json", 50}, {"Z.gguf", std::nullopt},
};

TEST(RequiredAuxFilesTest, SentencePieceTypesAddTheTokenizerModel) {
  // An empty model type yields the base list, with no tokenizer.model in it. The size is asserted
  // rather than expected because the fixed indexes below, up to 12, would read past the end of a
  // shorter list.
  Names base = required_aux_files_for("");
  ASSERT_EQ(base.size(), 13u);
  EXPECT_EQ(base.front(), "config.json");
  EXPECT_EQ(base[7], "chat_template.json");
  EXPECT_EQ(base[8], "chat_template.jinja");
  EXPECT_EQ(base[10], "merges.txt");
  EXPECT_EQ(base[11], "model.safetensors.index.json");
  EXPECT_EQ(base[12], "pytorch_model.bin.index.json");

  // For these types tokenizer.model goes in at index 11, right after merges.txt, and pushes the
  // two shard indexes from 11 and 12 to 12 and 13. Position matters here, not just membership.
  for (const char* type :
       {"phi3", "olmo", "llama", "gemma", "olmo2", "gemma2", "gemma3", "mistral"}) {
    Names with = required_aux_files_for(type);
    ASSERT_EQ(with.size(), 14u) << type;
    EXPECT_EQ(with[11], "tokenizer.model");
    EXPECT_EQ(with[12], "model.safetensors.index.json");
    EXPECT_EQ(with[13], "pytorch_model.bin.index.json");
  }
  // The type is matched exactly: a different case, a version suffix or a leading space all fall
  // back to the base list.
  for (const char* type : {"Llama", "llama3", "qwen2", " llama"}) {
    EXPECT_EQ(required_aux_files_for(type), base) << type;
  }
}

TEST(ComposeAppliedFiltersTest, SelectsByFilterAndAddsTopLevelAuxFiles) {
  // Only two of the files have a digest. The others must come out as nullopt in their own slot,
  // not be dropped, or the digest list would no longer line up with the names.
  DigestMap digests = {{"model-q4.gguf", "aa11"}, {"config.json", "cc22"}};
  // README.md matches the include *.md but the exclude wins, so model-q4.gguf is the only file the
  // patterns select. The other three effective files come from the auxiliary list.
  AppliedFilters f = compose_applied_filters(model_spec("vo:o/m?include=*q4*,*.md&exclude=*.md"),
                                             kRepo, std::string("llama"), digests);
  // The outer parentheses keep the preprocessor from splitting the braced list at its commas into
  // extra macro arguments. Single-element lists elsewhere do without them.
  EXPECT_EQ(f.include, (Names{"*q4*", "*.md"}));
  EXPECT_EQ(f.exclude, (Names{"*.md"}));
  EXPECT_EQ(f.model_type, "llama");
  // sub/tokenizer_config.json is not at the top and never counts.
  EXPECT_EQ(f.mandatory_added, (Names{"config.json", "tokenizer.json", "tokenizer.model"}));
  EXPECT_EQ(f.effective_files,
            (Names{"config.json", "model-q4.gguf", "tokenizer.json", "tokenizer.model"}));
  // Sizes follow the sorted name order, not the listing order: config.json 600, model-q4.gguf
  // 4000, tokenizer.json 2000, tokenizer.model 500, which add up to 7100.
  EXPECT_EQ(f.effective_file_sizes, (std::vector<uint64_t>{600, 4000, 2000, 500}));
  EXPECT_EQ(f.effective_file_sha256s,
            (std::vector<std::optional<std::string>>{"cc22", "aa11", std::nullopt, std::nullopt}));
  EXPECT_EQ(f.effective_bytes, 7100u);
}

TEST(ComposeAppliedFiltersTest, ModelTypeDecidesTheTokenizerModel) {
  // The listing does hold a top-level tokenizer.model, so its absence from the result comes from
  // the type alone. The type is still recorded exactly as given, including when it is not set.
  for (auto type : {std::optional<std::string>("Llama"), std::optional<std::string>("llama3"),
                    std::optional<std::string>()}) {
    AppliedFilters f = compose_applied_filters(model_spec("vo:o/m?include=*q4*"), kRepo, type, {});
    EXPECT_EQ(f.mandatory_added, (Names{"config.json", "tokenizer.json"}));
    EXPECT_EQ(f.model_type, type);
  }
}

TEST(ComposeAppliedFiltersTest, SelectionThatAlreadyHoldsAnAuxFileListsItOnce) {
  AppliedFilters f =
      compose_applied_filters(model_spec("vo:o/m?include=*.json"), kRepo, std::nullopt, {});
  // mandatory_added names only what the patterns had not already selected, so it is empty here
  // even though config.json and tokenizer.json are auxiliary files. sub/tokenizer_config.json is
  // present because * in a pattern also matches across a slash, not because of the auxiliary rule.
  EXPECT_EQ(f.mandatory_added, Names{});
  EXPECT_EQ(f.effective_files,
            (Names{"config.json", "sub/tokenizer_config.json", "tokenizer.json"}));
}

TEST(ComposeAppliedFiltersTest, NothingSelectedStillFetchesAuxFiles) {
  AppliedFilters f =
      compose_applied_filters(model_spec("vo:o/m?include=*.nothing"), kRepo, std::nullopt, {});
  EXPECT_EQ(f.mandatory_added, (Names{"config.json", "tokenizer.json"}));
  EXPECT_EQ(f.effective_files, f.mandatory_added);
  // 600 for config.json plus 2000 for tokenizer.json.
  EXPECT_EQ(f.effective_bytes, 2600u);
}

TEST(ComposeAppliedFiltersTest, EmptyListing) {
  // Auxiliary files are added only when the listing holds them, so an empty listing gives an empty
  // record rather than one naming files that cannot be fetched.
  AppliedFilters f = compose_applied_filters(model_spec("vo:o/m"), {}, std::nullopt, {});
  EXPECT_TRUE(f.include.empty());
  EXPECT_TRUE(f.exclude.empty());
  EXPECT_TRUE(f.mandatory_added.empty());
  EXPECT_TRUE(f.effective_files.empty());
  EXPECT_TRUE(f.effective_file_sizes.empty());
  EXPECT_TRUE(f.effective_file_sha256s.empty());
  EXPECT_EQ(f.effective_bytes, 0u);
}

TEST(ComposeAppliedFiltersTest, ByteOrderAndUnknownSizes) {
  // The exclude drops model-f16.gguf and mmproj-f16.gguf, leaving model-q4.gguf and Z.gguf. Z.gguf
  // has no size in the listing, so the total is 0 + 600 + 4000 + 2000 = 6600.
  AppliedFilters f = compose_applied_filters(model_spec("vo:o/m?include=*.gguf&exclude=*f16*"),
                                             kRepo, std::nullopt, {});
  // Upper case sorts before lower case; a size-less file counts 0.
  EXPECT_EQ(f.effective_files, (Names{"Z.gguf", "config.json", "model-q4.gguf", "tokenizer.json"}));
  EXPECT_EQ(f.effective_file_sizes, (std::vector<uint64_t>{0, 600, 4000, 2000}));
  EXPECT_EQ(f.effective_bytes, 6600u);
}

TEST(ComposeAppliedFiltersTest, PreFilteredEntriesAreTakenAsTheyAre) {
  // The model spec's own filters would refuse b.gguf; the pre-filtered list decides.
  // Sizes come from the candidates first and the complete listing last.
  Files all = {{"a.gguf", 10}, {"b.gguf", 20}, {"config.json", 5}, {"c.gguf", std::nullopt}};
  // b.gguf appears twice with sizes that both differ from the listing's 20, and c.gguf has a size
  // only here. This shows which source wins and that duplicates collapse into one effective file.
  Files pre = {{"b.gguf", 99}, {"b.gguf", 98}, {"c.gguf", 7}};
  AppliedFilters f = compose_applied_filters_from_pre_filtered(
      model_spec("vo:o/m?include=a*"), all, pre, std::nullopt, {{"b.gguf", "bb"}});
  // The spec's patterns are still recorded although they played no part in the choice: a.gguf
  // matches a* yet is not among the effective files.
  EXPECT_EQ(f.include, Names{"a*"});
  EXPECT_EQ(f.mandatory_added, Names{"config.json"});
  EXPECT_EQ(f.effective_files, (Names{"b.gguf", "c.gguf", "config.json"}));
  // For b.gguf the listing's 20 replaces both 99 and 98. c.gguf keeps the 7 of its pre-filtered
  // entry because the listing has no size for it, and config.json takes 5 from the listing, giving
  // 32 in total.
  EXPECT_EQ(f.effective_file_sizes, (std::vector<uint64_t>{20, 7, 5}));
  EXPECT_EQ(f.effective_file_sha256s,
            (std::vector<std::optional<std::string>>{"bb", std::nullopt, std::nullopt}));
  EXPECT_EQ(f.effective_bytes, 32u);
}

// A sharded model cannot be loaded without its index, which no weight pattern
// admits: a selection of the shards alone still fetches the index of their
// format, when the repository holds it at its top.
TEST(ComposeAppliedFiltersTest, ASelectionOfShardsFetchesTheirIndex) {
  struct Case {
    const char* format;
    Names shards;
    const char* index;
  };
  const Case cases[] = {
      {"safetensors",
       {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"},
       "model.safetensors.index.json"},
      {"pytorch",
       {"pytorch_model-00001-of-00002.bin", "pytorch_model-00002-of-00002.bin"},
       "pytorch_model.bin.index.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // The index is worth 40 and the other three auxiliary files 5 + 3 + 2, so with two shards of
    // 100 each the expected total is 250.
    Files all = {{"config.json", 5}, {c.index, 40}, {"vocab.json", 3}, {"merges.txt", 2}};
    Files pre;
    for (const std::string& shard : c.shards) {
      all.push_back({shard, 100});
      pre.push_back({shard, 100});
    }
    // Selected by the pre-filtered entries (a cap's weight filter) ...
    AppliedFilters capped = compose_applied_filters_from_pre_filtered(model_spec("vo:o/m"), all,
                                                                      pre, std::string("gpt2"), {});
    EXPECT_EQ(capped.mandatory_added, (Names{"config.json", "merges.txt", c.index, "vocab.json"}));
    // The expected list is built from the added files plus the shards and then sorted, since
    // effective_files is one merged list in byte order and not the selection followed by the
    // additions.
    Names expected = capped.mandatory_added;
    expected.insert(expected.end(), c.shards.begin(), c.shards.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(capped.effective_files, expected);
    EXPECT_EQ(capped.effective_bytes, 250u);
    // ... or by the spec's own filters.
    AppliedFilters own =
        compose_applied_filters(model_spec("vo:o/m?include=*-of-*"), all, std::nullopt, {});
    // The pattern *-of-* matches the shard names but not the index, so the index can only have
    // come from the shard rule. Both entry points must reach the same files.
    EXPECT_EQ(own.effective_files, expected);
    // Only the top of the repository counts.
    Files nested = pre;
    // Here the listing has the shards and an index one directory down, with no auxiliary file at
    // the top, so nothing at all may be added.
    nested.push_back({std::string("sub/") + c.index, 40});
    AppliedFilters none = compose_applied_filters_from_pre_filtered(model_spec("vo:o/m"), nested,
                                                                    pre, std::nullopt, {});
    EXPECT_EQ(none.mandatory_added, Names{});
  }
}

// Of a repository holding both formats sharded (and a GGUF file), each
// selection brings the index of the weights it holds and no other: an index
// whose shards are not there makes a loader fail. The chat template file
// comes with every selection.
TEST(ComposeAppliedFiltersTest, AShardIndexComesOnlyWithWeightsOfItsFormat) {
  const Files all = {{"config.json", 5},
                     {"chat_template.jinja", 7},
                     {"model-00001-of-00002.safetensors", 100},
                     {"model-00002-of-00002.safetensors", 100},
                     {"model.safetensors.index.json", 40},
                     {"pytorch_model-00001-of-00002.bin", 100},
                     {"pytorch_model-00002-of-00002.bin", 100},
                     {"pytorch_model.bin.index.json", 40},
                     {"model-q4.gguf", 50}};
  struct Case {
    const char* spec;
    Names mandatory_added;
  };
  // The patterns name weights only and match neither index file, so any index in the result was
  // added by the rule. The third pattern matches shards of both formats and therefore brings both
  // indexes; the last two select no sharded weights and bring neither.
  const Case cases[] = {
      {"vo:o/m?include=model-*.safetensors",
       {"chat_template.jinja", "config.json", "model.safetensors.index.json"}},
      {"vo:o/m?include=pytorch_model-*.bin",
       {"chat_template.jinja", "config.json", "pytorch_model.bin.index.json"}},
      {"vo:o/m?include=*-of-*",
       {"chat_template.jinja", "config.json", "model.safetensors.index.json",
        "pytorch_model.bin.index.json"}},
      {"vo:o/m?include=*.gguf", {"chat_template.jinja", "config.json"}},
      {"vo:o/m?include=*.nothing", {"chat_template.jinja", "config.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    const ModelSpec spec = model_spec(c.spec);
    AppliedFilters own = compose_applied_filters(spec, all, std::nullopt, {});
    EXPECT_EQ(own.mandatory_added, c.mandatory_added);
    // The same when a cap's filter chose the files beforehand.
    Files pre;
    // The pre-filtered list is made with the spec's own test, so both entry points start from the
    // same selection and any difference between their results lies in how they add files.
    for (const RemoteFileEntry& f : all) {
      if (spec.should_include_file(f.name)) pre.push_back(f);
    }
    AppliedFilters capped =
        compose_applied_filters_from_pre_filtered(spec, all, pre, std::nullopt, {});
    EXPECT_EQ(capped.mandatory_added, c.mandatory_added);
    EXPECT_EQ(capped.effective_files, own.effective_files);
  }
  // An index the spec's own filters select stays: the rule is about what is
  // added on top.
  AppliedFilters named = compose_applied_filters(
      model_spec("vo:o/m?include=*.gguf,pytorch_model.bin.index.json"), all, std::nullopt, {});
  // Only a GGUF weight is selected, so the rule by itself would add no index. The PyTorch index is
  // here because the spec names it, while the safetensors index stays out.
  EXPECT_EQ(named.effective_files, (Names{"chat_template.jinja", "config.json", "model-q4.gguf",
                                          "pytorch_model.bin.index.json"}));
}

TEST(ComposeAppliedFiltersTest, HostileSizesSaturateTheTotal) {
  // Plain 64-bit addition would wrap to 1, making a huge download look tiny. The total stops at
  // the largest value instead.
  Files all = {{"a", UINT64_MAX}, {"b", 2}};
  AppliedFilters f = compose_applied_filters(model_spec("vo:o/m"), all, std::nullopt, {});
  EXPECT_EQ(f.effective_bytes, UINT64_MAX);
}

// The shared record for the JSON tests. The three effective lists are parallel and 10 + 5 gives
// the total of 15. exclude is left empty and model_type unset on purpose of coverage: they show up
// as [] and null. Changing any value here means changing the expected texts, and the key fragments
// cut out in the refusal test.
AppliedFilters sample_filters() {
  AppliedFilters f;
  f.include = {"*.gguf"};
  f.mandatory_added = {"config.json"};
  f.effective_files = {"a.gguf", "config.json"};
  f.effective_file_sizes = {10, 5};
  f.effective_file_sha256s = {"ab", std::nullopt};
  f.effective_bytes = 15;
  return f;
}

TEST(AppliedFiltersJsonTest, CompactFormKeepsDeclaredOrder) {
  // The keys must come out in the order the fields are declared, which a default nlohmann::json
  // object cannot give because it sorts its keys.
  EXPECT_EQ(sample_filters().to_json_compact(),
            R"({"include":["*.gguf"],"exclude":[],"mandatory_added":["config.json"],)"
            R"("model_type":null,"effective_files":["a.gguf","config.json"],)"
            R"("effective_file_sizes":[10,5],"effective_file_sha256s":["ab",null],)"
            R"("effective_bytes":15})");
}

TEST(AppliedFiltersJsonTest, PrettyFormHasOneKeyPerLine) {
  AppliedFilters f = sample_filters();
  f.model_type = "llama";
  // The largest 64-bit value must be printed digit for digit; passing through a signed integer or
  // a double would alter it. It need not agree with the sizes, as the writer prints the field as
  // it stands.
  f.effective_bytes = UINT64_MAX;
  EXPECT_EQ(f.to_json_pretty(),
            "{\n"
            "  \"include\": [\n    \"*.gguf\"\n  ],\n"
            "  \"exclude\": [],\n"
            "  \"mandatory_added\": [\n    \"config.json\"\n  ],\n"
            "  \"model_type\": \"llama\",\n"
            "  \"effective_files\": [\n    \"a.gguf\",\n    \"config.json\"\n  ],\n"
            "  \"effective_file_sizes\": [\n    10,\n    5\n  ],\n"
            "  \"effective_file_sha256s\": [\n    \"ab\",\n    null\n  ],\n"
            "  \"effective_bytes\": 18446744073709551615\n"
            "}");
}

TEST(AppliedFiltersJsonTest, InMemoryValueOrdersKeysByBytes) {
  nlohmann::json j = sample_filters().to_json_value();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Sorted by bytes, effective_file_sizes comes before effective_files because an underscore
  // (0x5F) is lower than s (0x73), and the sha256s key precedes the sizes key because h is lower
  // than i.
  EXPECT_EQ(keys,
            (Names{"effective_bytes", "effective_file_sha256s", "effective_file_sizes",
                   "effective_files", "exclude", "include", "mandatory_added", "model_type"}));
  EXPECT_TRUE(j["model_type"].is_null());
  EXPECT_EQ(j["effective_bytes"].get<uint64_t>(), 15u);
}

TEST(AppliedFiltersJsonTest, NonUtf8NamesDoNotBreakWriting) {
  AppliedFilters f = sample_filters();
  // The byte 0xFF cannot occur in UTF-8, and nlohmann's dump throws on such text by default. The
  // writer must put U+FFFD, the bytes EF BF BD, in its place. The dot after the escape matters
  // too: a hex escape would swallow any hex digits that followed.
  f.effective_files[0] = "bad\xff.gguf";
  EXPECT_NE(f.to_json_compact().find("bad\xEF\xBF\xBD.gguf"), std::string::npos);
}

TEST(AppliedFiltersReadTest, EveryWrittenFormReadsBack) {
  AppliedFilters typed = sample_filters();
  typed.model_type = "llama";
  for (const AppliedFilters& f : {sample_filters(), typed}) {
    // The third text comes from the in-memory value, whose keys are sorted, so reading back must
    // not depend on key order.
    for (const std::string& text :
         {f.to_json_compact(), f.to_json_pretty(), f.to_json_value().dump()}) {
      auto back = AppliedFilters::from_json(text);
      ASSERT_TRUE(back.ok()) << back.error().to_string();
      // Two layers are checked: the outer result says whether the text was read, the inner
      // optional whether it held a record or a JSON null. Both must hold before the double
      // dereference.
      ASSERT_TRUE(back->has_value());
      EXPECT_EQ(**back, f);
    }
  }
}

TEST(AppliedFiltersReadTest, AcceptedForms) {
  // A bare null, with whitespace around it, is a successful read of no record, not an error.
  auto none = AppliedFilters::from_json(" null\n");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, std::nullopt);

  // model_type may be missing; unknown keys are skipped.
  auto without_type = AppliedFilters::from_json(
      R"({"effective_bytes":15,"include":["*.gguf"],"exclude":[],"future":{"x":[1]},)"
      R"("mandatory_added":["config.json"],"effective_files":["a.gguf","config.json"],)"
      R"("effective_file_sizes":[10,5],"effective_file_sha256s":["ab",null]})");
  ASSERT_TRUE(without_type.ok()) << without_type.error().to_string();
  // The sample leaves model_type unset, so a missing key must read the same as an explicit null.
  EXPECT_EQ(**without_type, sample_filters());

  // The positional form: the eight values in declared order.
  const std::string bytes =
      R"([["*.gguf"],[],["config.json"],null,["a.gguf","config.json"],[10,5],["ab",null],15])";
  // This goes through the byte-span overload, so raw file contents can be read without first being
  // copied into a string.
  auto positional = AppliedFilters::from_json(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(positional.ok()) << positional.error().to_string();
  EXPECT_EQ(**positional, sample_filters());
}

TEST(AppliedFiltersReadTest, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
    size_t column;
  };
  const std::string all = sample_filters().to_json_compact();
  const std::string eight = R"([[],[],[],null,[],[],[],0)";
  // Cuts one key and its value out of the valid compact text. Callers include one neighbouring
  // comma so that the rest stays valid JSON and the missing field is the sole fault. The fragment
  // must occur in the text: otherwise find returns npos and erase throws.
  auto without = [&](std::string_view key_and_value) {
    std::string text = all;
    text.erase(text.find(key_and_value), key_and_value.size());
    return text;
  };
  const std::string no_bytes = without(R"(,"effective_bytes":15)");
  const std::string no_include = without(R"("include":["*.gguf"],)");
  // Columns count from 1 and point at the last character read when the fault is known. A missing
  // field shows only at the closing brace, hence the text's full length; the repeated key is
  // caught at the closing quote of its second occurrence, column 23. Wrong array lengths are
  // reported at the closing bracket, so nine values are counted to the end: 25 characters plus
  // three more.
  const Case cases[] = {
      {"missing effective_bytes", no_bytes, "missing field `effective_bytes`", no_bytes.size()},
      {"missing include", no_include, "missing field `include`", no_include.size()},
      {"repeated key", R"({"exclude":[],"exclude":[]})", "duplicate field `exclude`", 23},
      {"size not a number", R"({"effective_file_sizes":["10"]})",
       "invalid type: string \"10\", expected u64", 29},
      {"digest not text", R"({"effective_file_sha256s":[5]})",
       "invalid type: integer `5`, expected a string", 28},
      {"list null", R"({"include":null})", "invalid type: null, expected a sequence", 15},
      {"array of seven", R"([[],[],[],null,[],[],[]])",
       "invalid length 7, expected struct AppliedFilters with 8 elements", 24},
      {"array of nine", eight + ",1]",
       "invalid length 9, expected struct AppliedFilters with 8 elements", eight.size() + 3},
      {"array without model type", R"([[],[],[]])",
       "invalid length 3, expected struct AppliedFilters with 8 elements", 10},
      {"string", R"("applied")", "invalid type: string \"applied\", expected struct AppliedFilters",
       9},
      {"number", "1", "invalid type: integer `1`, expected struct AppliedFilters", 1},
      {"trailing", "null x", "trailing characters", 6},
  };
  for (const Case& c : cases) {
    auto r = AppliedFilters::from_json(c.text);
    // Asserted because the lines below need an error to look at. It ends the whole test, so cases
    // after the failing one do not run.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_EQ(r.error().line, 1u) << c.name;
    EXPECT_EQ(r.error().column, c.column) << c.name;
  }
}

// The three effective lists are written parallel, but a record whose size or
// digest list is shorter still reads: readers of the lists take a missing
// entry as unknown, and a sidecar that does not read makes the index scan
// delete its model.
TEST(AppliedFiltersJsonTest, ShorterSizeAndDigestListsStillRead) {
  // Two files, one size and no digests, and model_type is left out as well. The lists are kept as
  // read, without padding to equal length, so code that walks them by file index must check each
  // list's own size.
  auto r = AppliedFilters::from_json(
      R"({"include":[],"exclude":[],"mandatory_added":[],"effective_files":["a","b"],)"
      R"("effective_file_sizes":[1],"effective_file_sha256s":[],"effective_bytes":1})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->effective_files, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*r)->effective_file_sizes, (std::vector<uint64_t>{1}));
  EXPECT_TRUE((*r)->effective_file_sha256s.empty());
}

}  // namespace
}  // namespace cartridge
