// kora7's D-Bus service as vistra sees it, for vistra's tests: owns
// "kora7.method.servicemgr", answers "read" with the settings text of a
// file and "action" with kora7's replies, and appends every request it
// got, one a line, to a calls file.
//
//   vistra_service_peer SETTINGS_FILE CALLS_FILE
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "dbus/cdbus.h"
#include "dbus/clisten_message_list.h"

namespace {

std::string gSettings;
std::string gCallsPath;

void Record(const std::string& request) {
  std::ofstream calls(gCallsPath, std::ios::app);
  calls << request << '\n';
}

std::string Read(const std::string& request) {
  Record(request);
  return gSettings;
}

std::string Action(const std::string& request) {
  Record(request);
  if (request == "action_play1") return "resp_play1";
  if (request == "action_stop1") return "resp_stop1";
  return "action_unknown";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SETTINGS_FILE CALLS_FILE\n", argv[0]);
    return 2;
  }
  std::ifstream settings(argv[1]);
  std::stringstream text;
  text << settings.rdbuf();
  gSettings = text.str();
  gCallsPath = argv[2];
  while (!CDBus::Init()) usleep(100000);
  CListenMessageList::Instance().AddMsgType(false, "kora7.method.get", "read", Read);
  CListenMessageList::Instance().AddMsgType(false, "kora7.method.action", "action", Action);
  CDBus::ReceiveMessage("kora7.method.servicemgr");
  std::printf("peer ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
