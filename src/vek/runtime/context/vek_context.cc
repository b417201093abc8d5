/*
 * Chooses a runtime and bundles it with the frozen configuration and fresh shared resources.
 * Reusing a runtime is tried before building one, and every path ends in create().
 */
#include "vek/runtime/context/vek_context.h"

#include <fmt/format.h>

#include "platform/process_liveness.h"
#include "vek/runtime/logging.h"

namespace vek::runtime {

common::Result<VekContext, RuntimeError> VekContext::with_config(config::VekConfig config,
                                                                 const VekRuntimeOptions& options) {
  const uint32_t pid = platform::current_process_id();
  const auto& ref = thread_threadpool_ref();
  // A forked child inherits the reference but not the pool's threads, so the process id must
  // match. The lock fails once the runtime is gone, and the search then goes on.
  if (ref && ref->pid == pid) {
    if (auto runtime = ref->runtime.lock()) return create(std::move(config), std::move(runtime));
  }
  if (auto handle = RuntimeHandle::current();
      handle && VekRuntime::handle_meets_requirements(*handle)) {
    logging::log(logging::Level::kInfo,
                 fmt::format("Detected compatible existing {} runtime; using external handle "
                             "instead of creating a new thread pool",
                             kThreadPoolRuntimeName));
    return create(std::move(config), VekRuntime::from_external(std::move(*handle)));
  }
  // The configuration is passed without a move because create() still needs it below.
  auto runtime = VekRuntime::create(config, options);
  if (!runtime.ok()) return common::err(std::move(runtime).error());
  return create(std::move(config), std::move(runtime).value());
}

VekContext VekContext::from_external(RuntimeHandle handle, config::VekConfig config) {
  return create(std::move(config), VekRuntime::from_external(std::move(handle)));
}

VekContext VekContext::create(config::VekConfig config, std::shared_ptr<VekRuntime> runtime) {
  // Fields set by path after assembly have not been normalized, so it is done here, before the
  // configuration becomes const and VekCommon sizes its download budget from it.
  config.reconstruction.normalize();
  auto shared = std::make_shared<const config::VekConfig>(std::move(config));
  auto common = std::make_shared<VekCommon>(*shared);
  return VekContext{std::move(runtime), std::move(shared), std::move(common)};
}

}  // namespace vek::runtime
