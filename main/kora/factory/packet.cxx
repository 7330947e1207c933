/*
 * Builds a packet layout over a caller's buffer. Each add_field call appends a Field made by a
 * Traits specialization and places it at the current used length. The name-to-index map lets
 * get_field, set_field and get_field_ptr find that Field and call the PacketBuffer accessor stored
 * in it. setup_buffer must come before any field is added, and it drops every earlier field and
 * sub-packet. Sub-packets are Packets laid over a pointer field's bytes and cached by field name,
 * and the stream operator dumps the fields in order of addition.
 */
#include "main/kora/factory/packet.h"

#include <cstdio>
#include <utility>

#include "main/kora/factory/generic_exception.h"

namespace {

// These adapters give PacketBuffer's typed accessors the unsigned signatures that Field stores, so
// integer fields of either width share one read and one write pointer type.
unsigned ReadUint8(const PacketBuffer& buffer, unsigned offset) { return buffer.get_uint8(offset); }
unsigned ReadUint16(const PacketBuffer& buffer, unsigned offset) { return buffer.get_uint16(offset); }
// Only the low 8 bits of value are stored, so 0x1FF is written as 0xFF.
void WriteUint8(PacketBuffer& buffer, unsigned offset, unsigned value) {
  buffer.set_uint8(offset, static_cast<uint8_t>(value));
}
// Only the low 16 bits are kept, so 0x12345 is written as 0x2345.
void WriteUint16(PacketBuffer& buffer, unsigned offset, unsigned value) {
  buffer.set_uint16(offset, static_cast<uint16_t>(value));
}
uint8_t* ReadPointer(const PacketBuffer& buffer, unsigned offset) { return buffer.get_uint8_ptr(offset); }

// Names used in the dump; the return after the switch covers a value outside the three
// enumerators.
const char* TypeName(Packet::FieldType type) {
  switch (type) {
    case Packet::FieldType::kUint8:
      return "uint8";
    case Packet::FieldType::kUint16:
      return "uint16";
    case Packet::FieldType::kPointer:
      return "uint8*";
  }
  return "?";
}

}  // namespace

// Describe supplies each type's length and accessors, and AddField fills in the name, offset and
// index.
Packet::Field Packet::Traits<uint8_t>::Describe() {
  Field field;
  field.type = FieldType::kUint8;
  field.length = 1;
  field.read = &ReadUint8;
  field.write = &WriteUint8;
  return field;
}

Packet::Field Packet::Traits<uint16_t>::Describe() {
  Field field;
  field.type = FieldType::kUint16;
  field.length = 2;
  field.read = &ReadUint16;
  field.write = &WriteUint16;
  return field;
}

// A pointer field gets no integer read or write, so get_field and set_field on it throw; it is the
// only kind with read_pointer set.
Packet::Field Packet::Traits<uint8_t*>::Describe() {
  Field field;
  field.type = FieldType::kPointer;
  field.pointer = true;
  field.length = 0;  // given by the caller
  field.read_pointer = &ReadPointer;
  return field;
}

Packet::Packet(std::string name) : mName(std::move(name)) {}

// Replaces the whole layout: fields and used length are reset, and cached sub-packets are
// destroyed, so Packets returned earlier by sub_packet no longer exist after this call.
void Packet::setup_buffer(uint8_t* buffer, unsigned size) {
  if (buffer == nullptr || size == 0) {
    throw GenericException("Packet(%s)::%s(): parameter error(new_buffer: 0x%lx, buffer_size %d)", mName.c_str(),
                           "setup_buffer", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(buffer)),
                           static_cast<int>(size));
  }
  // The new PacketBuffer takes its default byte order, little-endian.
  mBuffer = PacketBuffer(buffer, size);
  mUsed = 0;
  mOrder.clear();
  mIndex.clear();
  mSubPackets.clear();
}

unsigned Packet::AddField(const std::string& name, unsigned length, Field field) {
  static constexpr char kMethod[] = "add_field";
  if (mBuffer.data() == nullptr) {
    throw GenericException(
        "Packet(%s)::%s(): buffer is not set. Should call Packet::setup_buffer() before this method..",
        mName.c_str(), kMethod);
  }
  if (name.empty()) throw GenericException("Packet(%s)::%s(): field name is empty!", mName.c_str(), kMethod);
  if (field.pointer && length == 0) {
    throw GenericException("Packet(%s)::%s(): field \"%s\": length is needed for pointer-type field", mName.c_str(),
                           kMethod, name.c_str());
  }
  // A nonzero length overrides the natural length even for integer fields: a uint16_t field added
  // with length 4 takes 4 bytes of layout but reads and writes only its first 2.
  if (length != 0) field.length = length;
  // Names are refused twice so that mIndex stays one-to-one with mOrder.
  if (mIndex.count(name) != 0) {
    throw GenericException("Packet(%s)::%s(): Error while adding new field: \"%s\" (size: 0x%x) %s", mName.c_str(),
                           kMethod, name.c_str(), field.length, "- field already exists");
  }
  // Compared without adding, so a huge length cannot wrap around.
  if (field.length > mBuffer.size() - mUsed) {
    // Example: a 10-byte buffer with 9 bytes used still takes a uint8_t field but refuses a
    // uint16_t one, since 2 > 10 - 9.
    throw GenericException("Packet(%s)::%s(): Packet is too short to add new field: \"%s\" (size: 0x%x)",
                           mName.c_str(), kMethod, name.c_str(), field.length);
  }
  field.name = name;
  // Fields are packed with no padding, so the offset is the sum of all earlier lengths; fields of
  // 2, 1 and 4 bytes lie at 0, 2 and 3.
  field.offset = mUsed;
  field.index = static_cast<unsigned>(mOrder.size());
  mUsed += field.length;
  // The index equals the field's position in mOrder, which Find relies on.
  mIndex[name] = field.index;
  mOrder.push_back(std::move(field));
  return mOrder.back().index;
}

