// koraAPI: the front-end between the system and the algorithm client. It
// turns the monitoring settings (_DsmInitParam) into the algorithm's
// parameter requests, feeds frames with a per-frame flag word, keeps the
// operation mode, and turns each raw result into the records the system
// uses, delivered to one ICallback. Exactly one exists: koraAPI::g_Inst
// points at it and gIPCHandler at its client.
#ifndef MAIN_KORA_KORA_API_H_
#define MAIN_KORA_KORA_API_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "main/kora/base/clock.h"
#include "main/kora/base/outage_log.h"
#include "main/kora/algorithm/dsm_notify_builder.h"
#include "main/kora/algorithm/dsm_types.h"
#include "main/kora/algorithm/icallback.h"
#include "main/kora/algorithm/idsm_ipc.h"

// The camera box height type chosen in the calibration front end.
enum API_KORA_OUTER_BOX_TYPE : int {
  API_KORA_OUTER_BOX_0 = 0,
  API_KORA_OUTER_BOX_1 = 1,
  API_KORA_OUTER_BOX_2 = 2,
};

// Feature masks of the stored event frames (GetSnapshot).
enum eKoraSnapshot : unsigned {
  KORA_SNAPSHOT_DISTRACTION = DsmFeatureBit::kDistraction,
  KORA_SNAPSHOT_YAWN = DsmFeatureBit::kYawn,
  KORA_SNAPSHOT_PHONE = DsmFeatureBit::kPhone,
  KORA_SNAPSHOT_SMOKING = DsmFeatureBit::kSmoking,
  KORA_SNAPSHOT_OTHER = DsmFeatureBit::kOtherEvent,
};

struct _param_rect {
  int x;
  int y;
  int width;
  int height;
};
static_assert(sizeof(_param_rect) == 16, "_param_rect is four ints");

// One detection group of the settings: enable (low byte), sensitivity
// level, active speed, duration in ms.
struct DsmGroupParam {
  uint8_t enable;
  uint8_t reserved[3];
  int32_t sensitivity;
  int32_t activeSpeed;
  int32_t duration;
};
static_assert(sizeof(DsmGroupParam) == 16, "DsmGroupParam is four words");

// The monitoring settings: words [0]..[85] (the comments give the word
// index), then the face-ID data pointer.
struct _DsmInitParam {
  enum Group { kDrowsiness = 0, kDistraction, kHeadDown, kYawn, kPhone, kSmoking, kSeatbelt, kGroups };

