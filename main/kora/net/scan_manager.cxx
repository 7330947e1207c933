/*
 * Runs the LAN discovery responder on a UDP socket bound to kPort. Run polls the socket and hands
 * each waiting datagram to ServeOne. ServeOne parses it with ParseRequest, checks the mask with
 * AsksForThisDevice, builds the record with FillReply and turns it into JSON with ScanResToJson.
 * FillReply reads the boot command line, the kernel header and the rootfs file for the version
 * texts. The socket descriptor is shared with the thread through an atomic. shutdown stops the
 * thread before it closes that descriptor.
 */
#include "main/kora/net/scan_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "main/kora/base/device_debug.h"
#include "main/kora/base/text_copy.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/version.h"
#include "platform/path_root.h"

namespace {

// Each round polls for kWaitMs; a round with no datagram then sleeps kIdleMs, so an idle loop
// turns over about once a second.
constexpr int kWaitMs = 500;
constexpr unsigned kIdleMs = 500;
constexpr unsigned kSettleMs = 100;
// What this device calls itself in a reply.
constexpr char kApi[] = "scan";
constexpr char kProtocolVersion[] = "1.0";
constexpr int kProtocolType = 1;
constexpr int kDeviceType = 18;
constexpr int kReplyPort = 80;
constexpr char kModel[] = "kora22_basic";
// Lengths of the version texts.
constexpr size_t kUbootVerLength = 8;
// Only the first 511 characters of the boot command line are searched for the U-Boot key.
constexpr size_t kCmdlineLine = 511;
constexpr size_t kKernelHeaderSize = 128;
constexpr size_t kKernelVerOffset = 48;
constexpr size_t kKernelVerLength = 8;
constexpr size_t kRootfsVerLength = 14;

// The first line of a file under the root, at most `limit` characters; empty
// when the file is missing.
std::string FirstLine(const char* devicePath, size_t limit) {
  std::ifstream file(PathRoot::Resolve(devicePath));
  std::string line;
  if (!file || !std::getline(file, line)) return "";
  if (line.size() > limit) line.resize(limit);
  return line;
}

// Empty both for a missing key and for a value that is not a string, so a request without "api"
// fails the compare with kApi.
std::string StringMember(json_object* object, const char* key) {
  json_object* value = nullptr;
  if (!json_object_object_get_ex(object, key, &value) || !json_object_is_type(value, json_type_string)) return "";
  return json_object_get_string(value);
}

}  // namespace

ScanManager::ScanManager() { setSocket(); }

ScanManager::~ScanManager() { shutdown(); }

// On any failure the socket installed before, if any, stays in place. SO_REUSEADDR lets this
// socket bind kPort while an earlier one is still open, as when OnCreate runs after the
// constructor.
int ScanManager::setSocket() {
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return 0;
  const int on = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    DeviceDebug::Print(DeviceDebug::Red, "udp setsockopt%s\n", "");
    close(sock);
    return 0;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(kPort);
  if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    DeviceDebug::Print(DeviceDebug::Red, "udp bind failed%s\n", "");
    close(sock);
    return 0;
  }
  // Installs the new descriptor and closes the one it replaces, so a repeated call does not leak a
  // socket.
  const int before = mSocket.exchange(sock);
  if (before >= 0) close(before);
  DeviceDebug::Print(DeviceDebug::White, "LAN discovery socket %d on UDP %d%s\n", sock, kPort, "");
  Sleep(kSettleMs);
  return 1;
}

int ScanManager::OnCreate() {
  setSocket();
  return 0;
}

void ScanManager::OnDestroy() { shutdown(); }

void ScanManager::shutdown() {
  // The socket is closed only once the thread that waits on it has ended.
  mRunning.store(false);
  StopUntilExit();
  // Swapping in -1 makes a second shutdown (OnDestroy, then the destructor) close nothing.
  const int sock = mSocket.exchange(-1);
  if (sock >= 0) close(sock);
}

void ScanManager::DisConnect() {
  shutdown();
  Sleep(kSettleMs);
}

