// The mpkg entry points: how the rest of kora7 reaches the CAN path's looper
// threads. Each obtains its object through android::Singleton (the first
// call constructs it, reading the settings, and starts nothing). The
// mpkgMicomSet... functions go the other way: the micro-controller link
// publishes what it learnt into the shared state board.
#ifndef FOMPKG_MPKG_H_
#define FOMPKG_MPKG_H_

// The CAN link (DeviceCan).
// Starts the thread "DeviceCan".
void mpkgCanStart();
// Status frames allowed (true) or not; takes effect at the next speed frame.
void mpkgTxStart(bool on);
// Hands message 0 to the thread and returns once it re-read the CAN settings
// and installed the new receive filter (at once when the thread does not
// run: nothing to refresh).
void mpkgCanRefresh();
// Re-read the speed / engine-speed factor setting.
void mpkgSetSpeedFactor();
void mpkgSetRpmFactor();
void mpkgCanSocketOpen();
void mpkgCanSocketClose();

// The micro-controller link (DeviceMicom).
// Starts the thread "DeviceMicom".
void mpkgMicomStart();
// Posts message 4: check /tmp/kora22.sparse and begin the firmware transfer;
// the outcome arrives as the board's update status (3 failed, 4 done).
void mpkgMicomUpdate();
// false: the thread closes its port, forgets its voltage samples and ends
// (the call waits up to 2 s for that); true: it runs again (its handshake
// stays done).
void mpkgImgUpdate(bool start);
// The board cuts the super-capacitor supply, then `ms` of sleep.
void mpkgSuperCapOff(int ms);
// The micro-controller is asked to reboot (posted).
void mpkgMicomRequestReboot();

// Published by the micro-controller link.
void mpkgMicomSetVersion(int major, int minor);
// `millivolts`: the supply voltage (the board keeps hundredths of a volt);
// `ignition`: ignition on with main power present.
void mpkgMicomSetPowerInfo(unsigned millivolts, unsigned ignition);
// 3 a failed, 4 a finished firmware transfer.
void mpkgMicomSetUpdateStatus(int status);

#endif  // FOMPKG_MPKG_H_
