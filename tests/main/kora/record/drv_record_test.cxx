// The driving-data recorder on a test root's card folder and flash: records
// collected from a real state board and settings, written by the writer's
// thread on driven clocks, read back by an independent reader
// (drv_file.py: struct and binascii) field by field. The index's choices,
// blocks of several drives, the 40 MiB roll-over, a writer killed mid-drive,
// impacts marked from another thread and a stop while the writer writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/base/byte_codec.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/record/drv_collector.h"
#include "main/kora/record/drv_format.h"
#include "main/kora/record/drv_record.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/media_probe.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

namespace df = drvformat;
using json = nlohmann::json;

constexpr char kSerial[] = "21030c410752550119";  // "210312A7RU0125"
// Offset of the first record in a file's first block; the index's position points just past the
// last record, so after n records in that block it reads kFirstRecord + n * 120, where 120 is the
// record size these tests assume.
constexpr uint32_t kFirstRecord = df::kBlocksOffset + df::kBlockHeaderSize;
// Every test's fake wall clock starts on this whole second, so a record's sub-second part comes
// only from the clock's advances.
constexpr long long kJuly2026 = 1783072800;  // 2026-07-03 10:00:00 UTC

// One board root for the suite; each test gets a fresh card folder, index,
// board and settings.
class DrvRecordTest : public ::testing::Test {
 public:
  // One TestRoot serves the whole suite; Host turns device paths into paths under it, so it must
  // exist before any SetUp runs.
  static void SetUpTestSuite() { sRoot = new TestRoot(); }
  static void TearDownTestSuite() {
    delete sRoot;
    sRoot = nullptr;
  }

  // Order matters: the shared manager is initialised before the board is fetched, and the serial
  // is written before a writer can build the main header. TZ is saved and then forced to UTC, so
  // offsets are zero unless a test changes them. The DRV folder is removed so that MakeCard's
  // mkdir succeeds, and the index is erased so each test starts from blank flash.
  void SetUp() override {
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    board = SharedManager::Board();
    ASSERT_TRUE(ConfigManager::Instance()->WriteSerial(kSerial));
    mTimeZone = std::getenv("TZ") != nullptr ? std::getenv("TZ") : "";
    UseTimeZone("UTC");
    // rm -rf succeeds on a missing folder, so a nonzero status here means the shell command itself
    // failed.
    ASSERT_EQ(std::system(("rm -rf " + ShellQuoted(Host("/mnt/sdcard/DRV"))).c_str()), 0);
    EraseIndex();
    clock.SetWall(kJuly2026);
  }
  // Singletons are destroyed collector first and shared manager last; the saved TZ is restored
  // last of all, after nothing is left to read it.
  void TearDown() override {
    DRVCollector::Destroy();
    DRVRecord::Destroy();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
    UseTimeZone(mTimeZone.c_str());
  }

  // tzset is needed after setenv so that the process's local-time conversions, and with them the
  // offset and daylight fields, follow the new zone.
  static void UseTimeZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  static std::string Host(const std::string& devicePath) { return sRoot->Path(devicePath); }
  // Index 3 gives /mnt/sdcard/DRV/data_00003.drv, a device path that Host must still translate.
  static std::string DataFile(int index) {
    char name[64];
    snprintf(name, sizeof(name), "/mnt/sdcard/DRV/data_%05d.drv", index);
    return name;
  }

  // The card's DRV folder with `files` slot files (sparse, 40 MiB each) and
  // other files by name.
  static void MakeCard(int files, const std::vector<std::string>& others = {}) {
    // SetUp removes only DRV, so /mnt/sdcard may survive from an earlier test and EEXIST is
    // accepted for it; DRV itself must be created fresh.
    ASSERT_EQ(mkdir(Host("/mnt/sdcard").c_str(), 0755) == 0 || errno == EEXIST, true);
    ASSERT_EQ(mkdir(Host("/mnt/sdcard/DRV").c_str(), 0755), 0);
    // truncate makes each slot a sparse file of the full slot size before the writer opens it; the
    // tests then check that the size stays kFileSize.
    for (int i = 0; i < files; ++i) ASSERT_EQ(truncate(Touch(DataFile(i)).c_str(), df::kFileSize), 0);
    // Extra names become empty files, so tests can check that only properly named data files count
    // as slots.
    for (const auto& name : others) Touch("/mnt/sdcard/DRV/" + name);
  }
  static std::string Touch(const std::string& devicePath) {
    const std::string path = Host(devicePath);
    // O_CREAT without O_TRUNC leaves an existing file's contents alone. The host path is returned
    // even if the open fails, and the failure is reported by EXPECT.
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path;
    if (fd >= 0) close(fd);
    return path;
  }

