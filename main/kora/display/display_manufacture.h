// The display of the factory test: the camera picture without overlay.
#ifndef MAIN_KORA_DISPLAY_DISPLAY_MANUFACTURE_H_
#define MAIN_KORA_DISPLAY_DISPLAY_MANUFACTURE_H_

#include "main/kora/display/rdisplay.h"

class DisplayManufacture : public RDisplay {
 public:
  using RDisplay::RDisplay;
  ~DisplayManufacture() override;
};

#endif  // MAIN_KORA_DISPLAY_DISPLAY_MANUFACTURE_H_
