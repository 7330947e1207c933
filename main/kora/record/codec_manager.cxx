#include "main/kora/record/codec_manager.h"

CodecManager::~CodecManager() = default;

void CodecManager::SetFrame(void* /*frame*/, int /*channel*/) {}
