// The common interlock layer of kora7's legacy server and the interlock
// daemon: builds, parses and copies frames, keeps the component table with
// its alive list, the flags and the two waits (for a component's inform and
// for the interlock-done cycle).
//
// Several threads use one object (the daemon's device manager and one thread
// per client): the table, the alive list, the own ID and the system-lock flag
// share one mutex; walks hand out copies and nothing is printed or sent under
// it. A wake-up that comes before its wait is kept (pending) and ends the
// next wait at once.
#ifndef INTERLOCK_COMMON_INTERLOCK_API_COMMON_H_
#define INTERLOCK_COMMON_INTERLOCK_API_COMMON_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "interlock/common/interlock_component.h"
#include "interlock/common/interlock_frame.h"
#include "main/kora/base/c11_mutex.h"

class InterlockAPICOMMON {
 public:
  static constexpr std::chrono::milliseconds kInformWait{1000};
  static constexpr std::chrono::milliseconds kInterlockDoneWait{5000};

  InterlockAPICOMMON();
  virtual ~InterlockAPICOMMON();
  InterlockAPICOMMON(const InterlockAPICOMMON&) = delete;
  InterlockAPICOMMON& operator=(const InterlockAPICOMMON&) = delete;

  // --- Frames ---
  // A request header: type, Direction 0, source the own ID, dst, Length.
  void MakeReqHeader(_commonheader* out, int type, uint32_t length, uint32_t dst) const;
  // The reply header to `req`: its type, Direction 1, source the own ID,
  // destination the request's source bytes as they came, Length.
  void MakeResHeaderPacket(_commonheader* out, const _commonpacket& req, uint32_t length) const;
  // Writes the header and Length bytes of p's body into out; the frame's
  // size, or 0 when out (of `size` bytes) or the body is too small.
  size_t CopyPacket(uint8_t* out, size_t size, const _commonpacket& p) const;
  // Parses the frame in buf (`size` bytes received): 1 with the header and a
  // copy of the Length bytes after it, 0 without the start mark ("Invaild
  // Stx!!") or when Length + 19 exceeds size.
  int convertBuff2Packet(const uint8_t* buf, size_t size, _commonpacket* out) const;
  // Sends all len bytes (never raising SIGPIPE); 1 when all went out, else
  // "TCP Send Error" and 0.
  int SendMSG(int sock, const void* buf, size_t len) const;
  // Prints the header's fields.
  void printDebug(int sock, const _commonpacket& p) const;

  // --- Component table ---
  // The next free ID of model m (1000 x m + the first free suffix 1..244).
  uint32_t createComponentID(_model_type m) const;
  // A new entry: a master gets suffix 255, others createComponentID(m).
  _componentTable mkComponentTable(_model_type m, _device_type d, bool calib, uint32_t ip) const;
  // Adds e unless its ID is present; the last entry goes first when it has
  // e's IP. Prints the table.
  void addComponentTable(const _componentTable& e);
  // Removes every entry with e's ID and the alive entry at its index.
  void delComponentTable(const _componentTable& e);
  // Walks the table from its last entry to its first: start with *cursor 0
  // and io cleared; each call copies the next entry into io and returns 1;
  // 0 at the end, or (without moving) when the entry's ID is io's. The
  // caller may delete the entry just returned before the next call.
  int getNextComponentTable(int* cursor, _componentTable* io) const;
  void SetInfoDone(uint32_t id);
  // "127.0.0.1" for the own ID, else the entry's dotted address; 1, or 0
  // (out untouched) when the ID is unknown.
  int getComponentIP(uint32_t id, char* out, size_t size) const;
  void DisplayComponentTable() const;
  // Descending by ID.
  static bool sortTableByID(const _componentTable& a, const _componentTable& b);
  // Sets the alive count of `id`'s entry; false when the table has none.
  bool setComponentAlive(uint32_t id, int32_t count);
  // Lowers the alive count of `id`'s entry by one and returns what is left;
  // -1 when the table has no such entry.
  int32_t decComponentAlive(uint32_t id);
  // Copies of the table and of the alive list.
  std::vector<_componentTable> ComponentTable() const;
  std::vector<_componentAlive> AliveList() const;

  // --- Flags and waits ---
  void setOwnComponentID(uint32_t id);
  uint32_t getOwnComponentID() const;
  void setInterlockSystem_Lock(bool locked);
  bool getInterlockSystem_Lock() const;
  void setDevType(_device_type type);
  _device_type getDevType() const;
  void setModelType(_model_type type);
  _model_type getModelType() const;
  void setCalibrarion(uint8_t calib);
  uint8_t getCalibrarion() const;
  void setInformFlag(bool flag);
  bool getInformFlag() const;
  void setInformInterlockDone(bool flag);
  bool getInformInterlockDone() const;
  void InformWakeUp();
  void InformDoneWakeUp();
  // Wait up to 1 s (5 s) for a wake-up; the inform (interlock-done) flag then
  // says whether one came, and so does the result.
  bool WaitForInform();
  bool WaitForInterlockDone();
  // Clears the interlock-done flag and wakes the inform wait on a master
  // (own ID ending in 255), else the interlock-done wait.
  void setSystemLockAndNoti();

 private:
  // One wait: a flag, whether a wake-up is pending, and its condition.
  struct Waitable {
    explicit Waitable(const char* name) : lock(name) {}
    mutable C11Mutex<std::mutex> lock;
    std::condition_variable_any condition;
    bool flag = false;
    bool pending = false;
  };
  static void WakeUp(Waitable& w);
  static bool WaitFor(Waitable& w, std::chrono::milliseconds bound);
  static void SetFlag(Waitable& w, bool flag);
  static bool GetFlag(const Waitable& w);

  uint32_t createComponentIDLocked(_model_type m) const;
  void delComponentTableLocked(uint32_t id);

  std::atomic<_device_type> mDevType{0};
  std::atomic<_model_type> mModelType{0};
  std::atomic<uint8_t> mCalib{0};
  Waitable mInform{"interlock inform"};
  Waitable mInterlockDone{"interlock done"};

  mutable std::mutex mTableMutex;
  bool mSystemLock = false;
  uint32_t mOwnComponentID = 0;
  std::vector<_componentTable> mTable;
  std::vector<_componentAlive> mAlive;
};

#endif  // INTERLOCK_COMMON_INTERLOCK_API_COMMON_H_
