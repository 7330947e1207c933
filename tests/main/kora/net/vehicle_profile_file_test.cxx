// The web command server's profile files with the openssl command line as
// the peer: the export decrypted by openssl and read by Python's
// configparser and by the profile import of the settings; CAN profiles
// encrypted by openssl imported, and broken ones refused without a trace.
// openssl runs through the simulated executor (namespaces of its own). On
// the CAN path an imported profile reaches the running CAN link: a peer on
// the bus stand-in sends the vehicle's frames.
#include <gtest/gtest.h>
#include <linux/can.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fompkg/device_can.h"
#include "fompkg/mpkg.h"
#include "main/kora/base/singleton.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/config/calib_conf_fields.h"
#include "main/kora/config/secret_settings.h"
#include "main/kora/config/vehicle_profile.h"
#include "main/kora/net/vehicle_profile_file.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "platform/can_socket.h"
#include "tests/support/child_process.h"
#include "tests/support/executor_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

// The command runs through the shell with stderr discarded, and the exit status is not returned.
// Callers judge success from stdout, as OpenSsl does with its "echo ok". A failed popen gives "".
std::string Output(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
  pclose(pipe);
  return output;
}

// Single quotes keep a path or a passphrase with spaces, such as "another phrase", as one shell
// word.
std::string Quote(const std::string& text) { return "'" + text + "'"; }

// Every field with a profile key gets a value of its own (texts fill their
// whole width); `salt` tells two records apart.
void Distinct(calib_conf* record, int salt) {
  // index counts every table row, including those skipped for lacking a section, so a value
  // depends on the field's position in CalibFields().
  int index = 0;
  for (const CalibField& field : CalibFields()) {
    ++index;
    if (field.ini.section == nullptr) continue;
    switch (field.kind) {
      case CalibKind::Text: {
        std::string text = "t" + std::to_string(salt) + "_" + std::to_string(index) + "_";
        while (text.size() < field.width - 1u) text += static_cast<char>('a' + text.size() % 26);
        CalibFields::SetText(record, field, text.substr(0, field.width - 1u).c_str());
        break;
      }
      case CalibKind::Bool:
        CalibFields::SetNumber(record, field, (index + salt) % 2);
        break;
      case CalibKind::U8:
        // The remainder by 251 keeps U8 values below 256.
        CalibFields::SetNumber(record, field, (index * 7 + salt) % 251);
        break;
      case CalibKind::I16:
        CalibFields::SetNumber(record, field, -2 - salt);
        break;
      case CalibKind::I32:
        CalibFields::SetNumber(record, field, 100000 * (salt + 1) + index * 1001);
        break;
    }
  }
}

class ProfileFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // openssl runs through the executor, which needs the test's own namespaces. The executor is
    // started before the shared state is set up.
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces()) << "run through sim/board/enter-namespaces";
    ASSERT_TRUE(executor.Start()) << executor.Output();
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
  }
  void TearDown() override { Singleton<SharedManager>::Destroy(); }

  std::string Passphrase() const { return SecretSettings::VehicleProfilePassphrase(); }
  // openssl's own command line, with the box's cipher and key derivation.
  bool OpenSsl(const std::string& direction, const std::string& in, const std::string& out,
               const std::string& passphrase) {
    // "ok" is printed only when openssl exits 0, because of "&&". This is the only success signal
    // Output can give.
    const std::string command = "openssl aes-128-ecb " + direction + " -in " + Quote(in) + " -out " + Quote(out) +
                                " -pass " + Quote("pass:" + passphrase) + " && echo ok";
    return Output(command).find("ok") != std::string::npos;
  }
  // The files under the root's /tmp (names only).
  std::vector<std::string> TmpFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root.Path("/tmp"))) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  // Only "vehicleprofile.dat" may remain in /tmp. Any name containing ".ini", any other
  // "vehicleprofile." name, or any "kora7-pass" name counts as leaked plain text or passphrase.
  bool NoPlainText() const {
    for (const std::string& name : TmpFiles()) {
      if (name.find(".ini") != std::string::npos) return false;
      if (name.rfind("vehicleprofile.", 0) == 0 && name != "vehicleprofile.dat") return false;
      if (name.rfind("kora7-pass", 0) == 0) return false;
    }
    return true;
  }
  // Writes `plain` as the front end's encrypted CAN profile.
  void PlaceCanProfile(const std::string& plain, const std::string& passphrase) {
    // The plain source stays under /.board, outside /tmp, so it does not trip NoPlainText.
    const std::string source = root.Path("/.board/can-profile.txt");
    root.WriteFile("/.board/can-profile.txt", plain);
    ASSERT_TRUE(OpenSsl("-e", source, root.Path(kCanProfilePath), passphrase));
  }

  TestRoot root;
  // root is declared first, so it is already built when the executor is handed it.
  ExecutorProcess executor{root};
  FakeClock clock;
};

