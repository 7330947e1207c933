/*
 * Packet helpers and the component table shared by interlock components. A packet is a fixed-size
 * header (Stx, message type, direction, source and destination IDs, body length) followed by that
 * many body bytes. The helpers build headers, copy packets to and from byte buffers, and send them
 * whole over a socket. mTable and mAlive stay index-aligned under mTableMutex, which also guards
 * the own ID and the system lock; methods ending in Locked expect it held. Each Waitable pairs a
 * flag and a pending bit with a condition variable, so one thread can wake another that waits with
 * a time bound.
 */
#include "interlock/common/interlock_api_common.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "interlock/common/interlock_log.h"
#include "main/kora/base/byte_codec.h"
#include "main/kora/base/text_copy.h"

namespace {

// IDs are model * 1000 + suffix, so id / 1000 gives the model.
constexpr uint32_t kModelSpan = 1000;
// Suffixes handed out run 1..244.
constexpr uint32_t kLastFreeSuffix = 243;

void FormatIPv4(uint32_t hostOrder, char* out, size_t size) {
  std::snprintf(out, size, "%u.%u.%u.%u", hostOrder >> 24, (hostOrder >> 16) & 0xFF, (hostOrder >> 8) & 0xFF,
                hostOrder & 0xFF);
}

// Zeroes the header first, so fields not set here, such as the destination, start at 0.
void FillHeader(_commonheader* out, int type, uint8_t direction, uint32_t src, uint32_t length) {
  std::memset(out, 0, sizeof(*out));
  std::memcpy(out->Stx, interlock::kStx, sizeof(out->Stx));
  out->APIMsgType = static_cast<uint8_t>(type);
  out->Direction = direction;
  out->set_src(src);
  out->NextPacket = 0;
  out->set_length(length);
}

}  // namespace

InterlockAPICOMMON::InterlockAPICOMMON() { mInform.flag = true; }

InterlockAPICOMMON::~InterlockAPICOMMON() = default;

// --- Frames ---

void InterlockAPICOMMON::MakeReqHeader(_commonheader* out, int type, uint32_t length, uint32_t dst) const {
  FillHeader(out, type, interlock::kRequest, getOwnComponentID(), length);
  out->set_dst(dst);
}

// The request's source bytes become the destination, so the reply goes back to its sender with the
// same message type.
void InterlockAPICOMMON::MakeResHeaderPacket(_commonheader* out, const _commonpacket& req, uint32_t length) const {
  FillHeader(out, req.header.APIMsgType, interlock::kResponse, getOwnComponentID(), length);
  std::memcpy(out->DstComponentID, req.header.SrcComponentID, sizeof(out->DstComponentID));
}

// Returns the bytes written. It returns 0 when out is null, the body holds fewer bytes than the
// header's length, or out is too small for header plus body.
size_t InterlockAPICOMMON::CopyPacket(uint8_t* out, size_t size, const _commonpacket& p) const {
  const size_t length = p.header.length();
  if (out == nullptr || p.body.size() < length || size < interlock::kHeaderSize + length) return 0;
  std::memcpy(out, &p.header, interlock::kHeaderSize);
  if (length > 0) std::memcpy(out + interlock::kHeaderSize, p.body.data(), length);
  return interlock::kHeaderSize + length;
}

// Returns 1 on success. It returns 0 when the buffer is null, shorter than a header, lacks the
// Stx, or declares more body than follows; bytes past the body are ignored.
int InterlockAPICOMMON::convertBuff2Packet(const uint8_t* buf, size_t size, _commonpacket* out) const {
  if (buf == nullptr || size < interlock::kHeaderSize || std::memcmp(buf, interlock::kStx, 4) != 0) {
    InterlockLog::Print("Invaild Stx!!\n");
    return 0;
  }
  std::memcpy(&out->header, buf, interlock::kHeaderSize);
  const size_t length = out->header.length();
  // size was already checked to hold a header, so this subtraction does not wrap.
  if (length > size - interlock::kHeaderSize) {
    InterlockLog::Print("Length %zu beyond the %zu bytes received\n", length, size);
    return 0;
  }
  out->body.assign(buf + interlock::kHeaderSize, buf + interlock::kHeaderSize + length);
  return 1;
}