  // The first 78 bytes of the partition as erased flash; a pattern in the
  // log ring's bytes after them, which must stay.
  static void EraseIndex() {
    // kIndexSize bytes of 0xff followed by the bytes 0 to 255; RingBytesKept later checks those
    // 256 bytes, so any index write that runs past kIndexSize is caught.
    std::string bytes(df::kIndexSize, '\xff');
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    WriteAtStart(bytes);
  }
  static void WriteAtStart(const std::string& bytes) {
    // Opened without O_TRUNC, so only the bytes written here change and the rest of the partition
    // file keeps its contents.
    const int fd = open(Host("/dev/nandg3").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A short pwrite fails the test rather than leaving a half-written index behind.
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  static std::string ReadAtStart(size_t length) {
    std::string bytes(length, '\0');
    const int fd = open(Host("/dev/nandg3").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, bytes.data(), length, 0), static_cast<ssize_t>(length));
    close(fd);
    return bytes;
  }
  // Byte i after the index must still equal i; the check returns false at the first byte the
  // writer has overwritten.
  static bool RingBytesKept() {
    const std::string bytes = ReadAtStart(df::kIndexSize + 256);
    for (int i = 0; i < 256; ++i) {
      if (static_cast<uint8_t>(bytes[df::kIndexSize + i]) != i) return false;
    }
    return true;
  }

  static std::string Reader() { return TestPaths::Source("tests/main/kora/record/drv_file.py"); }
  // Runs the Python reader's write-index command with file, position and block count. With badCrc
  // it stores a checksum that does not match, so the writer must reject the whole index.
  static void WriteIndex(uint32_t file, uint32_t position, uint32_t blocks, bool badCrc = false) {
    ASSERT_TRUE(RunTool(Reader() + " write-index " + ShellQuoted(Host("/dev/nandg3")) + " " + std::to_string(file) +
                            " " + std::to_string(position) + " " + std::to_string(blocks) + (badCrc ? " bad-crc" : ""),
                        nullptr));
  }
  // The reader prints JSON with file, position, blocks, zeros and crc_ok. json::parse throws on
  // malformed output, which fails the test.
  static json ReadIndex() {
    std::string out;
    EXPECT_TRUE(RunTool(Reader() + " index " + ShellQuoted(Host("/dev/nandg3")), &out));
    return json::parse(out);
  }
  static json ReadFile(int index) {
    std::string out;
    EXPECT_TRUE(RunTool(Reader() + " file " + ShellQuoted(Host(DataFile(index))), &out));
    return json::parse(out);
  }
  // Raw bytes at an offset of a data file, for byte-exact comparisons where the reader's summary
  // is not enough.
  static std::string FileBytes(int index, uint32_t offset, size_t length) {
    std::string bytes(length, '\0');
    const int fd = open(Host(DataFile(index)).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, bytes.data(), length, offset), static_cast<ssize_t>(length));
    close(fd);
    return bytes;
  }

  // A writer on the test's clock, started and recording.
  DRVRecord* StartWriter() {
    // The writer runs on the test's fake clock. Adopt registers it as the singleton, so
    // DRVRecord::Destroy in Drive or TearDown releases it. Start must return 0, and RecStart opens
    // a drive.
    auto* writer = new DRVRecord(clock);
    EXPECT_TRUE(Singleton<DRVRecord>::Adopt(writer));
    EXPECT_EQ(writer->Start(0, 0), 0);
    writer->RecStart();
    return writer;
  }
  // One record marked with `mark` (speed byte and rpm) at the fake wall
  // clock, then 100 ms on; returns when the writer has taken it.
  void Put(DRVRecord* writer, unsigned mark) {
    // Every byte is zero except the speed byte and the little-endian rpm. The speed byte keeps
    // only the low 8 bits of mark while rpm keeps 16, so tests identify records with marks above
    // 255 (such as 1000 + i) by rpm.
    uint8_t bytes[df::kRecordSize] = {};
    bytes[df::kRecSpeed] = static_cast<uint8_t>(mark);
    bytecodec::PutLe16(bytes + df::kRecRpm, static_cast<uint16_t>(mark));
    __vbuffer_type rec{};
    rec.virt = bytes;
    rec.size = sizeof(bytes);
    rec.time = Now();
    writer->DRVPut(&rec);
    // The advance moves both clocks, so consecutive records are 100 ms apart and the writer's 10 s
    // commit timer sees the same pace.
    clock.Advance(std::chrono::milliseconds(100));
    // Waiting for an empty queue keeps exactly one record in flight, which makes the record counts
    // at each commit predictable.
    ASSERT_TRUE(WaitUntil([&] { return writer->Queued() == 0; }));
  }
  // For example, kJuly2026 seconds plus 37 ms gives tv_sec = kJuly2026 and tv_usec = 37000.
  timeval Now() const {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(clock.WallNow().time_since_epoch()).count();
    timeval time{};
    time.tv_sec = static_cast<time_t>(micros / 1000000);
    time.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    return time;
  }
  // A whole drive of `records` records.
  void Drive(unsigned records, unsigned firstMark = 0) {
    // Each drive's rpm runs from firstMark to firstMark + records - 1, so blocks can be told
    // apart. Destroy ends the drive, and the final index is read only after it.
    DRVRecord* writer = StartWriter();
    for (unsigned i = 0; i < records; ++i) Put(writer, firstMark + i);
    DRVRecord::Destroy();
  }

  static TestRoot* sRoot;
  // Taken from SharedManager in SetUp; Apply and the tests set vehicle and camera values on it.
  SharedData* board = nullptr;
  FakeClock clock;
  // The caller's TZ, empty if it was unset, restored in TearDown.
  std::string mTimeZone;
};

TestRoot* DrvRecordTest::sRoot = nullptr;

// --- The golden file --------------------------------------------------------------------

// What one sample sets on the board and the settings beside the defaults.
struct BoardState {
  unsigned speed = 0;
  unsigned rpm = 0;
  unsigned pfid = 0;
  uint32_t psr = 0;
  bool recording = false;
  // The voice setting goes into the calibration settings, not the board; it turns the recording
  // value 2 into 1.
  bool voice = true;
  int errorCode = 0;
  bool covered = false;
  // Hundredths of a volt: 1400 is read back as 14, and 2840 as 28 because the fraction is dropped.
  uint32_t volts = 1400;
  uint8_t thermal = 0;
  uint16_t snr = 0;
  int gx = 0, gy = 0, gz = 0;
  bool gpsValid = false;
  int satellites = 0;
  double lat = 0.0, lon = 0.0, course = 0.0;
  // Defaults to 1, so the "defaults" row expects ignition 1 unless a row clears it.
  uint8_t ignition = 1;
  bool impact = false;
};

