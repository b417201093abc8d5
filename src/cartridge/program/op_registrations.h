// The model ops the cartridge registers with its runtime, in registration order.
//
// Each entry names the op type, the cap URN text it is registered under (the same cap as the
// manifest's, though not always in the manifest's tag order: the runtime dispatches by URN
// matching) and the factory that makes one op per request. An entry without a factory is a
// cap whose handler the program does not have yet: it is not registered, so a request for it
// is refused as having no handler.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "ops/op.h"
#include "trevik/cartridge_runtime/cartridge_runtime.h"

namespace cartridge {

struct OpRegistration {
  std::string_view op_name;  // the op type's name, also its metadata name
  std::string_view cap_urn;  // the exact text passed to register_op
  ops::OpPtr (*make)();      // null while the handler is missing
};

// A factory for an op type that is default-constructible.
template <typename T>
ops::OpPtr make_op() {
  return std::make_unique<T>();
}

// The eleven model ops, in registration order.
std::span<const OpRegistration> model_op_registrations();

// Registers every entry of model_op_registrations() that has a factory, in table order.
void register_model_ops(trevik::cartridge_runtime::CartridgeRuntime& runtime);

}  // namespace cartridge