// Loops until all len bytes are out, retrying on EINTR; MSG_NOSIGNAL keeps a closed peer from
// raising SIGPIPE. A zero-byte send or any other error returns 0, possibly after part of the data
// went out.
int InterlockAPICOMMON::SendMSG(int sock, const void* buf, size_t len) const {
  const auto* bytes = static_cast<const uint8_t*>(buf);
  size_t sent = 0;
  while (sent < len) {
    const ssize_t count = send(sock, bytes + sent, len - sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      InterlockLog::Print("TCP Send Error\n");
      return 0;
    }
    sent += static_cast<size_t>(count);
  }
  return 1;
}

void InterlockAPICOMMON::printDebug(int sock, const _commonpacket& p) const {
  const _commonheader& h = p.header;
  InterlockLog::Print("pSock : [%d] \n", sock);
  InterlockLog::Print("pPacket->header.Stx : [%X]\n", bytecodec::GetBe32(h.Stx));
  InterlockLog::Print("pPacket->header.APIMsgType : [%X]\n", h.APIMsgType);
  InterlockLog::Print("pPacket->header.Direction : [%X]\n", h.Direction);
  InterlockLog::Print("pPacket->header.SrcComponentID : [%06u]\n", h.src());
  InterlockLog::Print("pPacket->header.DstComponentID : [%06u]\n", h.dst());
  InterlockLog::Print("pPacket->header.NextPacket : [%X]\n", h.NextPacket);
  InterlockLog::Print("pPacket->header.Length : [%X]\n", h.length());
}

// --- Component table ---

uint32_t InterlockAPICOMMON::createComponentIDLocked(_model_type m) const {
  // Returns one past the run of suffixes 1, 2, 3 ... met in table order for model m. The walk
  // stops at a gap, a repeat or a suffix above 243, so 244 is the highest result. For model 2 with
  // 2001, 2002, 2004 in that order, it returns 2003; a model with no entries gives 2001.
  const uint32_t base = kModelSpan * static_cast<uint32_t>(m);
  uint32_t last = 0;
  for (const _componentTable& entry : mTable) {
    if (entry.id / kModelSpan != static_cast<uint32_t>(m)) continue;
    const uint32_t suffix = entry.id - base;
    if (suffix > kLastFreeSuffix || suffix <= last || suffix > last + 1) break;
    last = suffix;
  }
  return base + last + 1;
}

uint32_t InterlockAPICOMMON::createComponentID(_model_type m) const {
  std::lock_guard<std::mutex> lock(mTableMutex);
  return createComponentIDLocked(m);
}

// Master devices get the fixed master suffix, and others get the next free ID at this moment. The
// entry is not added to the table here.
_componentTable InterlockAPICOMMON::mkComponentTable(_model_type m, _device_type d, bool calib, uint32_t ip) const {
  _componentTable entry;
  entry.id = d == interlock::kMasterDevice ? kModelSpan * static_cast<uint32_t>(m) + interlock::kMasterSuffix
                                           : createComponentID(m);
  entry.ip = ip;
  entry.calib = calib ? 1 : 0;
  entry.info_done = 0;
  return entry;
}