struct GoldenRow {
  // Shown through SCOPED_TRACE when that row's check fails.
  const char* name;
  // Applied to a fresh BoardState, so each row starts from the defaults above.
  std::function<void(BoardState&)> set;
  // Receives the record the reader decoded for this row's sample.
  std::function<void(const json&)> check;
};

// Speed 60 etc. as the table lists them, and the clamps.
const std::vector<GoldenRow>& GoldenRows() {
  // Row order matters: "impact taken once" comes right after "impact" and proves the mark was
  // cleared, and the 25th row's sample sets the block's end time. The test asserts there are
  // exactly 25 rows.
  static const std::vector<GoldenRow> rows = {
      {"speed and rpm", [](BoardState& s) { s.speed = 60, s.rpm = 1500; },
       [](const json& r) { EXPECT_EQ(r["speed"], 60); EXPECT_EQ(r["rpm"], 1500); }},
      {"drowsy", [](BoardState& s) { s.pfid = 0x40; },
       [](const json& r) { EXPECT_EQ(r["drowsy"], 1); EXPECT_EQ(r["distracted"], 0); }},
      {"drowsy level 1", [](BoardState& s) { s.pfid = 0x20; },
       [](const json& r) { EXPECT_EQ(r["drowsy"], 1); EXPECT_EQ(r["distracted"], 0); }},
      {"distracted", [](BoardState& s) { s.pfid = 0x08; },
       [](const json& r) { EXPECT_EQ(r["drowsy"], 0); EXPECT_EQ(r["distracted"], 1); }},
      {"yawning is neither", [](BoardState& s) { s.pfid = 0x200; },
       [](const json& r) { EXPECT_EQ(r["drowsy"], 0); EXPECT_EQ(r["distracted"], 0); }},
      {"phone, smoking, belt", [](BoardState& s) { s.psr = 0x0E; },
       [](const json& r) { EXPECT_EQ(r["phone"], 1); EXPECT_EQ(r["smoking"], 1); EXPECT_EQ(r["seatbelt"], 1); }},
      {"phone only", [](BoardState& s) { s.psr = 0x02; },
       [](const json& r) { EXPECT_EQ(r["phone"], 1); EXPECT_EQ(r["smoking"], 0); EXPECT_EQ(r["seatbelt"], 0); }},
      {"recording with voice", [](BoardState& s) { s.recording = true; },
       [](const json& r) { EXPECT_EQ(r["recording"], 2); }},
      {"recording without voice", [](BoardState& s) { s.recording = true, s.voice = false; },
       [](const json& r) { EXPECT_EQ(r["recording"], 1); }},
      {"not recording", [](BoardState&) {}, [](const json& r) { EXPECT_EQ(r["recording"], 0); }},
      {"errors and covered", [](BoardState& s) { s.errorCode = 0x1C, s.covered = true; },
       [](const json& r) { EXPECT_EQ(r["status"], 0x27); }},
      {"other error bits", [](BoardState& s) { s.errorCode = 0x23; },
       [](const json& r) { EXPECT_EQ(r["status"], 0); }},
      {"speed clamped", [](BoardState& s) { s.speed = 300; }, [](const json& r) { EXPECT_EQ(r["speed"], 255); }},
      {"14 V", [](BoardState& s) { s.volts = 1400; }, [](const json& r) { EXPECT_EQ(r["volts"], 14); }},
      {"28.4 V", [](BoardState& s) { s.volts = 2840; }, [](const json& r) { EXPECT_EQ(r["volts"], 28); }},
      {"volts clamped", [](BoardState& s) { s.volts = 40000; }, [](const json& r) { EXPECT_EQ(r["volts"], 255); }},
      {"thermal, snr, g-sensor",
       [](BoardState& s) { s.thermal = 121, s.snr = 345, s.gx = -3891, s.gy = 12, s.gz = 1000; },
       [](const json& r) {
         EXPECT_EQ(r["thermal"], 121); EXPECT_EQ(r["snr"], 345); EXPECT_EQ(r["gx"], -3891);
         EXPECT_EQ(r["gy"], 12); EXPECT_EQ(r["gz"], 1000);
       }},
      {"rpm and axes clamped", [](BoardState& s) { s.rpm = 70000, s.gx = 40000, s.gy = -40000; },
       [](const json& r) { EXPECT_EQ(r["rpm"], 65535); EXPECT_EQ(r["gx"], 32767); EXPECT_EQ(r["gy"], -32767); }},
      {"gps fix", [](BoardState& s) { s.gpsValid = true, s.satellites = 7, s.lat = 37.4011, s.lon = 127.1086, s.course = 231.5; },
       [](const json& r) {
         EXPECT_EQ(r["gps_valid"], 1); EXPECT_EQ(r["satellites"], 7);
         EXPECT_DOUBLE_EQ(r["lat"].get<double>(), 37.4011); EXPECT_DOUBLE_EQ(r["lon"].get<double>(), 127.1086);
         // The course (a little-endian double) then the reserved double.
         double course = 231.5;
         uint8_t bytes[8];
         std::memcpy(bytes, &course, 8);
         std::string hex;
         for (uint8_t b : bytes) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
         EXPECT_EQ(r["gps_words"], hex + std::string(16, '0'));
       }},
      {"ignition off", [](BoardState& s) { s.ignition = 0; }, [](const json& r) { EXPECT_EQ(r["ignition"], 0); }},
      {"impact", [](BoardState& s) { s.impact = true; }, [](const json& r) { EXPECT_EQ(r["impact"], 1); }},
      {"impact taken once", [](BoardState&) {}, [](const json& r) { EXPECT_EQ(r["impact"], 0); }},
      {"defaults", [](BoardState&) {},
       [](const json& r) {
         EXPECT_EQ(r["speed"], 0); EXPECT_EQ(r["status"], 0); EXPECT_EQ(r["ignition"], 1); EXPECT_EQ(r["gps_valid"], 0);
       }},
      {"many satellites", [](BoardState& s) { s.satellites = 300; }, [](const json& r) { EXPECT_EQ(r["satellites"], 255); }},
      {"last", [](BoardState& s) { s.speed = 88; }, [](const json& r) { EXPECT_EQ(r["speed"], 88); }},
  };
  return rows;
}

