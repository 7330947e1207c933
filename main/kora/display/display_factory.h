// Creates and keeps the one TV display: DisplayManufacture (no overlay) in
// the factory-test service mode, DisplayDSM (the monitoring overlay) in
// every other.
#ifndef MAIN_KORA_DISPLAY_DISPLAY_FACTORY_H_
#define MAIN_KORA_DISPLAY_DISPLAY_FACTORY_H_

#include <mutex>

#include "main/kora/base/singleton.h"

class RDisplay;

class DisplayFactory : public Singleton<DisplayFactory> {
 public:
  DisplayFactory() = default;
  // Deletes the display (which stops its thread and frees its buffers).
  virtual ~DisplayFactory();

  DisplayFactory(const DisplayFactory&) = delete;
  DisplayFactory& operator=(const DisplayFactory&) = delete;

  // The kept display, created on the first call by the service operation
  // mode of the shared state board.
  RDisplay* GetDisplay();
  // The kept display; null when none was created (shut-down and the
  // cameras use this, so they never create one).
  RDisplay* KeptDisplay();

 private:
  std::mutex mMutex;
  RDisplay* mDisplay = nullptr;
};

#endif  // MAIN_KORA_DISPLAY_DISPLAY_FACTORY_H_
