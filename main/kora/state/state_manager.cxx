/*
 * Out-of-line destructor and an error-count hook with an empty body.
 */
#include "main/kora/state/state_manager.h"

StateManager::~StateManager() = default;

void StateManager::IncreaseCamErrCnt() {}
