/*
 * Defines SetResultData as a no-op that ignores whatever record it receives.
 */
#include "main/kora/rservice.h"

void RService::SetResultData(void* /*result*/) {}
