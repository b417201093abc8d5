/*
 * Builds a generic JSON tree by recursive descent: the kind of the next value picks the branch,
 * and arrays and objects call read_json again for their children. A failure at any depth ends the
 * whole read, and the target may then hold a partly built tree.
 */
#include "common/json/value.h"

#include <string>
#include <utility>

namespace common::json {

bool read_json(Reader& r, nlohmann::json& out) {
  auto kind = r.peek();
  if (!kind) return false;
  switch (*kind) {
    case Kind::kNull:
      out = nullptr;
      return r.read_null();
    case Kind::kBool: {
      bool b = false;
      if (!r.read_bool(b)) return false;
      out = b;
      return true;
    }
    case Kind::kNumber: {
      Number n;
      if (!r.read_number(n)) return false;
      switch (n.type) {
        case Number::Type::kUnsigned:
          out = n.u;
          break;
        case Number::Type::kSigned:
          out = n.i;
          break;
        case Number::Type::kFloat:
          out = n.f;
          break;
      }
      return true;
    }
    case Kind::kString: {
      std::string s;
      if (!r.read_string(s)) return false;
      out = std::move(s);
      return true;
    }
    case Kind::kArray: {
      // Set before the loop, so an empty array comes out as [] and not as null.
      out = nlohmann::json::array();
      if (!r.begin_array()) return false;
      while (r.next_element()) {
        nlohmann::json element;
        if (!read_json(r, element)) return false;
        out.push_back(std::move(element));
      }
      // next_element also returns false on an error, so the end of the loop alone does not prove
      // success.
      return r.ok();
    }
    case Kind::kObject: {
      out = nlohmann::json::object();
      if (!r.begin_object()) return false;
      std::string key;
      while (r.next_member(key)) {
        nlohmann::json member;
        if (!read_json(r, member)) return false;
        // Assignment by name replaces an earlier value: {"a":1,"a":2} gives a = 2.
        out[key] = std::move(member);
      }
      return r.ok();
    }
  }
  return false;
}

}  // namespace common::json
