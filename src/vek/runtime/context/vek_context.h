// VekContext: what every Vek component is handed: the runtime to run on, the
// configuration (never changed once the context is made) and the VekCommon of
// shared resources and caches. A cheap copyable value; copies share everything.
#pragma once

#include <memory>

#include "common/result.h"
#include "vek/runtime/config/vek_config.h"
#include "vek/runtime/context/vek_common.h"
#include "vek/runtime/native/thread_pool.h"
#include "vek/runtime/native/vek_runtime.h"
#include "vek/runtime/runtime_error.h"

namespace vek::runtime {

struct VekContext {
  std::shared_ptr<VekRuntime> runtime;
  std::shared_ptr<const config::VekConfig> config;
  std::shared_ptr<VekCommon> common;

  // Picks the runtime: on a thread of a live Vek runtime of this process, that
  // runtime (no message); on a thread of another pool that can carry Vek work,
  // that pool as an external runtime, logging "Detected compatible existing
  // thread pool runtime; using external handle instead of creating a new thread
  // pool"; else a new runtime built from the configuration (its error is
  // returned as is).
  static common::Result<VekContext, RuntimeError> with_config(
      config::VekConfig config, const VekRuntimeOptions& options = {});
  // Runs on `handle`'s pool.
  static VekContext from_external(RuntimeHandle handle, config::VekConfig config);
  // Normalises the reconstruction group, then makes a fresh VekCommon.
  static VekContext create(config::VekConfig config, std::shared_ptr<VekRuntime> runtime);
};

}  // namespace vek::runtime
