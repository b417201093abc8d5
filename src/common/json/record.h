// Records: JSON objects with named members, read into a struct in a few lines.
//
//   bool read_json(json::Reader& r, Lease& v) {
//     return json::Record(r, "Lease")
//         .required("holder", v.holder)        // missing: "missing field `holder`"
//         .required("expires", v.expires)      // u64; -1 gives "invalid value: integer `-1`, ..."
//         .optional("note", v.note)            // std::optional: missing or null is nothing
//         .defaulted("renewable", v.renewable) // missing keeps the value v already has
//         .read();
//   }
//
// Object form: members in any order; a declared name given twice fails with "duplicate field
// `name`"; undeclared names are skipped with their values, or refused after deny_unknown()
// with "unknown field `name`, expected one of `a`, `b`, ..." (all declared names in order);
// at the closing brace the first required member that was not given, in declaration order,
// fails with "missing field `name`". A member's value is read by read_json (read.h) for its
// type, or by the function given with it.
//
// Array (positional) form, unless object_only(): the values in declaration order. When the
// array ends early, defaulted members left out keep their values; the first left-out member
// that is required or optional fails with "invalid length <its index>, expected struct Name
// with N elements". Values beyond the last member fail with "trailing characters" (or, after
// surplus_is_invalid_length(), with "invalid length <count>, expected ...").
//
// Anything else fails with "invalid type: <found>, expected struct Name".
//
// A Record is built and read on the spot; it keeps references to its targets, the reader and
// the given names, which must outlive read(). Not thread-safe (neither is the reader).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/read.h"
#include "common/json/reader.h"

namespace common::json {

class Record {
 public:
  // `name` is the type name in the expectations: "struct <name>" and "struct <name> with N
  // elements".
  Record(Reader& r, std::string_view name) : r_(r), name_(name) {}

  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // A member that must be given. Null is read as a value of T (and so refused unless T takes
  // it, like std::optional or a free JSON value).
  template <typename T>
  Record& required(std::string_view key, T& target) {
    return add(key, Presence::kRequired, [&target](Reader& r) { return read_json(r, target); });
  }
  // Same, read by `read(reader, target) -> bool`.
  template <typename T, typename F>
  Record& required(std::string_view key, T& target, F read) {
    return add(key, Presence::kRequired,
               [&target, read = std::move(read)](Reader& r) { return read(r, target); });
  }

  // A member that may be missing or null; both leave the target empty. In the array form it
  // still needs its position.
  template <typename T>
  Record& optional(std::string_view key, std::optional<T>& target) {
    return add(key, Presence::kOptional, [&target](Reader& r) { return read_json(r, target); });
  }
  // Same, the non-null value read by `read(reader, T&) -> bool`.
  template <typename T, typename F>
  Record& optional(std::string_view key, std::optional<T>& target, F read) {
    return add(key, Presence::kOptional, [&target, read = std::move(read)](Reader& r) {
      auto kind = r.peek();
      if (!kind) return false;
      if (*kind == Kind::kNull) {
        target.reset();
        return r.read_null();
      }
      target.emplace();
      return read(r, *target);
    });
  }

  // A member that may be missing, in both forms; missing leaves the target as it is, so the
  // default is whatever the caller put there. Null is read as a value of T.
  template <typename T>
  Record& defaulted(std::string_view key, T& target) {
    return add(key, Presence::kDefaulted, [&target](Reader& r) { return read_json(r, target); });
  }
  template <typename T, typename F>
  Record& defaulted(std::string_view key, T& target, F read) {
    return add(key, Presence::kDefaulted,
               [&target, read = std::move(read)](Reader& r) { return read(r, target); });
  }

  // Undeclared member names fail instead of being skipped.
  Record& deny_unknown() {
    deny_unknown_ = true;
    return *this;
  }
  // The array form is refused (as a wrong type).
  Record& object_only() {
    positional_ = false;
    return *this;
  }
  // Values beyond the last member of the array form fail with an invalid-length error
  // counting all of them instead of "trailing characters".
  Record& surplus_is_invalid_length() {
    surplus_length_ = true;
    return *this;
  }
  // Replaces "struct <name>" in the expectations, e.g. "struct variant Event::Moved".
  Record& expecting(std::string_view stem) {
    stem_ = stem;
    return *this;
  }
  // For internally tagged enumerations (see peek_tag in variant.h): the member `key` of the
  // object form, and the first element of the array form, hold the tag, which was read
  // already; they are passed over here and count as no member.
  Record& tagged(std::string_view key) {
    tag_ = key;
    return *this;
  }

  // Reads the record at the reader's position.
  bool read();

 private:
  enum class Presence { kRequired, kOptional, kDefaulted };
  struct Member {
    std::string_view key;
    Presence presence;
    std::function<bool(Reader&)> read;
    bool seen = false;
  };

  Record& add(std::string_view key, Presence presence, std::function<bool(Reader&)> read) {
    members_.push_back(Member{key, presence, std::move(read)});
    return *this;
  }
  bool read_object();
  bool read_array();
  std::string stem() const;
  std::vector<std::string_view> keys() const;

  Reader& r_;
  std::string_view name_;
  std::optional<std::string_view> stem_;
  std::optional<std::string_view> tag_;
  std::vector<Member> members_;
  bool deny_unknown_ = false;
  bool positional_ = true;
  bool surplus_length_ = false;
};

}  // namespace common::json
