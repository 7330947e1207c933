// The LAN discovery responder: the smartphone app and the PC tool broadcast
// a JSON datagram {"api": "scan", "device_mask": ...} on UDP 8765; when bit 0
// of the mask asks for this kind of device, it answers the sender with a JSON
// text (and its NUL) naming the device, its serial number, model, port and
// versions. Thread "ScanManager" (an InterlockThread), started by the legacy
// interlock server.
#ifndef MAIN_KORA_NET_SCAN_MANAGER_H_
#define MAIN_KORA_NET_SCAN_MANAGER_H_

#include <json-c/json.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "interlock/common/interlock_thread.h"

// The reply record; texts are NUL-terminated 32-byte fields.
struct Message_Scan {
  static constexpr size_t kTextSize = 32;
  char api[kTextSize];
  char protocol_version[kTextSize];
  int protocol_type;
  int device_type;
  int port;
  char serial[kTextSize];
  char model[kTextSize];
  char fw_ver[kTextSize];
  char mcu_ver[kTextSize];
  char board_ver[kTextSize];
  char bootloader_ver[kTextSize];
  char kernel_ver[kTextSize];
  char rootfs_ver[kTextSize];
};

class ScanManager : public InterlockThread {
 public:
  static constexpr int kPort = 8765;
  // Largest datagram read; longer ones are cut.
  static constexpr size_t kDatagramSize = 4096;

  struct JsonDeleter {
    void operator()(json_object* object) const { json_object_put(object); }
  };
  using Json = std::unique_ptr<json_object, JsonDeleter>;

  // What a discovery request asks.
  struct Request {
    std::string protocol_version;
    long long device_mask = 0;
    std::string serial;
  };

  // Opens the socket (setSocket).
  ScanManager();
  ~ScanManager() override;

  // UDP on every address at kPort (SO_REUSEADDR); 1 on success.
  int setSocket();
  int OnCreate() override;
  void OnDestroy() override;
  void Run() override;
  // Stops the thread, then closes the socket.
  void shutdown();
  // As shutdown, then 100 ms of rest.
  void DisConnect();

  // Reads a request of `size` bytes (no terminator needed): true when it is
  // valid JSON whose "api" is "scan"; logs why not otherwise.
  static bool ParseRequest(const char* data, size_t size, Request* out);
  // Whether a request is for this kind of device.
  static bool AsksForThisDevice(const Request& request) { return (request.device_mask & 1) != 0; }
  // The record of this device.
  static void FillReply(Message_Scan* out);
  // The reply object, keys in the order the apps read them.
  static Json ScanResToJson(const Message_Scan& scan);
  // Version texts from the boot command line ("uboot_ver=", 8 characters),
  // the kernel image header (8 bytes at 48 of /dev/nandb) and /rootfs_ver
  // (its first line, at most 14 characters); empty when missing.
  static void getUbootVer(char* out, size_t size);
  static void getKernelVer(char* out, size_t size);
  static void getRootfsVer(char* out, size_t size);

  int GetSocket() const { return mSocket.load(); }

 private:
  // Answers one waiting datagram.
  void ServeOne();

  std::atomic<int> mSocket{-1};
  std::atomic<bool> mRunning{false};
};

#endif  // MAIN_KORA_NET_SCAN_MANAGER_H_