TEST_F(ProfileFileTest, TheExportReadsBackThroughOpensslAndBothReaders) {
  calib_conf staged;
  calib_conf live;
  // Different salts make every staged field differ from its live counterpart, so the checks below
  // can tell which record a value came from.
  Distinct(&staged, 1);
  Distinct(&live, 2);
  LogCapture log;
  ASSERT_EQ(generator_kora_conf_file(staged, live), 1);
  EXPECT_TRUE(log.Contains("KORA_PROFILE_ETH"));
  // The passphrase must never reach the log, even though the export hands it to openssl.
  EXPECT_FALSE(log.Contains(Passphrase()));
  EXPECT_TRUE(NoPlainText());

  const std::string plain = root.Path("/.board/export.ini");
  // The decrypted copy goes under /.board so the plain-text check on /tmp stays meaningful.
  ASSERT_TRUE(OpenSsl("-d", root.Path(kProfileExportPath), plain, Passphrase()));
  // configparser: sections and keys in file order, "section key=value".
  const std::string dump = Output(
      "python3 -c 'import configparser,sys\n"
      "c = configparser.ConfigParser(interpolation=None, strict=True)\n"
      "c.optionxform = str\n"
      "c.read(sys.argv[1])\n"
      "for s in c.sections():\n"
      "    for k, v in c.items(s):\n"
      "        print(s, k + \"=\" + v)\n' " +
      Quote(plain));
  std::istringstream lines(dump);
  std::string line;
  std::vector<std::string> sections;
  int keys = 0;
  while (std::getline(lines, line)) {
    // Each line is "section key=value". The section ends at the first space and the key at the
    // first '='. Everything after that '=' is the value.
    const std::string section = line.substr(0, line.find(' '));
    const std::string key = line.substr(section.size() + 1, line.find('=') - section.size() - 1);
    const std::string value = line.substr(line.find('=') + 1);
    if (sections.empty() || sections.back() != section) sections.push_back(section);
    ++keys;
    // send_config has no row in the field table, and the export always writes it as 0.
    if (key == "send_config") {
      EXPECT_EQ(value, "0");
      continue;
    }
    const CalibField* field = nullptr;
    for (const CalibField& row : CalibFields()) {
      // The scan keeps going, so if two rows match, the last one wins.
      if (row.ini.section != nullptr && section == row.ini.section && key == row.ini.key) field = &row;
    }
    ASSERT_NE(field, nullptr) << line;
    // These four sections are exported from the live record; every other section comes from the
    // staged one.
    const bool fromLive = section == "ETH" || section == "VSTREAM" || section == "ZUNA_LINK" ||
                          section == "TELTONIKA_MISCELLANEOUS";
    const calib_conf& source = fromLive ? live : staged;
    // Numbers are compared as std::to_string text, so the file must hold plain decimal integers.
    const std::string expected = field->kind == CalibKind::Text ? CalibFields::Text(source, *field)
                                                                : std::to_string(CalibFields::Number(source, *field));
    EXPECT_EQ(value, expected) << line;
  }
  EXPECT_EQ(sections, (std::vector<std::string>{"Vehicle", "Speed", "DSM", "DVR", "miscellaneous", "ETH", "VSTREAM",
                                                "ZUNA_LINK", "TELTONIKA_MISCELLANEOUS"}));
  // 192 counts send_config along with the fields that have profile keys.
  EXPECT_EQ(keys, 192) << dump;
  EXPECT_NE(dump.find("ZUNA_LINK evt_snap=-4"), std::string::npos);
  EXPECT_NE(dump.find("TELTONIKA_MISCELLANEOUS send_config=0"), std::string::npos);

  // The settings' own profile import gives the same fields back.
  calib_conf imported;
  // Reading the decrypted file back through the import closes the round trip: each field must
  // equal its source, taking live or staged by the same section rule.
  VehicleProfile::ReadIni(plain, true, &imported);
  for (const CalibField& field : CalibFields()) {
    if (field.ini.section == nullptr) continue;
    const bool fromLive = std::strcmp(field.ini.section, "ETH") == 0 || std::strcmp(field.ini.section, "VSTREAM") == 0 ||
                          std::strcmp(field.ini.section, "ZUNA_LINK") == 0 ||
                          std::strcmp(field.ini.section, "TELTONIKA_MISCELLANEOUS") == 0;
    const calib_conf& source = fromLive ? live : staged;
    SCOPED_TRACE(std::string(field.ini.section) + "." + field.ini.key);
    if (field.kind == CalibKind::Text) {
      EXPECT_EQ(CalibFields::Text(imported, field), CalibFields::Text(source, field));
    } else {
      EXPECT_EQ(CalibFields::Number(imported, field), CalibFields::Number(source, field));
    }
  }
}