  uint8_t gating;  // [0] low byte: event gating (the time-out feature)
  uint8_t reserved0[3];
  uint32_t cameraId;                 // [1]
  int32_t reserved2[8];              // [2..9]
  int32_t inputImageFormat;          // [10]
  int32_t reserved11;                // [11]
  double cameraFps;                  // [12..13]
  double algorithmFps;               // [14..15]
  int32_t cameraWidth;               // [16]
  int32_t cameraHeight;              // [17]
  int32_t algorithmWidth;            // [18]
  int32_t algorithmHeight;           // [19]
  int32_t driverSeatSide;            // [20]
  int32_t setupPitchMin;             // [21]
  int32_t setupPitchMax;             // [22]
  int32_t setupYawMin;               // [23]
  int32_t setupYawMax;               // [24]
  int32_t setupRollMin;              // [25]
  int32_t setupRollMax;              // [26]
  _param_rect setupFaceRect;         // [27..30]
  int32_t faceIdPitchMin;            // [31]
  int32_t faceIdPitchMax;            // [32]
  int32_t faceIdYawMin;              // [33]
  int32_t faceIdYawMax;              // [34]
  int32_t faceIdRollMin;             // [35]
  int32_t faceIdRollMax;             // [36]
  _param_rect faceIdFaceRect;        // [37..40]
  int32_t outerBoxType;              // [41]
  int32_t detectSpeedType;           // [42]
  DsmGroupParam group[kGroups];      // [43..70]
  int32_t distractionPitchDown;      // [71]
  int32_t distractionPitchUp;        // [72]
  int32_t distractionYawRight;       // [73]
  int32_t distractionYawLeft;        // [74]
  int32_t headDownLimit;             // [75]
  int32_t reserved76;                // [76]
  int32_t testMode;                  // [77]
  int32_t testRangeA;                // [78]
  int32_t testRangeB;                // [79]
  int32_t standardPitch;             // [80]
  int32_t standardYaw;               // [81]
  int32_t initialPitch;              // [82]
  int32_t initialYaw;                // [83]
  uint8_t fixedSetupLimits;          // [84] low byte
  uint8_t reserved84[3];
  int32_t faceIdDataSize;            // [85]
  uint8_t* faceIdData;               // after [85], pointer width
};
static_assert(offsetof(_DsmInitParam, cameraId) == 1 * 4, "_DsmInitParam layout");
static_assert(offsetof(_DsmInitParam, inputImageFormat) == 10 * 4, "_DsmInitParam layout");
static_assert(offsetof(_DsmInitParam, cameraFps) == 48, "_DsmInitParam layout");
static_assert(offsetof(_DsmInitParam, algorithmFps) == 56, "_DsmInitParam layout");
static_assert(offsetof(_DsmInitParam, cameraWidth) == 16 * 4, "_DsmInitParam layout");
static_assert(offsetof(_DsmInitParam, algorithmWidth) == 18 * 4, "_DsmInitParam layout");
static_assert(offsetof(_DsmInitParam, driverSeatSide) == 20 * 4, "_DsmInitParam layout");
static_assert(offsetof(_DsmInitParam, setupPitchMin) == 21 * 4, "_DsmInitParam layout");
static_assert(offsetof(_DsmInitParam, setupFaceRect) == 27 * 4, "_DsmInitParam layout");
static_assert(offsetof(_DsmInitParam, faceIdPitchMin) == 31 * 4, "_DsmInitParam layout");
static_assert(offsetof(_DsmInitParam, faceIdFaceRect) == 37 * 4, "_DsmInitParam layout");
static_assert(offsetof(_DsmInitParam, outerBoxType) == 41 * 4, "_DsmInitParam layout");
static_assert(offsetof(_DsmInitParam, detectSpeedType) == 42 * 4, "_DsmInitParam layout");
static_assert(offsetof(_DsmInitParam, group) == 43 * 4, "_DsmInitParam layout");
static_assert(offsetof(_DsmInitParam, distractionPitchDown) == 71 * 4, "_DsmInitParam layout");
static_assert(offsetof(_DsmInitParam, headDownLimit) == 75 * 4, "_DsmInitParam layout");
static_assert(offsetof(_DsmInitParam, testMode) == 77 * 4, "_DsmInitParam layout");
static_assert(offsetof(_DsmInitParam, standardPitch) == 80 * 4, "_DsmInitParam layout");
static_assert(offsetof(_DsmInitParam, initialYaw) == 83 * 4, "_DsmInitParam layout");
static_assert(offsetof(_DsmInitParam, fixedSetupLimits) == 84 * 4, "_DsmInitParam layout");
static_assert(offsetof(_DsmInitParam, faceIdDataSize) == 85 * 4, "_DsmInitParam layout");
static_assert(offsetof(_DsmInitParam, faceIdData) >= 86 * 4, "the pointer follows the words");

class koraAPI {
 public:
  static std::atomic<koraAPI*> g_Inst;

  // The algorithm image plane on which the calibration rectangles are
  // defined.
  static constexpr float kPlaneWidth = 720.0f;
  static constexpr float kPlaneHeight = 480.0f;

  // Creates the client (which starts the algorithm process if needed) and
  // connects it.
  explicit koraAPI(ICallback* callback, const Clock& clock = Clock::System(),
                   const IDsmIPC::Timing& timing = IDsmIPC::Timing());
  ~koraAPI();

