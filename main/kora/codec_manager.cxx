/*
 * Defines CodecManager's defaulted destructor and a SetFrame that discards every frame and
 * channel.
 */
#include "main/kora/codec_manager.h"

CodecManager::~CodecManager() = default;

void CodecManager::SetFrame(void* /*frame*/, int /*channel*/) {}
