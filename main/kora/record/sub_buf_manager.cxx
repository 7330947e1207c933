#include "main/kora/record/sub_buf_manager.h"

#include <atomic>

#include "main/kora/absent_neighbour.h"

namespace {
std::atomic<bool> gLogged{false};
}  // namespace

SubBufManager::~SubBufManager() = default;

void SubBufManager::SetSubFrame(void* /*frame*/) {}

void SubBufManager::SetVclipSubFrame(void* /*frame*/) {}

void SubBufManager::SubCodecInit() { LogAbsentNeighbour(gLogged, "sub_buf_manager", "live sub-stream"); }

int SubBufManager::Start(int /*policy*/, int /*priority*/) { return 0; }

void SubBufManager::SetOnvifStream(bool /*on*/) {}

void SubBufManager::SendOnvifFrame(void* /*data*/, int /*size*/, bool /*key*/) {}

void SubBufManager::SendOnvifaFrame(void* /*data*/, int /*size*/) {}
