// SharedManager: creates, maps and hands out the shared state board.
//
// The board is a POSIX shared-memory object created fresh at every start
// (a leftover of an earlier run is removed first), mode 0600, sized to
// SharedData and mapped read-write; SharedData is built in place. Reached
// through Singleton<SharedManager>; Init runs once, at start-up, before any
// other thread.
#ifndef MAIN_KORA_SHARED_MANAGER_H_
#define MAIN_KORA_SHARED_MANAGER_H_

#include <memory>
#include <string>

class SharedData;

namespace boost {
namespace interprocess {
class shared_memory_object;
class mapped_region;
}  // namespace interprocess
}  // namespace boost

class SharedManager {
 public:
  // The object's name on the box (PathRoot::ObjectName adds the board's
  // root under a simulated board or a test).
  static constexpr const char* kObjectName = "FIXGKTNbqaspblKVPEPOH";
  static constexpr unsigned kMode = 0600;

  // Removes an object left under the name (errors ignored).
  SharedManager();
  // Removes the name and releases the mapping; the record itself is not
  // destroyed (the process-wide board is never destroyed while kora7 runs).
  ~SharedManager();
  SharedManager(const SharedManager&) = delete;
  SharedManager& operator=(const SharedManager&) = delete;

  // Creates (create-only), sizes and maps the object and builds SharedData
  // in it. False, with the system's reason logged, when any step fails.
  // A second call after a success does nothing and returns true.
  bool Init();

  // The board; null before a successful Init.
  SharedData* GetMemory() const { return mData; }
  // The process's board (Singleton<SharedManager>) when it exists; null
  // before a successful Init. Never creates the manager.
  static SharedData* Board();

  // The object's name as used here.
  const std::string& GetName() const { return mName; }

 private:
  std::string mName;
  std::unique_ptr<boost::interprocess::shared_memory_object> mObject;
  std::unique_ptr<boost::interprocess::mapped_region> mRegion;
  SharedData* mData = nullptr;
};

#endif  // MAIN_KORA_SHARED_MANAGER_H_
