/*
 * Opens the fleet serial port at the configured rate and starts with a one-byte read. Each read
 * goes through the stored FleetRoute to the reader, whose answer, clamped, becomes the next read
 * size.
 */
#include "main/kora/fleet/serial_link.h"

#include "main/kora/config/config_manager.h"

namespace {
constexpr int kFormatVidori = 7;
constexpr int kVidoriRate = 115200;
constexpr int kRates[] = {9600, 19200, 57600, 115200};
}  // namespace

SerialLink::SerialLink(FleetReader& fmsReader) : RSerial("SerialLink"), mFmsReader(fmsReader) {}

SerialLink::~SerialLink() { RSerial::Stop(); }

// Format 7 ignores the setting. Otherwise 1-4 index kRates, e.g. 2 gives 19200; anything else
// gives 0, which makes Start fail.
int SerialLink::BaudRateFor(int fmsFormat, int fmsBaudrate) {
  if (fmsFormat == kFormatVidori) return kVidoriRate;
  if (fmsBaudrate < 1 || fmsBaudrate > 4) return 0;
  return kRates[fmsBaudrate - 1];
}

bool SerialLink::Start() {
  const calib_conf* conf = ConfigManager::Instance()->GetCalibConf();
  return Start(conf->Miscellaneous.FMSFormat, conf->Miscellaneous.FMSBaudrate);
}

bool SerialLink::Start(int fmsFormat, int fmsBaudrate) {
  // The route is stored before the rate check, so it is set even when opening fails.
  mRoute.store(FleetRoute::ForSerial(fmsFormat).peer());
  const int rate = BaudRateFor(fmsFormat, fmsBaudrate);
  if (rate == 0) return false;
  if (!RSerial::Start(kPort, rate)) return false;
  AsyncReadBytes(1);
  return true;
}

int SerialLink::SendMessage(const unsigned char* data, int len) { return WriteSome(data, len); }

void SerialLink::RecvStop() { RSerial::Stop(); }

// A reader answers 1..8192; anything else would stall the line (0) or ask
// beyond the read buffer, so it is held to that range.
unsigned SerialLink::OnReadBytes(unsigned count) {
  // The route is loaded on every read.
  const int next = FleetRoute(mRoute.load()).Deliver(mFmsReader, reinterpret_cast<const char*>(Buffer()), count);
  if (next < 1) return 1;
  return static_cast<unsigned>(next) > kBufferSize ? kBufferSize : static_cast<unsigned>(next);
}