// Shared lookup for the accessors; method only names the caller in the exception text.
const Packet::Field& Packet::Find(const char* method, const std::string& name) const {
  const auto found = mIndex.find(name);
  if (found == mIndex.end()) {
    throw GenericException("Packet(%s)::%s(): field \"%s\" not found", mName.c_str(), method, name.c_str());
  }
  // The reference points into mOrder and stays valid only until the next add_field, which may grow
  // the vector.
  return mOrder[found->second];
}

unsigned Packet::get_field(const std::string& name) const {
  const Field& field = Find("get_field", name);
  if (field.read == nullptr) {
    throw GenericException("Packet(%s)::%s(): wrong method for pointer type field (%s).", mName.c_str(),
                           "get_field", name.c_str());
  }
  // PacketBuffer checks the offset against its size again on every access.
  return field.read(mBuffer, field.offset);
}

void Packet::set_field(const std::string& name, unsigned value) {
  const Field& field = Find("set_field", name);
  if (field.write == nullptr) {
    throw GenericException("Packet(%s)::%s(): wrong method for pointer type field (%s).", mName.c_str(),
                           "set_field", name.c_str());
  }
  field.write(mBuffer, field.offset, value);
}

uint8_t* Packet::get_field_ptr(const std::string& name) const {
  const Field& field = Find("get_field_ptr", name);
  if (field.read_pointer == nullptr) {
    throw GenericException("Packet(%s)::%s(): wrong method for non-pointer type field (%s).", mName.c_str(),
                           "get_field_ptr", name.c_str());
  }
  return field.read_pointer(mBuffer, field.offset);
}

// Throws for an unknown or non-pointer field. Otherwise it returns the cached packet, so repeated
// calls give the same object.
Packet& Packet::sub_packet(const std::string& name) {
  static constexpr char kMethod[] = "sub_packet";
  const auto found = mIndex.find(name);
  if (found == mIndex.end()) {
    throw GenericException("Packet(%s)::%s(): field \"%s\" does not exists!", mName.c_str(), kMethod, name.c_str());
  }
  const Field& field = mOrder[found->second];
  if (!field.pointer) {
    throw GenericException("Packet(%s)::%s(): can only create a sub-packet for fields of pointer type.",
                           mName.c_str(), kMethod);
  }
  // operator[] inserts an empty entry for a new name; the catch below erases it so that a failed
  // creation leaves no null entry behind.
  std::unique_ptr<Packet>& sub = mSubPackets[name];
  if (sub == nullptr) {
    auto made = std::make_unique<Packet>(name);
    try {
      // The sub-packet starts at the field's first byte, spans exactly its length and works on the
      // parent's bytes rather than a copy.
      made->setup_buffer(get_field_ptr(name), field.length);
    } catch (const GenericException&) {
      mSubPackets.erase(name);
      throw GenericException("Packet(%s)::%s(): Error creating sub_packet for \"%s\"", mName.c_str(), kMethod,
                             name.c_str());
    }
    sub = std::move(made);
  }
  return *sub;
}

// Integer values are printed in hex. Pointer fields show at most kDumpBytes bytes, so a 20-byte
// field shows 16 bytes followed by the skipping note.
std::ostream& operator<<(std::ostream& out, const Packet& packet) {
  out << "Packet(" << packet.mName << ") size: " << packet.mUsed << "\n";
  // The 64-byte array holds only the formatted pieces; names are streamed directly, so they are
  // never cut short.
  char text[64];
  for (const Packet::Field& field : packet.mOrder) {
    std::snprintf(text, sizeof(text), "  [%u] ", field.index);
    out << text << field.name << " " << TypeName(field.type);
    std::snprintf(text, sizeof(text), " offset: %u length: %u value:", field.offset, field.length);
    out << text;
    if (field.pointer) {
      const uint8_t* bytes = field.read_pointer(packet.mBuffer, field.offset);
      const unsigned shown = field.length < Packet::kDumpBytes ? field.length : Packet::kDumpBytes;
      for (unsigned i = 0; i < shown; ++i) {
        std::snprintf(text, sizeof(text), " %02X", bytes[i]);
        out << text;
      }
      if (field.length > shown) out << " (..skipping the rest of data..)";
    } else {
      std::snprintf(text, sizeof(text), " 0x%X", field.read(packet.mBuffer, field.offset));
      out << text;
    }
    out << "\n";
  }
  return out;
}
