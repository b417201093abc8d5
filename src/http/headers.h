// Header fields of requests and responses.
//
// Fields keep the order and spelling they were given in; names compare without
// regard to ASCII case. A field marked sensitive (a credential) is sent like any
// other but never shown: describe() and every diagnostic text of this layer
// print "[redacted]" for its value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct HeaderField {
  std::string name;
  std::string value;
  bool sensitive = false;

  bool operator==(const HeaderField&) const = default;
};

class HeaderList {
 public:
  HeaderList() = default;

  void append(std::string name, std::string value, bool sensitive = false);

  // The first value under `name`, or none.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value under `name`, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  size_t count(std::string_view name) const;

  const std::vector<HeaderField>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

  // One "Name: value" line per field, values of sensitive fields redacted.
  std::string describe() const;

 private:
  std::vector<HeaderField> fields_;
};

// ASCII case-insensitive equality of two header names.
bool header_name_equal(std::string_view a, std::string_view b);

}  // namespace http
