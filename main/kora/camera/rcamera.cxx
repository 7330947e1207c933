/*
 * Names the thread by this source path until a subclass constructor sets its own name.
 */
#include "main/kora/camera/rcamera.h"

RCamera::RCamera() { SetClassname("camera/rcamera.cxx"); }

RCamera::~RCamera() = default;
