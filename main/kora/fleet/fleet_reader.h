// The receiving end of a fleet transport: the back-end's byte reader. The
// serial and TCP links hand every delivery to one (of any length: a read
// that came short, or longer than asked); the answer is how many bytes the
// link is to read next.
#ifndef MAIN_KORA_FLEET_FLEET_READER_H_
#define MAIN_KORA_FLEET_FLEET_READER_H_

class FleetReader {
 public:
  virtual ~FleetReader() = default;
  virtual int OnReadSerial(const char* data, unsigned len) = 0;
};

#endif  // MAIN_KORA_FLEET_FLEET_READER_H_
