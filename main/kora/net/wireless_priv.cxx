/*
 * Sends a named private wireless ioctl to an interface and returns any text result. iwpriv takes
 * an interface, a command name and one optional argument string, and finds the command in the
 * driver's private table. A sub-command is redirected to its unnamed parent entry. iwpriv then
 * packs the argument and puts the data either inside the iwreq itself or behind a pointer to a
 * local buffer. WirelessPrivDriver stands between this logic and the socket, with LibiwPrivDriver
 * doing the libiw calls and the ioctl.
 */
#include "main/kora/net/wireless_priv.h"

#include <iwlib.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>

#include <cstdlib>
#include <cstring>

#include "main/kora/base/device_debug.h"

namespace {

constexpr size_t kBufferSize = 4096;

int PrivSize(int args) { return iw_get_priv_size(args); }

// Packs `text` as the command's arguments; the length in units of the
// argument type, or -1 when they do not fit the declaration.
int PackArguments(const iw_priv_args& command, const char* text, unsigned char* buffer) {
  // set_args carries the argument type and the declared count in separate bit fields.
  const int declared = command.set_args & IW_PRIV_SIZE_MASK;
  int count = 0;
  switch (command.set_args & IW_PRIV_TYPE_MASK) {
    case IW_PRIV_TYPE_CHAR: {
      // No argument packs a single NUL character.
      if (text == nullptr) {
        buffer[0] = '\0';
        count = 1;
        break;
      }
      // Copies the terminating NUL too, capped at the declared size: "abc" with 16 declared gives
      // 4.
      count = static_cast<int>(std::min(std::strlen(text) + 1, static_cast<size_t>(declared)));
      std::memcpy(buffer, text, static_cast<size_t>(count));
      buffer[kBufferSize - 1] = '\0';
      break;
    }
    case IW_PRIV_TYPE_BYTE:
    case IW_PRIV_TYPE_INT: {
      const bool bytes = (command.set_args & IW_PRIV_TYPE_MASK) == IW_PRIV_TYPE_BYTE;
      const char* cursor = text != nullptr ? text : "";
      while (count < declared) {
        char* end = nullptr;
        // Base 0 accepts decimal, hex and octal, so "0x10 5" packs 16 and 5; packing stops at the
        // first non-number or at the declared count.
        const long value = std::strtol(cursor, &end, 0);
        if (end == cursor) break;
        if (bytes) {
          buffer[count] = static_cast<unsigned char>(value);
        } else {
          const __s32 word = static_cast<__s32>(value);
          std::memcpy(buffer + count * sizeof(__s32), &word, sizeof(word));
        }
        ++count;
        cursor = end;
      }
      break;
    }
    default:
      return -1;
  }
  // A fixed-size command needs exactly the declared count, so two numbers for a fixed three fail.
  if ((command.set_args & IW_PRIV_SIZE_FIXED) && count != declared) return -1;
  return count;
}

}  // namespace

// The socket may fail to open; every method then reports failure instead of calling the kernel.
LibiwPrivDriver::LibiwPrivDriver() : mSocket(iw_sockets_open()) {}

LibiwPrivDriver::~LibiwPrivDriver() {
  if (mSocket >= 0) iw_sockets_close(mSocket);
}

bool LibiwPrivDriver::GetPrivInfo(const char* ifname, std::vector<iw_priv_args>* table) {
  if (mSocket < 0) return false;
  iwprivargs* entries = nullptr;
  const int count = iw_get_priv_info(mSocket, ifname, &entries);
  // libiw's array is copied out and then freed; `table` is left untouched when nothing was
  // returned.
  if (count > 0 && entries != nullptr) table->assign(entries, entries + count);
  std::free(entries);
  return count > 0;
}

int LibiwPrivDriver::Ioctl(unsigned int request, iwreq* wrq) {
  if (mSocket < 0) return -1;
  return ioctl(mSocket, request, wrq) < 0 ? -1 : 0;
}

