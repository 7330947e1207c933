/*
 * Defines StateManager's defaulted destructor and IncreaseCamErrCnt, whose body is empty.
 */
#include "main/kora/state_manager.h"

StateManager::~StateManager() = default;

void StateManager::IncreaseCamErrCnt() {}
