/*
 * Reads the card-detect file through the path root and tests its first line's last character.
 */
#include "main/kora/device_sdcard.h"

#include <fstream>
#include <string>

#include "platform/path_root.h"

bool DeviceSdcard::GetSDdetected() {
  std::ifstream file(PathRoot::Resolve(kInsertPath));
  std::string line;
  if (!file || !std::getline(file, line) || line.empty()) return false;
  return line.back() == '1';
}
