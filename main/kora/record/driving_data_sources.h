// DrivingDataSources: where the driving data of the recordings comes from
// (the shared state board, the settings, the face-ID store), and the few
// values both of its readers derive the same way: the subtitle collector's
// text and the clip overlay's record. A source that does not exist (yet) is
// null and its values read as absent.
#ifndef MAIN_KORA_RECORD_DRIVING_DATA_SOURCES_H_
#define MAIN_KORA_RECORD_DRIVING_DATA_SOURCES_H_

#include <string>

class ConfigManager;
class FaceIDManager;
class SharedData;

class DrivingDataSources {
 public:
  // The driver text of an absent driver.
  static constexpr char kAbsence[] = "Absence";

  DrivingDataSources(SharedData* board, ConfigManager* config, FaceIDManager* faces)
      : mBoard(board), mConfig(config), mFaces(faces) {}

  // The process's own: the board, the settings and the store when each has
  // been made (never makes one).
  static DrivingDataSources Process();

  SharedData* board() const { return mBoard; }
  ConfigManager* config() const { return mConfig; }

  // The serial number as the settings write it ("" without settings).
  std::string Serial() const;
  // The driver: "Absence" when the board reports an absent driver, else the
  // current match name (at most 20 bytes) when the face-ID store holds
  // drivers; false when there is none to tell (no board, or a present
  // driver and an empty store).
  bool Driver(std::string& driver) const;

 private:
  SharedData* mBoard;
  ConfigManager* mConfig;
  FaceIDManager* mFaces;
};

#endif  // MAIN_KORA_RECORD_DRIVING_DATA_SOURCES_H_
