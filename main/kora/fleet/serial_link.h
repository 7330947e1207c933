// SerialLink: the fleet back-ends' serial transport on /dev/ttyS5. Opens
// the port at the rate the settings choose and hands every completed read
// to the reader of the back-end "FMSFormat" selects (FleetRoute); that
// reader's answer sizes the next read. Writes are whole messages (RSerial
// writes one message under its port lock).
#ifndef MAIN_KORA_FLEET_SERIAL_LINK_H_
#define MAIN_KORA_FLEET_SERIAL_LINK_H_

#include <atomic>

#include "main/kora/fleet/fleet_reader.h"
#include "main/kora/fleet/fleet_route.h"
#include "main/kora/serial/rserial.h"

class SerialLink : public RSerial {
 public:
  static constexpr const char* kPort = "/dev/ttyS5";

  // `fmsReader` reads what the FMS route receives (the owner); it must
  // outlive the link's worker (the link stops in its destructor).
  explicit SerialLink(FleetReader& fmsReader);
  ~SerialLink() override;

  // The rate of "FMSBaudrate" (1 9600, 2 19200, 3 57600, 4 115200; format
  // 7 always 115200); 0 for no port.
  static int BaudRateFor(int fmsFormat, int fmsBaudrate);

  // Reads "FMSFormat" and "FMSBaudrate" from the settings and opens the
  // port; true when it opened and reads.
  bool Start();
  bool Start(int fmsFormat, int fmsBaudrate);
  // The bytes written; 0 when the port is not open.
  int SendMessage(const unsigned char* data, int len);
  void RecvStop();

  FleetRoute::Peer route() const { return mRoute.load(); }

 protected:
  unsigned OnReadBytes(unsigned count) override;

 private:
  FleetReader& mFmsReader;
  std::atomic<FleetRoute::Peer> mRoute{FleetRoute::Peer::kFms};
};

#endif  // MAIN_KORA_FLEET_SERIAL_LINK_H_
