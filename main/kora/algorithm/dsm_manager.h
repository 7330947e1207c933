// DsmManager: the monitoring bridge. It builds the algorithm's settings
// from the configuration, initialises and de-initialises the algorithm
// front-end (koraAPI), passes each driver-camera frame with the vehicle
// word, switches the operation mode, and receives the front-end's results,
// which it writes into the shared state board and hands to the service
// thread.
#ifndef MAIN_KORA_DSM_MANAGER_H_
#define MAIN_KORA_DSM_MANAGER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "main/kora/base/clock.h"
#include "main/kora/algorithm/dsm_types.h"
#include "main/kora/algorithm/icallback.h"
#include "main/kora/algorithm/idsm_ipc.h"
#include "main/kora/algorithm/kora_api.h"
#include "main/kora/base/singleton.h"

class SharedData;

class DsmManager : public Singleton<DsmManager>, public ICallback {
 public:
  static constexpr const char* kRomPath = "/kora7/res/ROMfiles/";
  static constexpr size_t kFaceIdBufferSize = 4194304;

  // Creates the front-end (which connects to the algorithm process, starting
  // it when needed) and zeroes the settings.
  DsmManager();
  explicit DsmManager(const IDsmIPC::Timing& timing, const Clock& clock = Clock::System());
  ~DsmManager() override;

  DsmManager(const DsmManager&) = delete;
  DsmManager& operator=(const DsmManager&) = delete;

  // Builds the settings and initialises the algorithm once. Returns 1 in
  // every case: without the algorithm the monitoring stays silent.
  int InitDSM();
  // Winds the algorithm down (once) and says the count of an outage of its
  // link still open.
  int DeinitDSM();
  // The settings record from the configuration.
  void Init_DSM_Pram();
  // The distraction limits and the standard pose into the shared board.
  void Set_Shared_Default();

  // One 1280 x 720 luma frame of the driver camera.
  void SetFrame(void* image, unsigned long frameNumber);
  void SetOperationMode(DSM_OPERATION_MODE mode);
  void UpdateDetectSpeed();
  void SetCalibOuterBoxType(int type);
  void GetCalibOutRect(_param_rect* rect, float sx, float sy);
  void GetCalibInRect(_param_rect* rect, float sx, float sy);
  void* GetEventSnapshot(eKoraSnapshot mask);
  int FaceDetected();
  int MouthDetected();
  // The camera identifier given to the algorithm, from the board's CameraID.
  uint32_t GetBoardID();

  void CallbackFunction(API_KORA_CB_TYPE type, void* data) override;
  // The algorithm link ended: the monitoring is lost (MonitoringLoss).
  void OnLinkLost() override;
  void NotifyPfidResult(const DsmNotify* notify);
  void NotifyPsrResult(const DsmNotify* notify);
  void faceIDCompare(const DsmNotify* notify);

  // Speed in bits 0..15, left turn signal 0x10000, right 0x20000.
  static uint32_t VehicleWord(unsigned speed, bool left, bool right);

  const _DsmInitParam& Settings() const { return mParam; }
  koraAPI* Api() const { return mApi.get(); }
  bool IsInitialized() const { return mInitialized.load() != 0; }

 private:
  // The board, or null (with a log line) before it exists.
  static SharedData* Board();

  std::unique_ptr<koraAPI> mApi;
  std::atomic<int> mInitialized{0};
  _DsmInitParam mParam;
  std::unique_ptr<uint8_t[]> mFaceIdBuffer;
  // The last mode handed to the front-end (service thread only).
  int mPreviousMode = -1;
};

#endif  // MAIN_KORA_DSM_MANAGER_H_
