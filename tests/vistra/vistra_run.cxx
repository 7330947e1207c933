/*
 * Sets up and drives a vistra run. The constructor writes the settings file and prepares the peer
 * and vistra processes on a private bus. Start launches the peer before vistra and waits for each
 * to report it is ready. Calls and Streaming read back what the peer recorded.
 */
#include "tests/vistra/vistra_run.h"

#include <fstream>

#include "tests/support/test_paths.h"

namespace {
void AddLine(std::string& text, const char* key, const std::string& value) {
  // Writes key%value, the form SplitConfig reads; an empty value writes nothing, so a test can
  // leave portr, uri or urifps out.
  if (!value.empty()) text += std::string(key) + "%" + value + "\n";
}
}  // namespace

std::string VistraRun::Settings(const std::string& portr, const std::string& urifps, const std::string& uri) {
  std::string text;
  AddLine(text, "nic", "eth0");
  AddLine(text, "port", "8000");
  AddLine(text, "portr", portr);
  AddLine(text, "uri", uri);
  AddLine(text, "urifps", urifps);
  AddLine(text, "model", "KORA-7");
  return text;
}

// mBus and mCallsPath use mRoot, which is declared before them and so is built first; the settings
// file exists before the peer starts.
VistraRun::VistraRun(const std::string& settings) : mBus(mRoot), mCallsPath(mRoot.path() + "/.board/peer-calls") {
  mRoot.WriteFile("/.board/peer-settings", settings);
  mPeer = std::make_unique<BoardProcess>(mRoot, false);
  mVistra = std::make_unique<BoardProcess>(mRoot, false);
  mVistra->SetEnv("GST_REGISTRY", RegistryPath());
  mVistra->SetEnv("HOME", mRoot.path());
  mVistra->SetEnv("LSAN_OPTIONS", "suppressions=" + TestPaths::Source("tests/vistra/lsan.supp"));
}

std::string VistraRun::RegistryPath() { return TestPaths::BuildDir() + "/gst-registry.bin"; }

bool VistraRun::StartPeer() {
  return mPeer->Start({TestPaths::Program("vistra_service_peer"), mRoot.Path("/.board/peer-settings"), mCallsPath}) &&
         mPeer->WaitForOutput("peer ready");
}

bool VistraRun::Start() {
  return StartPeer() && mVistra->Start({TestPaths::Program("vistra")}) &&
         mVistra->WaitForOutput("[MEDIA SERVER] : do Event loop");
}

std::optional<int> VistraRun::RunToExit() {
  if (!StartPeer() || !mVistra->Start({TestPaths::Program("vistra")})) return std::nullopt;
  return mVistra->Wait();
}

std::vector<std::string> VistraRun::Calls() const {
  std::vector<std::string> calls;
  std::ifstream file(mCallsPath);
  for (std::string line; std::getline(file, line);) calls.push_back(line);
  return calls;
}

bool VistraRun::Streaming() const {
  const std::vector<std::string> calls = Calls();
  // Scans from the newest call; with no play or stop recorded, the stream counts as off.
  for (auto call = calls.rbegin(); call != calls.rend(); ++call) {
    if (*call == "action_play1") return true;
    if (*call == "action_stop1") return false;
  }
  return false;
}