// TestMode is cleared first because it makes GetSpeed answer 0. Only word 0 of the PSR result is
// set, and the other words stay zero.
void Apply(SharedData* board, calib_conf& conf, const BoardState& s) {
  board->TestMode.store(false);
  board->SetSpeed(s.speed);
  board->SetRpm(s.rpm);
  board->Pfid.store(s.pfid);
  TagPSRResult psr{};
  psr.word[0] = s.psr;
  board->SetPsr(psr);
  board->SetRecord(s.recording);
  conf.DVR.VoiceRecording = s.voice;
  board->ErrorCode.store(s.errorCode);
  board->CameraCovered.store(s.covered);
  board->PowerVoltage.store(s.volts);
  board->ThermalState.store(s.thermal);
  board->GpsSnrAvr.store(s.snr);
  board->SetGsensor(s.gx, s.gy, s.gz);
  board->GpsValid.store(s.gpsValid);
  board->SetSatellites(s.satellites);
  board->SetLaLongitude(s.lat, s.lon);
  board->GpsAux.store(s.course);
  board->Ignition.store(s.ignition);
}

TEST_F(DrvRecordTest, GoldenFileOfOneDrive) {
  // Berlin in July is on summer time, UTC+2, so every record expects offset 120 and daylight 1.
  UseTimeZone("Europe/Berlin");
  MakeCard(2);
  board->SetWifiMac("02:11:22:33:44:55");
  // The 37 ms shift keeps the ms fields nonzero: sample i lands at 37 + 100 * i ms, and the 25th
  // at 2437 ms, which is start + 2 s and 437 ms.
  clock.Advance(std::chrono::milliseconds(37));
  const long long startSecond = kJuly2026;
  DRVRecord* writer = StartWriter();
  // No callback is given; the records read back from the file below come from this collector's
  // samples.
  DRVCollector collector(clock, {});
  calib_conf& conf = *ConfigManager::Instance()->GetCalibConf();
  const auto& rows = GoldenRows();
  ASSERT_EQ(rows.size(), 25u);
  for (const GoldenRow& row : rows) {
    BoardState state;
    row.set(state);
    Apply(board, conf, state);
    // The event is set before Sample so that this row's record carries it.
    if (state.impact) collector.SetGsenEvent();
    collector.Sample();
    clock.Advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(WaitUntil([&] { return writer->Queued() == 0; }));
  }
  // RecStop ends the block before the reader inspects the file and the index.
  writer->RecStop();

  const json file = ReadFile(0);
  const json& main = file["main"];
  EXPECT_EQ(file["size"], df::kFileSize);
  EXPECT_EQ(main["magic"], "1000444d");
  EXPECT_EQ(main["byte4"], 1);
  EXPECT_EQ(main["byte5"], 0);
  EXPECT_EQ(main["mac"], "02:11:22:33:44:55");
  EXPECT_EQ(main["version"], "2.8.3");
  EXPECT_EQ(main["serial"], "210312A7RU0125");
  EXPECT_TRUE(main["zeros_134"]);
  EXPECT_EQ(main["model"], "0000");
  EXPECT_TRUE(main["model_tail_zero"]);
  EXPECT_EQ(main["byte326"], 1);
  EXPECT_TRUE(main["tail_zero"]);
  EXPECT_EQ(file["table_magic"], "2000444d");
  EXPECT_TRUE(file["table_header_tail_zero"]);
  ASSERT_EQ(file["table_count"], 1);
  EXPECT_EQ(file["entries"][0], (json{{"start", startSecond}, {"offset", 120}, {"daylight", 1}, {"position", 4751}}));
  const json& block = file["blocks"][0];
  EXPECT_EQ(block["magic"], "00DM");
  EXPECT_EQ(block["start"], startSecond);
  EXPECT_EQ(block["start_offset"], 120);
  EXPECT_EQ(block["start_daylight"], 1);
  EXPECT_EQ(block["end"], startSecond + 2);  // the 25th sample: 2.437 s in
  EXPECT_EQ(block["end_offset"], 120);
  EXPECT_EQ(block["rate"], 10);
  EXPECT_EQ(block["count"], 25);
  EXPECT_TRUE(block["tail_zero"]);
  const json& records = block["records"];
  ASSERT_EQ(records.size(), 25u);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const json& r = records[i];
    rows[i].check(r);
    // For example, i = 12 gives 1237 ms, so time is startSecond + 1 and ms is 237.
    EXPECT_EQ(r["time"], startSecond + static_cast<long long>((37 + 100 * i) / 1000));
    EXPECT_EQ(r["ms"], (37 + 100 * i) % 1000);
    EXPECT_EQ(r["offset"], 120);
    EXPECT_EQ(r["daylight"], 1);
    EXPECT_TRUE(r["zeros_ok"]);
  }
  // After 25 records in the first block the index points 25 * 120 bytes past kFirstRecord, with
  // the bytes after its fields zero and the CRC valid.
  EXPECT_EQ(ReadIndex(), (json{{"file", 0}, {"position", kFirstRecord + 25 * 120}, {"blocks", 1}, {"zeros", true},
                               {"crc_ok", true}}));
  EXPECT_TRUE(RingBytesKept());
}