void ScanManager::Run() {
  mRunning.store(true);
  while (mRunning.load() && !IsStopping()) {
    const int sock = mSocket.load();
    // The socket is -1 once shutdown has run or no bind succeeded; the thread then ends instead of
    // polling a closed descriptor.
    if (sock < 0) {
      DeviceDebug::Print(DeviceDebug::Red, "m_nSocket Break ! %s\n", "");
      break;
    }
    pollfd ready{sock, POLLIN, 0};
    // A time-out (0) and a poll error (-1) are treated alike: rest, then try again.
    if (poll(&ready, 1, kWaitMs) <= 0) {
      Sleep(kIdleMs);
      continue;
    }
    ServeOne();
  }
  mRunning.store(false);
}

void ScanManager::ServeOne() {
  const int sock = mSocket.load();
  // Zero-filled, so the strnlen below stops inside the buffer even when the datagram is shorter
  // than the buffer.
  std::vector<char> buffer(kDatagramSize, '\0');
  sockaddr_in sender{};
  socklen_t senderSize = sizeof(sender);
  const ssize_t size = recvfrom(sock, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &senderSize);
  if (size < 0) return;

  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &sender.sin_addr, address, sizeof(address));
  DeviceDebug::Print(DeviceDebug::White, "svr search %s:%d  %dbyte%s\n", address, ntohs(sender.sin_port),
                     static_cast<int>(size), "");
  // The datagram carries no terminator of its own: print and parse by length.
  DeviceDebug::Print(DeviceDebug::White, "scan recv buf :%.*s%s\n", static_cast<int>(strnlen(buffer.data(), size)),
                     buffer.data(), "");

  Request request;
  // Datagrams that are not valid requests, or that leave bit 0 of the mask clear, get no answer at
  // all.
  if (!ParseRequest(buffer.data(), static_cast<size_t>(size), &request) || !AsksForThisDevice(request)) return;

  DeviceDebug::Print(DeviceDebug::Green, "Device KORA22%s\n", "");
  Message_Scan scan;
  FillReply(&scan);
  const Json reply = ScanResToJson(scan);
  const char* text = json_object_to_json_string(reply.get());
  // The text with its terminating NUL.
  sendto(sock, text, std::strlen(text) + 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sender), senderSize);
}

bool ScanManager::ParseRequest(const char* data, size_t size, Request* out) {
  // The text ends at the datagram's end or its first NUL.
  const size_t length = strnlen(data, size);
  // The tokener is used instead of a one-shot parse so that the text length can be given and the
  // error read back. A datagram cut off inside an object ends in json_tokener_continue and is
  // rejected below.
  json_tokener* tokener = json_tokener_new();
  if (tokener == nullptr) return false;
  const Json root(json_tokener_parse_ex(tokener, data, static_cast<int>(length)));
  const json_tokener_error error = json_tokener_get_error(tokener);
  json_tokener_free(tokener);
  if (root == nullptr || error != json_tokener_success || !json_object_is_type(root.get(), json_type_object)) {
    DeviceDebug::Print(DeviceDebug::Red, "json parsing error, %s%s\n",
                       error != json_tokener_success ? json_tokener_error_desc(error) : "not an object", "");
    return false;
  }
  const std::string api = StringMember(root.get(), "api");
  if (api != kApi) {
    DeviceDebug::Print(DeviceDebug::Red, "invalid api %s%s\n", api.c_str(), "");
    return false;
  }
  out->protocol_version = StringMember(root.get(), "protocol_version");
  out->serial = StringMember(root.get(), "serial");
  json_object* mask = nullptr;
  // An absent mask counts as 0, which AsksForThisDevice turns down.
  out->device_mask = json_object_object_get_ex(root.get(), "device_mask", &mask) ? json_object_get_int64(mask) : 0;
  return true;
}