int iwpriv(int argc, const char* const* argv, char* out, size_t outSize, WirelessPrivDriver& driver) {
  // argv[0] is ignored, argv[1] is the interface, argv[2] the command name and argv[3] the
  // optional argument.
  if (argc < 3 || argv == nullptr || argv[1] == nullptr || argv[2] == nullptr) return -1;
  const char* ifname = argv[1];
  const char* name = argv[2];
  const char* argument = argc > 3 ? argv[3] : nullptr;

  std::vector<iw_priv_args> table;
  if (!driver.GetPrivInfo(ifname, &table)) {
    DeviceDebug::Print(DeviceDebug::White, "%-8.16s  no private ioctls.%s\n", ifname, "");
    return -1;
  }
  size_t k = 0;
  while (k < table.size() && std::strncmp(table[k].name, name, IFNAMSIZ) != 0) ++k;
  if (k == table.size()) {
    DeviceDebug::Print(DeviceDebug::White, "Invalid command : %s%s\n", name, "");
    return -1;
  }
  // A sub-ioctl goes through the unnamed ioctl of the same argument types.
  __u32 subcommand = 0;
  size_t offset = 0;
  // Commands numbered below SIOCDEVPRIVATE are sub-command numbers; the real ioctl is the unnamed
  // entry with identical set and get types.
  if (table[k].cmd < SIOCDEVPRIVATE) {
    size_t parent = 0;
    while (parent < table.size() && (table[parent].name[0] != '\0' || table[parent].set_args != table[k].set_args ||
                                     table[parent].get_args != table[k].get_args)) {
      ++parent;
    }
    if (parent == table.size()) {
      DeviceDebug::Print(DeviceDebug::White, "Invalid private ioctl definition for : %s%s\n", name, "");
      return -1;
    }
    subcommand = table[k].cmd;
    // The sub-command takes the first four bytes of the inline data, so the packed arguments start
    // after it.
    offset = sizeof(__u32);
    k = parent;
  }
  const iw_priv_args& command = table[k];

  unsigned char buffer[kBufferSize] = {};
  iwreq wrq;
  std::memset(&wrq, 0, sizeof(wrq));
  // Arguments are packed only when the command declares a type and a non-zero count; otherwise the
  // data length stays 0.
  if ((command.set_args & IW_PRIV_TYPE_MASK) && (command.set_args & IW_PRIV_SIZE_MASK)) {
    const int count = PackArguments(command, argument, buffer);
    if (count < 0) {
      DeviceDebug::Print(DeviceDebug::White, "The command %s needs exactly %d argument(s)...%s\n", name,
                         command.set_args & IW_PRIV_SIZE_MASK, "");
      return -1;
    }
    wrq.u.data.length = static_cast<__u16>(count);
  }
  // Copies at most IFNAMSIZ - 1 characters into a zeroed request, so the name is always
  // terminated.
  std::strncpy(wrq.ifr_name, ifname, IFNAMSIZ - 1);
  // Small fixed arguments travel inline: one int (4 bytes) after a 4-byte sub-command is 8, which
  // fits in IFNAMSIZ (16).
  if ((command.set_args & IW_PRIV_SIZE_FIXED) && PrivSize(command.set_args) + offset <= IFNAMSIZ) {
    // The arguments fit within the request itself.
    if (offset != 0) wrq.u.mode = subcommand;
    std::memcpy(wrq.u.name + offset, buffer, IFNAMSIZ - offset);
  } else if (command.set_args == 0 && (command.get_args & IW_PRIV_SIZE_FIXED) &&
             PrivSize(command.get_args) <= IFNAMSIZ) {
    // A get-only command with a small fixed result gets its answer inline, so only the sub-command
    // needs writing.
    if (offset != 0) wrq.u.mode = subcommand;
  } else {
    // Otherwise the kernel reads and writes the local buffer, and the sub-command travels in the
    // flags.
    wrq.u.data.pointer = buffer;
    wrq.u.data.flags = static_cast<__u16>(subcommand);
  }
  if (driver.Ioctl(command.cmd, &wrq) < 0) {
    DeviceDebug::Print(DeviceDebug::White, "Interface doesn't accept private ioctl...%s\n", "");
    return -1;
  }
  // Only character results are copied to `out`; others are dropped after a successful call.
  if ((command.get_args & IW_PRIV_TYPE_MASK) == IW_PRIV_TYPE_CHAR && (command.get_args & IW_PRIV_SIZE_MASK) &&
      out != nullptr && outSize > 0) {
    size_t length = 0;
    const unsigned char* data = buffer;
    // An inline result has its declared length, capped at IFNAMSIZ; a buffer result has the
    // returned length, capped below the buffer size.
    if ((command.get_args & IW_PRIV_SIZE_FIXED) && PrivSize(command.get_args) <= IFNAMSIZ) {
      data = reinterpret_cast<const unsigned char*>(wrq.u.name);
      length = static_cast<size_t>(command.get_args & IW_PRIV_SIZE_MASK);
      length = std::min(length, static_cast<size_t>(IFNAMSIZ));
    } else {
      length = std::min(static_cast<size_t>(wrq.u.data.length), kBufferSize - 1);
    }
    // The copy stops at the first NUL and at outSize - 1, so `out` is always terminated.
    length = std::min(strnlen(reinterpret_cast<const char*>(data), length), outSize - 1);
    std::memcpy(out, data, length);
    out[length] = '\0';
  }
  return 0;
}

// Opens and closes a fresh socket on each call.
int iwpriv(int argc, const char* const* argv, char* out, size_t outSize) {
  LibiwPrivDriver driver;
  return iwpriv(argc, argv, out, outSize, driver);
}