// Test mode makes GetSpeed answer 0, whatever the vehicle says.
TEST_F(DrvRecordTest, TestModeRecordsSpeedZero) {
  std::vector<uint8_t> speeds;
  // The callback records the speed byte of each sample, so no writer or card is needed.
  DRVCollector collector(clock, [&](__vbuffer_type* rec) { speeds.push_back(rec->virt[df::kRecSpeed]); });
  board->SetSpeed(70);
  board->TestMode.store(true);
  collector.Sample();
  board->TestMode.store(false);
  collector.Sample();
  EXPECT_EQ(speeds, (std::vector<uint8_t>{0, 70}));
}

// --- The index ----------------------------------------------------------------------------

struct IndexCase {
  const char* name;
  // The number of data_NNNNN.drv slot files MakeCard creates.
  int files;
  // Extra file names created next to the slots.
  std::vector<std::string> others;
  std::function<void()> store;  // the index before the start
  int file;                     // where the block goes
  // Expected offset of the new block in that file.
  uint32_t position;
  // Expected table entry of the new block; the table then holds entry + 1 entries.
  int entry;
};

// Runs the fixture once for each IndexCase below.
class DrvIndexTest : public DrvRecordTest, public ::testing::WithParamInterface<IndexCase> {};

// Each case stores an index, records one drive of a single record, and checks where the block
// landed and that the index now points past its header and that record.
TEST_P(DrvIndexTest, OneDriveGoesWhereTheIndexSays) {
  const IndexCase& c = GetParam();
  MakeCard(c.files, c.others);
  c.store();
  Drive(1);
  const json file = ReadFile(c.file);
  EXPECT_EQ(file["table_count"], c.entry + 1);
  ASSERT_EQ(file["entries"].size(), static_cast<size_t>(c.entry + 1));
  EXPECT_EQ(file["entries"][c.entry]["position"], c.position);
  EXPECT_EQ(file["blocks"][c.entry]["count"], 1);
  EXPECT_EQ(ReadIndex(), (json{{"file", c.file},
                               {"position", c.position + df::kBlockHeaderSize + df::kRecordSize},
                               {"blocks", c.entry + 1},
                               {"zeros", true},
                               {"crc_ok", true}}));
  EXPECT_TRUE(RingBytesKept());
}

// A stored index of file 2 at 10000 with 3 blocks puts the new block there as entry 3. Position
// 30000000 with 56 blocks sends the writer to the next file, and from the last of four files back
// to file 0. A missing file, a position past 40 MiB or inside the headers, or a bad CRC each make
// the writer start over at file 0. The stray names are not counted as slots, so with two slots,
// file 1 wraps to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, DrvIndexTest,
    ::testing::Values(
        IndexCase{"erased", 4, {}, [] {}, 0, df::kBlocksOffset, 0},
        IndexCase{"zeros_after_a_format", 4, {}, [] { DrvRecordTest::WriteAtStart(std::string(78, '\0')); }, 0,
                  df::kBlocksOffset, 0},
        IndexCase{"valid", 4, {}, [] { DrvRecordTest::WriteIndex(2, 10000, 3); }, 2, 10000, 3},
        IndexCase{"full_file_takes_the_next", 4, {}, [] { DrvRecordTest::WriteIndex(1, 30000000, 56); }, 2,
                  df::kBlocksOffset, 0},
        IndexCase{"full_last_file_wraps", 4, {}, [] { DrvRecordTest::WriteIndex(3, 30000000, 56); }, 0,
                  df::kBlocksOffset, 0},
        IndexCase{"missing_file", 4, {}, [] { DrvRecordTest::WriteIndex(9, 10000, 3); }, 0, df::kBlocksOffset, 0},
        IndexCase{"position_past_the_file", 4, {}, [] { DrvRecordTest::WriteIndex(1, 50u << 20, 3); }, 0,
                  df::kBlocksOffset, 0},
        IndexCase{"position_in_the_headers", 4, {}, [] { DrvRecordTest::WriteIndex(1, 50, 3); }, 0,
                  df::kBlocksOffset, 0},
        IndexCase{"bad_crc", 4, {}, [] { DrvRecordTest::WriteIndex(1, 10000, 3, true); }, 0, df::kBlocksOffset, 0},
        IndexCase{"stray_files_not_counted", 2, {"._data_00001.drv", "notes.txt", "data_1.drv", "data_00002.drv.bak"},
                  [] { DrvRecordTest::WriteIndex(1, 30000000, 56); }, 0, df::kBlocksOffset, 0}),
    [](const ::testing::TestParamInfo<IndexCase>& info) { return std::string(info.param.name); });

TEST_F(DrvRecordTest, NoDataFilesWritesNothing) {
  MakeCard(0, {"notes.txt"});
  LogCapture log;
  // The index bytes as erased; with no slot file to open, the writer must not touch them.
  const std::string before = ReadAtStart(df::kIndexSize);
  Drive(30);
  EXPECT_EQ(ReadAtStart(df::kIndexSize), before);
  // 30 records produce only one failure line.
  EXPECT_EQ(log.Count("Open Fail /mnt/sdcard/DRV/data_00000.drv"), 1);  // once, not per record
  EXPECT_TRUE(RingBytesKept());
}

