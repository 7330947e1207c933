#include "main/kora/display/display_factory.h"

#include "main/kora/display/rdisplay.h"

DisplayFactory::~DisplayFactory() { delete mDisplay; }

RDisplay* DisplayFactory::GetDisplay() { return mDisplay; }
