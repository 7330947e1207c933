// Packet: a named, ordered list of fields laid one after the other over a
// caller's byte buffer, read and written by field name. Fields are 8-bit or
// 16-bit integers (in the buffer's byte order, little-endian unless set
// otherwise) or byte ranges ("pointer" fields, reached by address). A
// pointer field can be seen as a packet of its own (sub_packet).
//
// Misuse of the layout (no buffer, a field that does not fit, a name used
// twice or not known, the wrong accessor for a field's type) throws
// GenericException; nothing is ever read or written outside the buffer.
//
//   Packet request("Request");
//   request.setup_buffer(frame, length);
//   request.add_field<uint16_t>("start");
//   request.add_field<uint8_t>("data_length");
//   request.add_field<uint8_t*>("data", request.get_field("data_length"));
#ifndef MAIN_KORA_FACTORY_PACKET_H_
#define MAIN_KORA_FACTORY_PACKET_H_

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "main/kora/factory/packet_buffer.h"

class Packet {
 public:
  enum class FieldType { kUint8, kUint16, kPointer };

  // One field: where it lies, its place in the packet, its type and the
  // buffer accessors of that type (integer fields have no pointer reader,
  // pointer fields no integer reader or writer).
  struct Field {
    std::string name;
    unsigned offset = 0;
    unsigned length = 0;
    unsigned index = 0;
    FieldType type = FieldType::kUint8;
    bool pointer = false;
    unsigned (*read)(const PacketBuffer& buffer, unsigned offset) = nullptr;
    void (*write)(PacketBuffer& buffer, unsigned offset, unsigned value) = nullptr;
    uint8_t* (*read_pointer)(const PacketBuffer& buffer, unsigned offset) = nullptr;
  };

  // Pointer fields longer than this are cut short in the dump.
  static constexpr unsigned kDumpBytes = 16;

  explicit Packet(std::string name = "(no name)");

  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  const std::string& name() const { return mName; }
  void set_name(const std::string& name) { mName = name; }

  // Lays the packet over `buffer` (not owned), little-endian, with no
  // fields yet. Throws for a null buffer or size 0.
  void setup_buffer(uint8_t* buffer, unsigned size);

  // Appends a field of type T (uint8_t, uint16_t or uint8_t*) after the
  // last one and returns its index. Integer fields take their natural
  // length when `length` is 0; pointer fields need a length.
  template <typename T>
  unsigned add_field(const std::string& name, unsigned length = 0);

  // The value of an integer field.
  unsigned get_field(const std::string& name) const;
  void set_field(const std::string& name, unsigned value);
  // The first byte of a pointer field.
  uint8_t* get_field_ptr(const std::string& name) const;
  // A packet over the bytes of a pointer field, made on the first call and
  // kept with this packet.
  Packet& sub_packet(const std::string& name);

  const std::vector<Field>& fields() const { return mOrder; }
  const PacketBuffer& buffer() const { return mBuffer; }
  // Bytes taken by the fields so far.
  unsigned used_length() const { return mUsed; }

 private:
  template <typename T>
  struct Traits;

  unsigned AddField(const std::string& name, unsigned length, Field field);
  const Field& Find(const char* method, const std::string& name) const;

  std::string mName;
  PacketBuffer mBuffer;
  unsigned mUsed = 0;
  // The fields in order of addition, and their indexes by name.
  std::vector<Field> mOrder;
  std::map<std::string, unsigned> mIndex;
  std::map<std::string, std::unique_ptr<Packet>> mSubPackets;

  friend std::ostream& operator<<(std::ostream& out, const Packet& packet);
};

// The packet's name and size, then one line per field: name, index, type,
// offset, length and value (pointer fields as bytes, long ones cut short
// with " (..skipping the rest of data..)").
std::ostream& operator<<(std::ostream& out, const Packet& packet);

template <>
struct Packet::Traits<uint8_t> {
  static Field Describe();
};
template <>
struct Packet::Traits<uint16_t> {
  static Field Describe();
};
template <>
struct Packet::Traits<uint8_t*> {
  static Field Describe();
};

template <typename T>
unsigned Packet::add_field(const std::string& name, unsigned length) {
  return AddField(name, length, Traits<T>::Describe());
}

#endif  // MAIN_KORA_FACTORY_PACKET_H_
