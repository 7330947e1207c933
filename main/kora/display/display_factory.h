// Creates and keeps the one TV display. No display kind exists yet, so
// GetDisplay answers null: cameras then hand no frame to a display.
#ifndef MAIN_KORA_DISPLAY_DISPLAY_FACTORY_H_
#define MAIN_KORA_DISPLAY_DISPLAY_FACTORY_H_

#include "main/kora/singleton.h"

class RDisplay;

class DisplayFactory : public Singleton<DisplayFactory> {
 public:
  DisplayFactory() = default;
  virtual ~DisplayFactory();

  DisplayFactory(const DisplayFactory&) = delete;
  DisplayFactory& operator=(const DisplayFactory&) = delete;

  // The kept display; null while the system has no display.
  RDisplay* GetDisplay();

 private:
  RDisplay* mDisplay = nullptr;
};

#endif  // MAIN_KORA_DISPLAY_DISPLAY_FACTORY_H_
