// The persistent log ring of a board root as the independent reader
// (tests/main/kora/system/log_ring_image.py) sees it: "number text" of every
// whole frame (good CRC), in number order.
#ifndef TESTS_SUPPORT_LOG_RING_TEXTS_H_
#define TESTS_SUPPORT_LOG_RING_TEXTS_H_

#include <string>
#include <vector>

class TestRoot;

std::vector<std::string> LogRingTexts(const TestRoot& root);

#endif  // TESTS_SUPPORT_LOG_RING_TEXTS_H_
