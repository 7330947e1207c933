// Dsm: the device program. It brings the device up in a fixed order and then
// parks the main thread; the process ends only through the signal path.
#ifndef MAIN_KORA_DSM_TD1_H_
#define MAIN_KORA_DSM_TD1_H_

#include <cstdint>

// Set to 1 when factory test mode is entered; read by the shut-down.
extern uint8_t g_factory_mode;

int Dsm(int argc, char** argv);

#endif  // MAIN_KORA_DSM_TD1_H_
