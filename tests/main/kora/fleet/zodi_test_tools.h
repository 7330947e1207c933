// Independent readers for the ZodiTech tests: the queue file through
// zodi_queue_reader.py, a packet text through the simulated server's own
// splitter (sim/fleet/zodi_packet.py), and the card's queue files.
#ifndef TESTS_MAIN_KORA_FLEET_ZODI_TEST_TOOLS_H_
#define TESTS_MAIN_KORA_FLEET_ZODI_TEST_TOOLS_H_

#include <nlohmann/json.hpp>
#include <string>

class TestRoot;

namespace zodi_test {

// The queue file at a host path: "count", "read", "write", "wrap",
// "checksum", "raw" (the header's bytes in hex) and "packets".
nlohmann::json ReadQueue(const std::string& hostPath);
// The fields of a packet text by name ("terminal", "latitude" ...), or an
// object with "error" when the server would not take it.
nlohmann::json SplitPacket(const std::string& packet);
// Both queue files of the root's card, sparse and all zero, as the card's
// formatter lays them out.
void MakeQueueFiles(const TestRoot& root);

}  // namespace zodi_test

#endif  // TESTS_MAIN_KORA_FLEET_ZODI_TEST_TOOLS_H_