// SetUp removed the DRV folder and nothing creates it, so the first slot cannot be opened.
TEST_F(DrvRecordTest, NoCardFolderWritesNothing) {
  LogCapture log;
  const std::string before = ReadAtStart(df::kIndexSize);
  Drive(3);
  EXPECT_EQ(ReadAtStart(df::kIndexSize), before);
  EXPECT_TRUE(log.Contains("Open Fail /mnt/sdcard/DRV/data_00000.drv"));
}

// Three drives append to file 0: each entry's position is the previous block's end_position, and
// the rpm marks 0.., 100.. and 200.. tell the blocks apart.
TEST_F(DrvRecordTest, ThreeDrivesAreThreeBlocksBackToBack) {
  MakeCard(3);
  LogCapture log;
  Drive(5, 0);
  Drive(7, 100);
  Drive(2, 200);
  const json file = ReadFile(0);
  ASSERT_EQ(file["table_count"], 3);
  const std::vector<int> counts = {5, 7, 2};
  uint32_t position = df::kBlocksOffset;
  for (int b = 0; b < 3; ++b) {
    const json& block = file["blocks"][b];
    EXPECT_EQ(file["entries"][b]["position"], position);
    EXPECT_EQ(block["count"], counts[b]);
    for (int i = 0; i < counts[b]; ++i) EXPECT_EQ(block["records"][i]["rpm"], 100 * b + i);
    position = block["end_position"];
  }
  EXPECT_EQ(ReadIndex()["position"], position);
  EXPECT_EQ(ReadIndex()["blocks"], 3);
  EXPECT_EQ(log.Count("DrvFile Open /mnt/sdcard/DRV/data_00000.drv"), 3);
  // The trailing space keeps the match from counting lines whose count starts with 7, such as 70.
  EXPECT_EQ(log.Count("Write EndPos DATA CNT 7 "), 1);
  EXPECT_EQ(log.Count("Drv Record Stop"), 3);
}

// --- The 40 MiB roll-over -----------------------------------------------------------------

TEST_F(DrvRecordTest, ABlockEndsAtExactlyFortyMebibytes) {
  MakeCard(2);
  // The index places the new block as the 5th entry of file 0, with room for exactly three of the
  // six records. Records 3 to 5 then become the first block of file 1, and the index ends there at
  // kFirstRecord + 3 * 120.
  constexpr uint32_t kStart = df::kFileSize - 447;  // header and three records
  WriteIndex(0, kStart, 4);
  LogCapture log;
  Drive(6);
  const json first = ReadFile(0);
  EXPECT_EQ(first["size"], df::kFileSize);
  ASSERT_EQ(first["table_count"], 5);
  const json& full = first["blocks"][4];
  EXPECT_EQ(full["position"], kStart);
  EXPECT_EQ(full["count"], 3);
  EXPECT_EQ(full["end_position"], df::kFileSize);
  // Three records 100 ms apart from a whole second stay within that second.
  EXPECT_EQ(full["end"], full["start"]);  // 0.2 s of records
  const json second = ReadFile(1);
  EXPECT_EQ(second["size"], df::kFileSize);
  ASSERT_EQ(second["table_count"], 1);
  EXPECT_EQ(second["entries"][0]["position"], df::kBlocksOffset);
  EXPECT_EQ(second["blocks"][0]["count"], 3);
  EXPECT_EQ(second["blocks"][0]["records"][0]["rpm"], 3);
  EXPECT_EQ(ReadIndex()["file"], 1);
  EXPECT_EQ(ReadIndex()["position"], kFirstRecord + 3 * 120);
  EXPECT_TRUE(log.Contains("Write EndPos DATA CNT 3 "));
}

TEST_F(DrvRecordTest, NoRoomForAHeaderAndARecordGoesStraightToTheNextFile) {
  MakeCard(2);
  // The 150 bytes left cannot hold a block header and one record, so both records go to file 1.
  WriteIndex(0, df::kFileSize - 150, 4);
  Drive(2);
  EXPECT_EQ(ReadFile(0)["table_count"], 0);  // the table header was never written
  EXPECT_EQ(ReadFile(0)["size"], df::kFileSize);
  const json second = ReadFile(1);
  ASSERT_EQ(second["table_count"], 1);
  EXPECT_EQ(second["blocks"][0]["count"], 2);
  EXPECT_EQ(ReadIndex()["file"], 1);
}

// The index follows an open block: after its first record, then every 10 s
// of the steady clock (records arrive every 100 ms of it).
TEST_F(DrvRecordTest, TheOpenBlockIsCommittedAfterItsFirstRecordAndEveryTenSeconds) {
  MakeCard(1);
  DRVRecord* writer = StartWriter();
  const auto indexPosition = [] { return ReadIndex()["position"].get<uint32_t>(); };
  Put(writer, 0);
  ASSERT_TRUE(WaitUntil([&] { return indexPosition() == kFirstRecord + 120; }));
  EXPECT_EQ(ReadIndex()["blocks"], 1);
  // Records 1 to 94: the 95th record is only 9.4 s after the first on the steady clock, short of
  // the 10 s commit.
  for (unsigned i = 1; i < 95; ++i) Put(writer, i);
  EXPECT_EQ(indexPosition(), kFirstRecord + 120);  // 9.5 s: not yet
  for (unsigned i = 95; i < 120; ++i) Put(writer, i);
  ASSERT_TRUE(WaitUntil([&] { return indexPosition() > kFirstRecord + 120; }));
  // The commit happens on the writer's thread while puts continue, so the committed count can run
  // a few records past the 100th.
  const uint32_t committed = (indexPosition() - kFirstRecord) / 120;
  EXPECT_GE(committed, 99u);
  EXPECT_LE(committed, 102u);
  const json file = ReadFile(0);
  EXPECT_EQ(file["blocks"][0]["count"], committed);
  // A periodic commit rewrites the open block's entry instead of adding one.
  EXPECT_EQ(ReadIndex()["blocks"], 1);  // the same block, counted once
  DRVRecord::Destroy();
  // Destroy commits all 120 records.
  EXPECT_EQ(ReadIndex()["position"], kFirstRecord + 120 * 120);
  EXPECT_EQ(ReadIndex()["blocks"], 1);
}

