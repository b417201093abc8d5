// SharedBytes: an immutable byte buffer shared by reference count, and views into it.
//
// A SharedBytes is either a whole buffer or a slice of one; slicing never copies, and the
// underlying storage lives as long as any slice refers to it. Values are cheap to copy and may
// be read from any thread at once (the bytes never change).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vek::api {

class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<std::uint8_t> bytes) {
    auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    data_ = owned->data();
    size_ = owned->size();
    owner_ = std::move(owned);
  }
  // The bytes [data, data + size) of storage that `owner` keeps alive (a pooled buffer whose
  // storage goes back to its pool when the last view lets go, say).
  SharedBytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  static SharedBytes copy_of(std::string_view text) {
    return SharedBytes(std::vector<std::uint8_t>(text.begin(), text.end()));
  }

  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }

  // The bytes [offset, offset + length) of this view, sharing its storage. The range must lie
  // inside the view (callers cut only within bounds they checked).
  SharedBytes slice(std::size_t offset, std::size_t length) const {
    SharedBytes out;
    out.owner_ = owner_;
    out.data_ = data_ + offset;
    out.size_ = length;
    return out;
  }
  // Whether both views share one storage buffer.
  bool shares_storage_with(const SharedBytes& other) const { return owner_ == other.owner_; }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vek::api