TEST_F(ProfileFileTest, AFailedEncryptionAnswersFailAndLeavesNothing) {
  calib_conf record;
  // A folder where the output goes: openssl cannot write it.
  std::filesystem::create_directories(root.Path(kProfileExportPath));
  LogCapture log;
  EXPECT_EQ(generator_kora_conf_file(record, record), 0);
  EXPECT_TRUE(log.Contains("dsm_data_manager:generator_kora_conf_file:"));
  EXPECT_TRUE(NoPlainText());
}

TEST_F(ProfileFileTest, CanProfileDefaultsAndSignalTypes) {
  struct Case {
    const char* text;
    std::map<std::string, long> expect;  // "speed.factor" -> value ...
  };
  // The first case holds only section [1], so every listed key takes its default. The second shows
  // how type words map: "GPIO7" gives 1, "GPS" gives 2, and both "CAN" and lower-case "gps" give
  // 10.
  const Case cases[] = {
      {"[1]\n",
       {{"baud_rate", 0}, {"speed.type", 10}, {"speed.factor", 5000}, {"rpm.factor", 5000}, {"left.delay", 60},
        {"brake.delay", 60}, {"left.active", 1}, {"seatbelt.active", 1}, {"speed.mid", 0}, {"dsm.can_tx_en", 0},
        {"dsm.can_tx_id2", 0}}},
      {"[1]\nspeed.type=GPIO7\nleft.type=GPS\nright.type=CAN\nbrake.type=gps\nspeed.mid=291\nbaud_rate=250000\n"
       "left.active=0\ndsm.can_tx_en=1\n",
       {{"speed.type", 1}, {"left.type", 2}, {"right.type", 10}, {"brake.type", 10}, {"speed.mid", 291},
        {"baud_rate", 250000}, {"left.active", 0}, {"dsm.can_tx_en", 1}}},
  };
  RecordingNeighbours neighbours;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PlaceCanProfile(c.text, Passphrase());
    calib_conf staged;
    calib_conf live;
    // staged is filled with salt 3 first, so a default can only appear by being written over it.
    Distinct(&staged, 3);
    LogCapture log;
    ASSERT_EQ(decoding_can_data_file(&staged, &live, clock), 1) << log.Text();
    // Only Vehicle-section keys are checked. Both live and staged must hold each value after the
    // import.
    for (const auto& [key, value] : c.expect) {
      const CalibField* field = nullptr;
      for (const CalibField& row : CalibFields()) {
        if (row.ini.section != nullptr && std::strcmp(row.ini.section, "Vehicle") == 0 && key == row.ini.key) {
          field = &row;
        }
      }
      ASSERT_NE(field, nullptr) << key;
      EXPECT_EQ(CalibFields::Number(live, *field), value) << key;
      EXPECT_EQ(CalibFields::Number(staged, *field), value) << key;
    }
    EXPECT_TRUE(NoPlainText());
  }
}

