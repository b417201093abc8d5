/*
 * Checks reading into a free nlohmann::json value, both as a whole document and as a member of a
 * record. Such a value accepts whatever JSON kind it meets, yet number range, string escapes,
 * nesting depth and trailing text are still checked. The last tests wrap it in a record, where
 * null needs a rule for each kind of member.
 */
#include "common/json/value.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/json/read.h"
#include "common/json/record.h"

namespace common::json {
namespace {

// The second "b" replaces 1 with 3, and dump shows the keys sorted at both levels.
TEST(ValueTest, ObjectsSortKeysAndKeepTheLastRepeat) {
  auto value = read_document<nlohmann::json>(
      R"({"b": 1, "a": [true, null, -2, 2.5, "s\u00e9", {"z": 0, "y": {}}], "b": 3})");
  ASSERT_TRUE(value.ok()) << value.error().to_string();
  EXPECT_EQ(value->dump(), R"({"a":[true,null,-2,2.5,"sé",{"y":{},"z":0}],"b":3})");
}

TEST(ValueTest, NumbersKeepTheirKind) {
  auto value = read_document<nlohmann::json>("[18446744073709551615, -1, 1.0, -0, 1e-400]");
  ASSERT_TRUE(value.ok());
  EXPECT_TRUE((*value)[0].is_number_unsigned());
  EXPECT_EQ((*value)[0].get<std::uint64_t>(), 18446744073709551615u);
  // is_number_integer is true for unsigned numbers as well, so the next check is what shows that
  // -1 is stored as signed.
  EXPECT_TRUE((*value)[1].is_number_integer());
  EXPECT_FALSE((*value)[1].is_number_unsigned());
  EXPECT_TRUE((*value)[2].is_number_float());
  EXPECT_EQ((*value)[3].get<std::int64_t>(), 0);
  // Too small a number becomes zero, while 1e400 below is an error.
  EXPECT_EQ((*value)[4].get<double>(), 0.0);
}

TEST(ValueTest, StrictRulesStillHold) {
  EXPECT_EQ(read_document<nlohmann::json>("[1e400]").error().message, "number out of range");
  // DE00 is the second half of a surrogate pair and means nothing without a first half.
  EXPECT_EQ(read_document<nlohmann::json>("\"\\uDE00\"").error().message,
            "lone trailing surrogate in hex escape");
  EXPECT_EQ(
      read_document<nlohmann::json>(std::string(128, '[') + std::string(128, ']')).error().message,
      "recursion limit exceeded");
  EXPECT_EQ(read_document<nlohmann::json>("{} []").error().message, "trailing characters");
}

// A free value as a record member: null is a value for a required member and nothing for an
// optional one.
struct Document {
  nlohmann::json body;
  std::optional<nlohmann::json> extra;
};

// A null body is stored as a JSON null, so only a missing one is an error. A null extra reads as
// nullopt, the same as a missing one.
bool read_json(Reader& r, Document& d) {
  return Record(r, "Document").required("body", d.body).optional("extra", d.extra).read();
}

TEST(ValueTest, AsRecordMembers) {
  auto doc = read_document<Document>(R"({"body": null, "extra": null})");
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  EXPECT_TRUE(doc->body.is_null());
  EXPECT_EQ(doc->extra, std::nullopt);

  doc = read_document<Document>(R"({"extra": {"k": [1]}, "body": "x"})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->body, "x");
  EXPECT_EQ(doc->extra->dump(), R"({"k":[1]})");

  EXPECT_EQ(read_document<Document>("{}").error().message, "missing field `body`");
}

}  // namespace
}  // namespace common::json
