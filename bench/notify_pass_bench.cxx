// One warning pass as the service thread drives it once a second
// (NotifyManager::Process, then the thread's pass), with every rule active:
// a VSS model moving above the speed limit, drowsiness, phone and a missing
// seat belt reported, the lens covered with an alarm on every pass,
// recording on, every snapshot setting on. The outputs and the neighbours
// are doubles that do nothing, so the time is the selection's own.
#include <benchmark/benchmark.h>

#include "main/kora/config/config_manager.h"
#include "main/kora/neighbours.h"
#include "main/kora/warning/notify_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/support/fake_clock.h"
#include "tests/support/quiet_outputs.h"
#include "tests/support/test_root.h"

namespace {

class QuietNeighbours : public Neighbours {
 public:
  int RecordManagerSend(__record_msgid_type, void*, void*, void*, void*) override { return 1; }
  void FMSManagerSnapshot(SANPSHOT_TYPE, bool) override {}
  void FMSManagerSnapshotSD(SANPSHOT_TYPE) override {}
  void VidoriManagerMakeSnapshot(int) override {}
  int VidoriManagerStatusNotify() override { return 1; }
  void TFMSFileManagerWitreEvtInfo(int, unsigned long long) override {}
};

void BM_WarningPass(benchmark::State& state) {
  TestRoot root;
  Singleton<SharedManager>::Instance()->Init();
  SharedData& board = *SharedManager::Board();
  ConfigManager* config = ConfigManager::Instance();
  config->WriteSerial("21030c410752550119");
  calib_conf& conf = *config->GetCalibConf();
  conf.Speed.Signal = 0;
  conf.CAN.SeatBelt.Id = 0x321;
  conf.Miscellaneous.speed_limit = 4;
  conf.Miscellaneous.Camerablock = 7;
  conf.Miscellaneous.absence_alarm = 4;
  for (bool* snapshot : {&conf.Miscellaneous.Snapshot, &conf.Miscellaneous.Snapshot_distraction,
                         &conf.Miscellaneous.Snapshot_yawn, &conf.Miscellaneous.Snapshot_phone,
                         &conf.Miscellaneous.Snapshot_smoking, &conf.Miscellaneous.Snapshot_seatbelt,
                         &conf.Miscellaneous.Snapshot_cam_block, &conf.Miscellaneous.Snapshot_notlisted}) {
    *snapshot = true;
  }
  board.SetRecord(true);
  board.SetSpeed(80);
  board.SetPfid(0x40 | 0x400 | 0x200000);
  TagPSRResult psr{};
  psr.word[0] = 0x2 | 0x8;
  board.SetPsr(psr);
  board.SetCameraCovered(true);

  QuietOutputs outputs;
  QuietNeighbours neighbours;
  Neighbours::Bind(&neighbours);
  FakeClock clock;
  {
    NotifyManager manager(outputs, clock);
    for (auto _ : state) {
      manager.Process(DSM_OPERATION_DETECT, 0);
      manager.RunPendingPass();
      clock.Advance(std::chrono::seconds(1));
    }
  }
  Neighbours::Bind(nullptr);
  ConfigManager::Destroy();
  Singleton<SharedManager>::Destroy();
}
BENCHMARK(BM_WarningPass)->Unit(benchmark::kMicrosecond);

}  // namespace