TEST_F(ProfileFileTest, BrokenCanProfilesChangeNothingAndLeaveNoText) {
  struct Case {
    const char* name;
    std::string plain;       // encrypted with `passphrase`; empty name: garbage bytes
    std::string passphrase;  // "" : the file is garbage, not openssl's
    bool stale;              // an earlier import's plain text lies beside it
    const char* line;
  };
  const Case cases[] = {
      {"wrong phrase", "[1]\nspeed.mid=1\n", "another phrase", false, "openssl fail"},
      {"wrong phrase beside a stale text", "[1]\nspeed.mid=1\n", "another phrase", true, "openssl fail"},
      {"garbage", "", "", false, "openssl fail"},
      {"garbage beside a stale text", "", "", true, "openssl fail"},
      {"empty text", "", "", false, "File is empty(res 0: size : 0). Need to Check CAN File."},
      {"no section 1", "[2]\nspeed.mid=1\n", "", false, "parsing can data file fail"},
  };
  RecordingNeighbours neighbours;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root.Path(kCanProfilePath));
    // Garbage cases write their bytes directly. The other cases encrypt their text, with the right
    // passphrase when c.passphrase is empty.
    const bool garbage = std::strcmp(c.name, "garbage") == 0 || std::strncmp(c.name, "garbage ", 8) == 0;
    if (garbage) {
      root.WriteFile(kCanProfilePath, "Salted__\x01\x02\x03\x04\x05\x06\x07\x08 not a profile at all");
    } else if (c.passphrase.empty()) {
      PlaceCanProfile(c.plain, Passphrase());
    } else {
      // Decrypting with a wrong key passes openssl's padding check about one
      // time in 256 (a random salt each time) and yields garbage instead of
      // a refusal: such a file is no test of the refusal, make another.
      const std::string probe = root.Path("/.board/can-profile.probe");
      for (int attempt = 0; attempt < 20; ++attempt) {
        PlaceCanProfile(c.plain, c.passphrase);
        if (!OpenSsl("-d", root.Path(kCanProfilePath), probe, Passphrase())) break;
      }
      ASSERT_FALSE(OpenSsl("-d", root.Path(kCanProfilePath), probe, Passphrase()));
    }
    // The stale cases put an old plain import in place first. NoPlainText afterwards shows that a
    // failed import still leaves no plain text.
    if (c.stale) root.WriteFile(kCanProfilePlainPath, "[1]\nspeed.mid=77\n");
    calib_conf staged;
    calib_conf live;
    Distinct(&live, 4);
    // The CAN part of live is compared byte for byte, so even a partial write by the failed import
    // is caught.
    const calib_conf before = live;
    LogCapture log;
    EXPECT_EQ(decoding_can_data_file(&staged, &live, clock), 0);
    EXPECT_TRUE(log.Contains(std::string("dsm_data_manager:decoding_can_data_file:"))) << log.Text();
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    EXPECT_EQ(std::memcmp(&before.CAN, &live.CAN, sizeof(live.CAN)), 0);
    EXPECT_TRUE(NoPlainText());
    // No neighbour calls were recorded, so a refused profile never triggers a link restart.
    EXPECT_TRUE(neighbours.Take().empty());
  }
  std::filesystem::remove(root.Path(kCanProfilePath));
  LogCapture log;
  calib_conf record;
  // With the encrypted file absent, the import answers 0 and logs "error: file not-exist".
  EXPECT_EQ(decoding_can_data_file(&record, &record, clock), 0);
  EXPECT_TRUE(log.Contains("error: file not-exist"));
}

