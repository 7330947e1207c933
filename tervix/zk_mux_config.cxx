/*
 * Keeps one process-wide configuration in a function-local static, created on first use; setting
 * it replaces it by copy.
 */
#include "tervix/zk_mux_config.h"

namespace tervix {
namespace {

__ZkMuxConfig& Copy() {
  static __ZkMuxConfig config;
  return config;
}

}  // namespace

void setZkMuxConfig(const __ZkMuxConfig& config) { Copy() = config; }

const __ZkMuxConfig& getZkMuxConfig() { return Copy(); }

}  // namespace tervix
