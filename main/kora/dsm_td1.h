// Dsm: the device program. It brings the device up in a fixed order and then
// parks the main thread; the process ends only through the signal path.
#ifndef MAIN_KORA_DSM_TD1_H_
#define MAIN_KORA_DSM_TD1_H_

#include <cstdint>

class SerialMicomRx;
class SerialMicomTx;

// Set to 1 when factory test mode is entered; read by the shut-down.
extern uint8_t g_factory_mode;

int Dsm(int argc, char** argv);

// The serial micro-controller links (the serial path, MicomRenew 0); null
// while not started. They are created, stopped and deleted only by the
// functions below, under one mutex, which the calls on g_micom_tx from other
// threads take too.
extern SerialMicomTx* g_micom_tx;
extern SerialMicomRx* g_micom_rx;

// On the serial path: create the link once and start it.
void g_micom_tx_start();
void g_micom_rx_start();
// On the serial path: stop the link, delete it, clear the global.
void g_micom_tx_stop();
void g_micom_rx_stop();
// SerialMicomTx::CancelTimer of the transmit link, if it exists (the clock
// was set).
void g_micom_tx_cancel_timer();
// SerialMicomTx::stop_watchdog(true) of the transmit link, if it exists
// (shut-down).
void g_micom_tx_stop_watchdog();

// Reads the micro-controller path from the board's "mcuid" file (a first
// line containing "01": the CAN path) into the shared state board's
// MicomRenew; true for the CAN path.
bool SelectMicomPath();

#endif  // MAIN_KORA_DSM_TD1_H_