  koraAPI(const koraAPI&) = delete;
  koraAPI& operator=(const koraAPI&) = delete;

  // Configures and starts the algorithm. Derived durations and limits are
  // written back into `param`. Nothing happens when already initialised or
  // for a null record; an error leaves the front-end uninitialised.
  void API_KORA_Init(const char* romPath, int models, _DsmInitParam* param, unsigned maskA, unsigned maskB);
  void API_KORA_DeInit();
  // One 1280 x 720 luma frame with the vehicle word; ignored unless
  // initialised and running.
  void API_KORA_SetFrame(void* image, int vehicleWord, unsigned long frameNumber);
  // The new mode when it changed, else 0.
  int API_KORA_SetOperationMode(DSM_OPERATION_MODE mode);
  void API_KORA_UpdateDetectSpeed(int drowsiness, int distraction, int headDown, int yawn, int phone, int smoking,
                                  int seatbelt, int testMode, int rangeA, int rangeB);
  void* API_KORA_GetSnapshot(eKoraSnapshot mask);
  int API_KORA_FaceDetected() { return 1; }
  int API_KORA_MouthDetected() { return 1; }
  void API_KORA_GetCalibInRect(_param_rect* rect, float sx, float sy);
  void API_KORA_GetCalibOutRect(_param_rect* rect, float sx, float sy);
  void API_KORA_SetCalibOuterBoxType(API_KORA_OUTER_BOX_TYPE type);
  const int32_t* GetFacePartsPoints();

  // Registered with the algorithm; each forwards to g_Inst.
  static void API_KORA_CB_DsmNotify();
  static void API_KORA_CB_SetupNotify();
  static int API_KORA_CB_DsmReqFaceID(void* destination);

  void On_DsmNotify();
  void On_SetupNotify();
  int On_DsmReqFaceID(void* destination);

  // The set-up record of a set-up reply (IDsmIPC::kSetupSize bytes, or null
  // for none) in `mode`.
  static void BuildSetupNotify(const uint8_t* setup, int mode, DsmSetupNotify* out);

  bool IsInitialized() const { return mInitialized.load() == 1; }
  DSM_OPERATION_MODE Mode() const { return static_cast<DSM_OPERATION_MODE>(mMode.load()); }
  IDsmIPC* Client() const { return mClient.get(); }

 private:
  // Durations and limits from the sensitivity levels (into `param`).
  void DeriveLevels(_DsmInitParam* param);
  void SendParameters(const _DsmInitParam& param);
  uint32_t FrameFlags() const;
  _param_rect OuterRect() const;

  ICallback* mCallback;
  std::unique_ptr<IDsmIPC> mClient;

  std::atomic<int> mInitialized{0};
  std::atomic<int> mStopped{1};
  std::atomic<int> mMode{DSM_OPERATION_NONE};
  std::atomic<int> mOuterBoxType{0};
  int mStandardYaw = 0;
  int mStandardPitch = 0;
  bool mGating = false;
  float mAlgorithmWidth = 1280.0f;
  float mAlgorithmHeight = 720.0f;
  int mGlanceDuration = 0;
  int mDistractionLevel2Limit = 8000;
  int mHeadDownLevel2Limit = 8000;
  const uint8_t* mFaceIdData = nullptr;
  size_t mFaceIdSize = 0;
  uint8_t mEnable[_DsmInitParam::kGroups] = {};

  std::mutex mSetupMutex;
  std::mutex mFaceIdMutex;

  // State of the frame path (camera thread).
  int mFrameFailures = 0;
  OutageLog mFrameOutage;
  int mFramePreviousMode = DSM_OPERATION_DETECT;

  DsmNotifyBuilder mBuilder;
};

// The algorithm client of the one koraAPI.
extern std::atomic<IDsmIPC*> gIPCHandler;

#endif  // MAIN_KORA_KORA_API_H_