// --- A power cut ----------------------------------------------------------------------------

TEST_F(DrvRecordTest, APowerCutLosesOnlyTheRecordsSinceTheLastCommit) {
  MakeCard(2);
  Drive(5, 0);
  const json before = ReadFile(0);
  // The killed drive's block must start here, where the first block ended.
  const uint32_t secondBlock = before["blocks"][0]["end_position"];
  const std::string firstBlock = FileBytes(0, df::kBlocksOffset, secondBlock - df::kBlocksOffset);
  const std::string firstEntry = FileBytes(0, df::kTableOffset, df::kTableEntrySize);
  SharedManager::Board();  // nothing of the writer runs while forking

  // A drive of 25 s killed without warning.
  ChildProcess child;
  // The forked child inherits the fake clock at 0.5 s and records 250 records, 25 s of the clock,
  // before killing itself with no stop or destroy.
  ASSERT_TRUE(child.Start([&] {
    DRVRecord* writer = StartWriter();
    for (unsigned i = 0; i < 250; ++i) Put(writer, 1000 + i);
    kill(getpid(), SIGKILL);
  }));
  // ChildProcess reports a signal death as 128 plus the signal number.
  ASSERT_EQ(child.Wait(), 128 + SIGKILL);

  Drive(3, 2000);
  const json after = ReadFile(0);
  // Bytes committed before the killed drive must survive it unchanged.
  EXPECT_EQ(FileBytes(0, df::kBlocksOffset, firstBlock.size()), firstBlock);
  EXPECT_EQ(FileBytes(0, df::kTableOffset, df::kTableEntrySize), firstEntry);
  ASSERT_EQ(after["table_count"], 3);
  const json& killed = after["blocks"][1];
  EXPECT_EQ(killed["position"], secondBlock);
  // Committed after its first record and then every 10 s: at 20 s at the
  // latest, at 25 s at the most.
  const int kept = killed["count"];
  EXPECT_GE(kept, 200);
  EXPECT_LE(kept, 250);
  ASSERT_EQ(killed["records"].size(), static_cast<size_t>(kept));
  for (int i = 0; i < kept; ++i) EXPECT_EQ(killed["records"][i]["rpm"], 1000 + i) << i;
  // Drive 2 began 0.5 s in; its last kept record is the block's end.
  EXPECT_EQ(killed["start"], kJuly2026);
  // Drive 2's record i is at 500 + 100 * i ms; for example, kept = 200 gives 20400 ms for the last
  // kept record, so (5 + 199) / 10 = 20 s.
  EXPECT_EQ(killed["end"], kJuly2026 + (5 + kept - 1) / 10);
  const json& next = after["blocks"][2];
  // The next drive writes right after the last committed record, over the records the kill left
  // uncommitted.
  EXPECT_EQ(next["position"], killed["end_position"]);
  EXPECT_EQ(next["count"], 3);
  EXPECT_EQ(next["records"][0]["rpm"], 2000);
  EXPECT_EQ(ReadIndex()["blocks"], 3);
  EXPECT_EQ(ReadIndex()["position"], next["end_position"]);
}

// --- Threads ------------------------------------------------------------------------------------

// Each mark from the recorder's thread reaches exactly one record while the
// collector samples on its own thread.
TEST_F(DrvRecordTest, EveryImpactMarksOneRecord) {
  std::mutex mutex;
  std::vector<uint8_t> impacts;
  // Runs on the real clock with the collector's own thread, so the callback and the counter share
  // a mutex.
  DRVCollector collector(Clock::System(), [&](__vbuffer_type* rec) {
    std::lock_guard<std::mutex> lock(mutex);
    impacts.push_back(rec->virt[df::kRecImpact]);
  });
  const auto samples = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return impacts.size();
  };
  ASSERT_EQ(collector.Start(0, 0), 0);
  constexpr int kMarks = 15;
  std::thread marker([&] {
    // The fixed seed gives the same delays, 0 to 119 ms, on every run.
    std::mt19937 random(37);
    for (int i = 0; i < kMarks; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 120));
      const size_t seen = samples();
      collector.SetGsenEvent();
      // The next period's record carries it; only then the next mark.
      ASSERT_TRUE(WaitUntil([&] { return samples() >= seen + 2; }));
    }
  });
  marker.join();
  // The collector's thread is stopped before the samples are summed, so no callback runs during
  // the count.
  collector.OnDestroy();
  std::lock_guard<std::mutex> lock(mutex);
  int marked = 0;
  // Impact bytes are 0 or 1, so the sum counts the marked records; 15 proves no mark was lost or
  // doubled.
  for (uint8_t impact : impacts) marked += impact;
  EXPECT_EQ(marked, kMarks);
}

