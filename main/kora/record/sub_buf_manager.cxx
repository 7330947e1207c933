#include "main/kora/record/sub_buf_manager.h"

SubBufManager::~SubBufManager() = default;

void SubBufManager::SetSubFrame(void* /*frame*/) {}

void SubBufManager::SetVclipSubFrame(void* /*frame*/) {}
