#include "main/kora/display/rdisplay.h"

RDisplay::RDisplay() = default;

RDisplay::~RDisplay() = default;

int RDisplay::Init(int /*width*/, int /*height*/, int /*format*/, ScMemOpsS* /*memops*/, int /*layers*/) { return 0; }

void RDisplay::SetDrawData(void* /*data*/) {}

void RDisplay::DrawDisplay(unsigned int /*image*/, bool /*mirror*/) {}

void RDisplay::DrawFB() {}

// No display becomes ready before the display pipeline exists, so no frame
// is ever taken here.
void RDisplay::SetFrame(V4L2BUF_t* /*frame*/) {}

void RDisplay::SetFrame2(V4L2BUF_t* /*frame*/) {}
