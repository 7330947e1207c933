// DeviceSerial: the small blocking-style serial port of the board devices
// (the GPS receiver, the factory test port): opens a tty raw or canonical at
// a given speed and character size, and offers plain read, write and close
// on its non-blocking descriptor.
#ifndef MAIN_KORA_DEVICE_SERIAL_H_
#define MAIN_KORA_DEVICE_SERIAL_H_

#include <termios.h>

#include "main/kora/base/device_object.h"
#include "main/kora/base/device_string.h"

// The termios bit values themselves, ORed into the control flags.
enum __serial_baudrate_type : unsigned {
  SERIAL_BAUDRATE_9600 = B9600,  // 13
  SERIAL_BAUDRATE_19200 = B19200,
  SERIAL_BAUDRATE_38400 = B38400,
  SERIAL_BAUDRATE_57600 = B57600,
  SERIAL_BAUDRATE_115200 = B115200,
};
enum __serial_databits_type : unsigned {
  SERIAL_DATABITS_7 = CS7,
  SERIAL_DATABITS_8 = CS8,  // 48
};
static_assert(SERIAL_BAUDRATE_9600 == 13 && SERIAL_DATABITS_8 == 48, "the values the callers use");

class DeviceSerial : public DeviceObject {
 public:
  DeviceSerial();
  DeviceSerial(const char* port, __serial_baudrate_type speed, __serial_databits_type size, bool canonical);
  ~DeviceSerial() override;

  DeviceSerial(const DeviceSerial&) = delete;
  DeviceSerial& operator=(const DeviceSerial&) = delete;

  int OnCreate() override;
  void OnDestroy() override;

  void SetPort(const char* port, __serial_baudrate_type speed, __serial_databits_type size, bool canonical);
  // Opens the port (a device path, under the root): the descriptor, or -1.
  int Open();
  int Open(const char* port, __serial_baudrate_type speed, __serial_databits_type size, bool canonical);
  // -1 when closed or `buf` is null, 0 for length 0, else read()/write().
  int Read(unsigned char* buf, unsigned int len);
  int Write(const unsigned char* buf, unsigned int len);
  // Puts the saved settings back and closes; nothing when closed.
  void Close();
  int GetHandle() const { return mFd; }
  const DeviceString& GetPort() const { return mPort; }

 private:
  int mFd = -1;
  DeviceString mPort;
  __serial_baudrate_type mSpeed = SERIAL_BAUDRATE_9600;
  __serial_databits_type mSize = SERIAL_DATABITS_8;
  bool mCanonical = false;
  struct termios mSaved {};
  struct termios mApplied {};
};

#endif  // MAIN_KORA_DEVICE_SERIAL_H_