void InterlockAPICOMMON::delComponentTableLocked(uint32_t id) {
  // Walks backward, so erasing at i does not shift entries still to be visited. The alive entry at
  // the same index is removed too, which keeps both lists aligned.
  for (size_t i = mTable.size(); i-- > 0;) {
    if (mTable[i].id != id) continue;
    mTable.erase(mTable.begin() + static_cast<std::ptrdiff_t>(i));
    if (i < mAlive.size()) mAlive.erase(mAlive.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void InterlockAPICOMMON::addComponentTable(const _componentTable& e) {
  bool replaced = false;
  {
    std::lock_guard<std::mutex> lock(mTableMutex);
    for (const _componentTable& entry : mTable) {
      if (entry.id == e.id) return;
    }
    // Only the last entry's IP is compared. When it matches, that entry is removed before the new
    // one is appended.
    if (!mTable.empty() && mTable.back().ip == e.ip) {
      delComponentTableLocked(mTable.back().id);
      replaced = true;
    }
    _componentTable added = e;
    added.info_done = 0;
    mTable.push_back(added);
    mAlive.push_back({added.id, added.ip, added.calib, added.info_done, interlock::kAliveCountOnAdd});
  }
  // Displayed after the lock is released, because DisplayComponentTable takes the same mutex again
  // through ComponentTable.
  if (replaced) DisplayComponentTable();
  InterlockLog::Print("Add Component Table ID : [%06u] IP : [%X]\n", e.id, e.ip);
  DisplayComponentTable();
}

void InterlockAPICOMMON::delComponentTable(const _componentTable& e) {
  {
    std::lock_guard<std::mutex> lock(mTableMutex);
    delComponentTableLocked(e.id);
  }
  DisplayComponentTable();
}

int InterlockAPICOMMON::getNextComponentTable(int* cursor, _componentTable* io) const {
  // *cursor: 0 before the walk, k > 0 when index k - 1 comes next, -1 after
  // the first entry was handed out. Indices below the one just returned
  // stay valid when the caller deletes that entry.
  if (cursor == nullptr || io == nullptr || *cursor < 0) return 0;
  std::lock_guard<std::mutex> lock(mTableMutex);
  // std::min keeps the cursor in range after entries were removed. With three entries, cursor 0
  // yields index 2 and sets cursor 2; then index 1 and cursor 1; then index 0 and cursor -1; the
  // next call returns 0. The walk also stops when the entry found has the ID already in *io.
  const size_t next = *cursor == 0 ? mTable.size() : std::min(static_cast<size_t>(*cursor), mTable.size());
  if (next == 0) return 0;
  const _componentTable& entry = mTable[next - 1];
  if (entry.id == io->id) return 0;
  *io = entry;
  *cursor = next - 1 == 0 ? -1 : static_cast<int>(next - 1);
  return 1;
}

void InterlockAPICOMMON::SetInfoDone(uint32_t id) {
  std::lock_guard<std::mutex> lock(mTableMutex);
  for (_componentTable& entry : mTable) {
    if (entry.id == id) entry.info_done = 1;
  }
}

// The own ID answers with loopback text without a table lookup. An unknown ID returns 0.
int InterlockAPICOMMON::getComponentIP(uint32_t id, char* out, size_t size) const {
  if (out == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mTableMutex);
  if (id == mOwnComponentID) {
    CopyText(out, size, "127.0.0.1");
    return 1;
  }
  for (const _componentTable& entry : mTable) {
    if (entry.id == id) {
      FormatIPv4(entry.ip, out, size);
      return 1;
    }
  }
  return 0;
}

// Works on a copy, so logging runs without holding the table lock. Sixteen bytes fit the longest
// dotted address plus its terminator.
void InterlockAPICOMMON::DisplayComponentTable() const {
  const std::vector<_componentTable> table = ComponentTable();
  InterlockLog::Print("========================= Interlock Component Table[%zu] =========================\n",
                      table.size());
  for (const _componentTable& entry : table) {
    char ip[16];
    FormatIPv4(entry.ip, ip, sizeof(ip));
    InterlockLog::Print("Component ID : %06u\tComponent IP : %s\tComponent Calib : %d\n", entry.id, ip, entry.calib);
  }
  InterlockLog::Print("%s\n", std::string(80, '=').c_str());
}

// The alive entry is found by the table entry's index, which relies on both lists staying aligned.
// Returns false when the ID is absent.
bool InterlockAPICOMMON::setComponentAlive(uint32_t id, int32_t count) {
  std::lock_guard<std::mutex> lock(mTableMutex);
  for (size_t i = 0; i < mTable.size() && i < mAlive.size(); ++i) {
    if (mTable[i].id != id) continue;
    mAlive[i].alive = count;
    return true;
  }
  return false;
}

// Counts down but not below 0, and returns the new count. -1 marks an absent ID, which sets it
// apart from an expired count of 0.
int32_t InterlockAPICOMMON::decComponentAlive(uint32_t id) {
  std::lock_guard<std::mutex> lock(mTableMutex);
  for (size_t i = 0; i < mTable.size() && i < mAlive.size(); ++i) {
    if (mTable[i].id != id) continue;
    if (mAlive[i].alive > 0) --mAlive[i].alive;
    return mAlive[i].alive;
  }
  return -1;
}

bool InterlockAPICOMMON::sortTableByID(const _componentTable& a, const _componentTable& b) { return a.id > b.id; }

std::vector<_componentTable> InterlockAPICOMMON::ComponentTable() const {
  std::lock_guard<std::mutex> lock(mTableMutex);
  return mTable;
}

std::vector<_componentAlive> InterlockAPICOMMON::AliveList() const {
  std::lock_guard<std::mutex> lock(mTableMutex);
  return mAlive;
}

// --- Flags and waits ---

void InterlockAPICOMMON::setOwnComponentID(uint32_t id) {
  std::lock_guard<std::mutex> lock(mTableMutex);
  mOwnComponentID = id;
}

uint32_t InterlockAPICOMMON::getOwnComponentID() const {
  std::lock_guard<std::mutex> lock(mTableMutex);
  return mOwnComponentID;
}

void InterlockAPICOMMON::setInterlockSystem_Lock(bool locked) {
  std::lock_guard<std::mutex> lock(mTableMutex);
  mSystemLock = locked;
}

bool InterlockAPICOMMON::getInterlockSystem_Lock() const {
  std::lock_guard<std::mutex> lock(mTableMutex);
  return mSystemLock;
}

void InterlockAPICOMMON::setDevType(_device_type type) { mDevType.store(type); }
_device_type InterlockAPICOMMON::getDevType() const { return mDevType.load(); }
void InterlockAPICOMMON::setModelType(_model_type type) { mModelType.store(type); }
_model_type InterlockAPICOMMON::getModelType() const { return mModelType.load(); }
void InterlockAPICOMMON::setCalibrarion(uint8_t calib) { mCalib.store(calib); }
uint8_t InterlockAPICOMMON::getCalibrarion() const { return mCalib.load(); }

void InterlockAPICOMMON::SetFlag(Waitable& w, bool flag) {
  std::lock_guard<C11Mutex<std::mutex>> lock(w.lock);
  w.flag = flag;
}

bool InterlockAPICOMMON::GetFlag(const Waitable& w) {
  std::lock_guard<C11Mutex<std::mutex>> lock(w.lock);
  return w.flag;
}

// pending is set under the lock before notifying, so a waiter testing it cannot miss the wake-up.
void InterlockAPICOMMON::WakeUp(Waitable& w) {
  {
    std::lock_guard<C11Mutex<std::mutex>> lock(w.lock);
    w.pending = true;
  }
  w.condition.notify_one();
}

// A WakeUp that came before the wait still counts, since pending stays set until a wait consumes
// it. The flag records whether this wait was woken, so a timeout leaves it false.
bool InterlockAPICOMMON::WaitFor(Waitable& w, std::chrono::milliseconds bound) {
  std::unique_lock<C11Mutex<std::mutex>> lock(w.lock);
  const bool woken = w.condition.wait_for(lock, bound, [&w] { return w.pending; });
  w.pending = false;
  w.flag = woken;
  return woken;
}

void InterlockAPICOMMON::setInformFlag(bool flag) { SetFlag(mInform, flag); }
bool InterlockAPICOMMON::getInformFlag() const { return GetFlag(mInform); }
void InterlockAPICOMMON::setInformInterlockDone(bool flag) { SetFlag(mInterlockDone, flag); }
bool InterlockAPICOMMON::getInformInterlockDone() const { return GetFlag(mInterlockDone); }
void InterlockAPICOMMON::InformWakeUp() { WakeUp(mInform); }
void InterlockAPICOMMON::InformDoneWakeUp() { WakeUp(mInterlockDone); }
bool InterlockAPICOMMON::WaitForInform() { return WaitFor(mInform, kInformWait); }
bool InterlockAPICOMMON::WaitForInterlockDone() { return WaitFor(mInterlockDone, kInterlockDoneWait); }

// Clears the done flag first. It then wakes the inform waiter on the master component and the done
// waiter on any other; the 1000 here is the same span as kModelSpan.
void InterlockAPICOMMON::setSystemLockAndNoti() {
  setInformInterlockDone(false);
  if (getOwnComponentID() % 1000 == interlock::kMasterSuffix) {
    InformWakeUp();
  } else {
    InformDoneWakeUp();
  }
}