TEST_F(ProfileFileTest, TheNewProfileGoesLiveByTheMicroControllerPath) {
  calib_conf staged;
  calib_conf live;
  Distinct(&staged, 5);
  Distinct(&live, 6);
  SharedData* board = SharedManager::Board();
  for (const bool canPath : {false, true}) {
    SCOPED_TRACE(canPath ? "CAN path" : "serial path");
    board->MicomRenew = canPath;
    // The speeds are set to non-zero values on each pass, so "speeds 0" in a note shows the apply
    // reset them.
    board->SetSpeed(80);
    board->SetSubSpeed(70);
    board->SetRpm(2000);
    // The copy is taken from live (salt 6), which differs from staged (salt 5). "copied" can
    // therefore only appear once the apply has copied staged's CAN part.
    calib_conf target = live;
    RecordingNeighbours neighbours;
    std::vector<std::string> seen;
    auto note = [&](const std::string& call) {
      const bool copied = std::memcmp(&target.CAN, &staged.CAN, sizeof(staged.CAN)) == 0;
      const bool stopped = board->GetSpeed() == 0 && board->GetSubSpeed() == 0 && board->GetRpm() == 0;
      seen.push_back(call + (copied ? " copied" : "") + (stopped ? " speeds 0" : ""));
    };
    for (const char* call : {"g_micom_rx_stop", "g_micom_tx_stop", "g_micom_tx_start", "g_micom_rx_start",
                             "mpkgCanRefresh"}) {
      neighbours.OnCall(call, [&, call] { note(call); });
    }
    apply_can_profile(staged, &target, clock);
    note("end");
    // On the CAN path the only hooked call is mpkgCanRefresh, made after the copy, and the speeds
    // reach 0 only by the end. On the serial path both stops come before the copy, and both starts
    // come after the copy and the zeroing.
    if (canPath) {
      EXPECT_EQ(seen, (std::vector<std::string>{"mpkgCanRefresh copied", "end copied speeds 0"}));
    } else {
      EXPECT_EQ(seen, (std::vector<std::string>{"g_micom_rx_stop", "g_micom_tx_stop",
                                                "g_micom_tx_start copied speeds 0", "g_micom_rx_start copied speeds 0",
                                                "end copied speeds 0"}));
    }
  }
}

TEST_F(ProfileFileTest, AnImportedSpeedIdentifierTakesEffectOnTheRunningCanLink) {
  // The CAN link is a process-wide singleton: the case runs in a child.
  std::filesystem::create_directories(root.path() + CanSocket::kBusFolder + "/can0");
  ChildProcess child;
  ASSERT_TRUE(child.Start([&] {
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    calib_conf* live = ConfigManager::Instance()->GetCalibConf();
    live->Speed.Signal = 0;  // the vehicle's speed is the main one
    live->CAN.Speed = {10, 0x316, 6, 0, 8, 5000, 0, {}};
    SharedData* board = SharedManager::Board();
    board->MicomRenew = true;  // the CAN path
    mpkgCanStart();
    fompkg::DeviceCan& link = android::Singleton<fompkg::DeviceCan>::getInstance();
    // Frames are sent only once the link has a looper and an open socket, or the first ones could
    // be missed.
    ASSERT_TRUE(WaitUntil([&] { return !link.LooperEmpty() && link.SocketOpen(); }));
    CanSocket vehicle;
    ASSERT_TRUE(vehicle.Open("can0"));
    ASSERT_TRUE(vehicle.Bind());
    const auto send = [&](canid_t id, uint8_t speed) {
      can_frame frame{};
      frame.can_id = id;
      frame.can_dlc = 8;
      // The speed value travels in byte 6 of an 8-byte frame, for both identifiers.
      frame.data[6] = speed;
      ASSERT_TRUE(vehicle.Send(&frame, CAN_MTU));
    };
    // The vehicle sends its speed on 0x123, which the link does not take yet.
    send(0x316, 30);
    ASSERT_TRUE(WaitUntil([&] { return board->GetSpeed() == 30u; }));
    send(0x123, 60);
    send(0x316, 31);
    // Before the import the speed follows 0x316, and the 0x316 frame sent after the 0x123 one sets
    // the speed to 31.
    ASSERT_TRUE(WaitUntil([&] { return board->GetSpeed() == 31u; }));

    // speed.mid=291 is 0x123 in decimal, the identifier the vehicle was already sending on.
    PlaceCanProfile("[1]\nspeed.mid=291\nspeed.mpos=6\nspeed.lpos=8\n", Passphrase());
    // staged starts as a copy of live, so only the profile's keys change it.
    calib_conf staged = *live;
    LogCapture log;
    ASSERT_EQ(decoding_can_data_file(&staged, live, clock), 1) << log.Text();
    const int32_t speedId = live->CAN.Speed.Mid;  // a packed field: copied, never bound
    EXPECT_EQ(speedId, 0x123);
    send(0x316, 40);  // no longer taken
    send(0x123, 60);
    // Once the import is done, the running link takes 0x123. The 0x316 frame with 40 is ignored
    // and the speed becomes 60.
    EXPECT_TRUE(WaitUntil([&] { return board->GetSpeed() == 60u; })) << board->GetSpeed();
    EXPECT_TRUE(NoPlainText());
  }));
  // The parent sees only the child's exit status, and 0 is expected.
  const auto status = child.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

}  // namespace
