/*
 * Gathers the process's board, settings and face-ID store into one value and derives the serial
 * and driver text from them. Each reader checks its own source for null, so a missing source gives
 * an empty serial or no driver instead of failing.
 */
#include "main/kora/record/driving_data_sources.h"

#include "main/kora/base/text_copy.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/faceid/faceid_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"

constexpr char DrivingDataSources::kAbsence[];

DrivingDataSources DrivingDataSources::Process() {
  return DrivingDataSources(SharedManager::Board(), ConfigManager::Peek(), FaceIDManager::Peek());
}

std::string DrivingDataSources::Serial() const {
  if (mConfig == nullptr) return std::string();
  char serial[ConfigManager::kSerialFormatSize] = {};
  mConfig->GetSerialFormatString(serial);
  // Forces a terminator even when the settings fill every byte of the buffer.
  serial[sizeof(serial) - 1] = '\0';
  return serial;
}

bool DrivingDataSources::Driver(std::string& driver) const {
  if (mBoard == nullptr) return false;
  TagFaceDetectResult face{};
  mBoard->GetFaceAbsence(face);
  // This is checked before the store, so an absent driver is reported even when the store is
  // empty.
  if (face.absence != 0) {
    driver = kAbsence;
    return true;
  }
  if (mFaces == nullptr || mFaces->GetFaceIDSize() <= 0) return false;
  unsigned char name[SharedData::kNameSize] = {};
  int length = static_cast<int>(sizeof(name));
  mBoard->GetCurrentFaceMatchName(name, length);
  // The board's field need not be terminated.
  char text[SharedData::kNameSize + 1];
  CopyField(text, sizeof(text), reinterpret_cast<const char*>(name), sizeof(name));
  driver = text;
  return true;
}