TEST_F(DrvRecordTest, TwoImpactsInOnePeriodMarkOneRecord) {
  std::vector<uint8_t> impacts;
  DRVCollector collector(clock, [&](__vbuffer_type* rec) { impacts.push_back(rec->virt[df::kRecImpact]); });
  // The second event before a sample adds nothing: the next sample carries a single mark and then
  // clears it.
  collector.SetGsenEvent();
  collector.SetGsenEvent();
  collector.Sample();
  collector.Sample();
  EXPECT_EQ(impacts, (std::vector<uint8_t>{1, 0}));
}

TEST_F(DrvRecordTest, StopWhileTheWriterWritesClosesOnceAndWritesNothingAfter) {
  MakeCard(1);
  LogCapture log;
  DRVRecord* writer = StartWriter();
  std::atomic<bool> stopped{false};
  std::atomic<unsigned> sent{0};  // puts made
  // The feeder keeps putting records after the stop, at most 50 more, so puts race the stop.
  std::thread feeder([&] {
    uint8_t bytes[df::kRecordSize] = {};
    unsigned afterStop = 0;
    for (unsigned i = 0; i < 3000 && afterStop < 50; ++i) {
      // Counts puts made after the stop flag; the loop ends 50 puts later, or at 3000.
      if (stopped.load()) ++afterStop;
      // Never more than the queue holds, so nothing is dropped.
      while (writer->Queued() >= static_cast<int>(DRVRecord::kQueueSlots) - 1) std::this_thread::yield();
      bytecodec::PutLe16(bytes + df::kRecRpm, static_cast<uint16_t>(i));
      // rpm carries i, so the block must hold 0, 1, 2 and so on with no gap or reordering.
      __vbuffer_type rec{bytes, 0, sizeof(bytes), Now()};
      writer->DRVPut(&rec);
      sent.store(i + 1);
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return sent.load() >= 400; }));
  // Every put made so far was taken while recording: written or queued.
  const unsigned takenBeforeStop = sent.load();
  writer->RecStop();
  stopped.store(true);
  feeder.join();
  // 3000 records of 120 bytes plus headers fit inside this span.
  constexpr size_t kCovered = 1 << 20;  // more than 3000 records
  const std::string afterStop = FileBytes(0, 0, kCovered);
  DRVRecord::Destroy();
  // Destroy after RecStop must not write any further bytes.
  EXPECT_EQ(FileBytes(0, 0, kCovered), afterStop);

  const json file = ReadFile(0);
  ASSERT_EQ(file["table_count"], 1);
  const json& block = file["blocks"][0];
  const int count = block["count"];
  // Every put made before RecStop must be in the block; puts after it may or may not be.
  EXPECT_GE(count, static_cast<int>(takenBeforeStop));
  EXPECT_LE(count, static_cast<int>(sent.load()));
  for (int i = 0; i < count; ++i) ASSERT_EQ(block["records"][i]["rpm"], i) << i;
  EXPECT_EQ(ReadIndex()["position"], block["end_position"]);
  EXPECT_EQ(log.Count("Write EndPos DATA CNT"), 1);
  // The file is closed once, without a close error and without a second end-position line.
  EXPECT_EQ(log.Count("Drv FD Close Err"), 0);
  EXPECT_EQ(log.Count("Drv Record Stop"), 1);
}

// --- The collector's pace ------------------------------------------------------------------

TEST_F(DrvRecordTest, CollectorKeepsTenRecordsASecondOnSteadyDeadlines) {
  std::mutex mutex;
  std::vector<long long> stamps;  // wall milliseconds of each record
  DRVCollector collector(clock, [&](__vbuffer_type* rec) {
    std::lock_guard<std::mutex> lock(mutex);
    stamps.push_back(static_cast<long long>(rec->time.tv_sec) * 1000 + rec->time.tv_usec / 1000);
  });
  const auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return stamps.size();
  };
  ASSERT_EQ(collector.Start(0, 0), 0);
  for (size_t i = 1; i <= 10; ++i) {
    clock.Advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(WaitUntil([&] { return count() == i; }));
  }
  // Late by 2.5 periods: the missed samples come at once, the pace holds.
  clock.Advance(std::chrono::milliseconds(350));
  // 350 ms later, at 1350 ms, the deadlines at 1100, 1200 and 1300 ms have all passed, giving
  // three samples at once.
  ASSERT_TRUE(WaitUntil([&] { return count() == 13; }));
  clock.Advance(std::chrono::milliseconds(50));
  // The deadline at 1400 ms is kept, so the 14th sample is stamped t0 + 1300.
  ASSERT_TRUE(WaitUntil([&] { return count() == 14; }));
  // A stall of seconds: one sample, and the pace starts again from there.
  clock.Advance(std::chrono::seconds(5));
  // After 5 s only one sample is taken, at 6400 ms wall time (t0 + 6300), and the next deadline is
  // counted from it.
  ASSERT_TRUE(WaitUntil([&] { return count() == 15; }));
  // 99 ms does not reach the new deadline; the 16th sample comes only at the full 100 ms, at t0 +
  // 6400.
  clock.Advance(std::chrono::milliseconds(99));
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(WaitUntil([&] { return count() == 16; }));
  collector.OnDestroy();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(stamps.size(), 16u);
  // The first sample is due one period after Start, at 100 ms past the starting second.
  const long long t0 = kJuly2026 * 1000 + 100;
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(stamps[i], t0 + 100 * static_cast<long long>(i));
  EXPECT_EQ(stamps[13], t0 + 1300);
  EXPECT_EQ(stamps[14], t0 + 6300);
  EXPECT_EQ(stamps[15], t0 + 6400);
}

}  // namespace