void ScanManager::FillReply(Message_Scan* out) {
  // Zeroing first leaves board_ver, which nothing here fills, as an empty text in the reply.
  std::memset(out, 0, sizeof(*out));
  CopyText(out->api, kApi);
  CopyText(out->protocol_version, kProtocolVersion);
  out->protocol_type = kProtocolType;
  out->device_type = kDeviceType;
  out->port = kReplyPort;
  CopyText(out->serial, ConfigManager::Instance()->GetSerial().c_str());
  CopyText(out->model, kModel);
  CopyText(out->fw_ver, KORA_VERSION);
  int major = 0;
  int minor = 0;
  if (SharedData* board = SharedManager::Board()) board->GetMicomVersion(major, minor);
  // Without the board's shared data the MCU version is sent as "0.0"; with major 2 and minor 15 it
  // reads "2.15".
  std::snprintf(out->mcu_ver, sizeof(out->mcu_ver), "%d.%d", major, minor);
  getUbootVer(out->bootloader_ver, sizeof(out->bootloader_ver));
  getKernelVer(out->kernel_ver, sizeof(out->kernel_ver));
  getRootfsVer(out->rootfs_ver, sizeof(out->rootfs_ver));
}

ScanManager::Json ScanManager::ScanResToJson(const Message_Scan& scan) {
  Json object(json_object_new_object());
  // Each text passes through CopyField with kTextSize as its bound before it becomes a JSON
  // string.
  const auto text = [&](const char* key, const char* field) {
    char bounded[Message_Scan::kTextSize];
    CopyField(bounded, sizeof(bounded), field, Message_Scan::kTextSize);
    json_object_object_add(object.get(), key, json_object_new_string(bounded));
  };
  const auto number = [&](const char* key, int value) {
    json_object_object_add(object.get(), key, json_object_new_int(value));
  };
  text("api", scan.api);
  text("protocol_version", scan.protocol_version);
  number("protocol_type", scan.protocol_type);
  number("device_type", scan.device_type);
  number("port", scan.port);
  text("serial", scan.serial);
  text("model", scan.model);
  text("fw_ver", scan.fw_ver);
  text("mcu_ver", scan.mcu_ver);
  text("board_ver", scan.board_ver);
  text("bootloader_ver", scan.bootloader_ver);
  text("kernel_ver", scan.kernel_ver);
  text("rootfs_ver", scan.rootfs_ver);
  return object;
}

void ScanManager::getUbootVer(char* out, size_t size) {
  static const char kKey[] = "uboot_ver=";
  const std::string line = FirstLine("/proc/cmdline", kCmdlineLine);
  const size_t at = line.find(kKey);
  // With "quiet uboot_ver=AB12CD34 rootwait", at points to the key, sizeof(kKey) - 1 = 10 skips
  // it, and the 8 characters "AB12CD34" are taken; a value at the end of the line may yield fewer.
  const std::string version = at == std::string::npos ? "" : line.substr(at + sizeof(kKey) - 1, kUbootVerLength);
  CopyText(out, size, version.c_str());
  DeviceDebug::Print(DeviceDebug::White, "Get Uboot Ver %s %s\n", out, "");
}

void ScanManager::getKernelVer(char* out, size_t size) {
  char header[kKernelHeaderSize] = {};
  std::ifstream nand(PathRoot::Resolve("/dev/nandb"), std::ios::binary);
  if (nand) nand.read(header, sizeof(header));
  // After a short read the stream is failed and gcount gives the bytes read; a file that did not
  // open gives 0.
  const size_t got = nand ? sizeof(header) : static_cast<size_t>(nand.gcount());
  // The version occupies bytes 48 to 55, so at least 56 bytes must have been read.
  if (got >= kKernelVerOffset + kKernelVerLength) {
    CopyField(out, size, header + kKernelVerOffset, kKernelVerLength);
  } else {
    CopyText(out, size, "");
  }
  DeviceDebug::Print(DeviceDebug::White, "Get Kernel Ver %s %s\n", out, "");
}

void ScanManager::getRootfsVer(char* out, size_t size) {
  // The first line of the file, cut to 14 characters.
  CopyText(out, size, FirstLine("/rootfs_ver", kRootfsVerLength).c_str());
  DeviceDebug::Print(DeviceDebug::White, "Get RootFS Ver %s %s\n", out, "");
}
