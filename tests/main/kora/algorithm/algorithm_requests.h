// The algorithm protocol's request identifiers as the tests read them: name
// and payload shape, to print a request the scripted peer received.
#ifndef TESTS_MAIN_KORA_ALGORITHM_REQUESTS_H_
#define TESTS_MAIN_KORA_ALGORITHM_REQUESTS_H_

#include <string>

#include "tests/main/kora/algorithm/algorithm_peer.h"

// "SetCamera_ID 0x10040302", "SetCamera_ImageFPS 30 10", ...
std::string DescribeRequest(const PeerRequest& request);

#endif  // TESTS_MAIN_KORA_ALGORITHM_REQUESTS_H_
