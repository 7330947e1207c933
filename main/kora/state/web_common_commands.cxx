// The web command server's settings, login and device sub-commands (group 0)
// and the table of all group-0 sub-commands.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/config/secret_settings.h"
#include "main/kora/device/device_manager.h"
#include "main/kora/device/sys_update.h"
#include "main/kora/neighbours.h"
#include "main/kora/state/data_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/system/tools.h"

namespace {

constexpr char kSource[] = "data_manager";
// The language codes of the settings' language byte, 0-9.
constexpr const char* kLanguageCodes[] = {"en", "ko", "zh", "es", "ja", "pt", "ru", "he", "fr", "th"};
// The serial model number that selects the second web login pair in common_cmd_login_info.
constexpr int kLoginModel = 35;
constexpr char kUsbNetworkPrefix[] = "30.0.0.";
constexpr std::chrono::milliseconds kAlgTypePause{100};
// Divisors handed to SpeedFactorCorrection, for the speed factor and the rpm factor.
constexpr unsigned kSpeedFactorDivisor = 40;
constexpr unsigned kRpmFactorDivisor = 1000;
// A CAN value whose type is above this does not come from CAN.
constexpr uint8_t kCanTypeMax = 10;

// Formats value with format and writes it into the field at offset, cut to the text size.
void PutNumber(WebPacket& packet, size_t offset, const char* format, long value) {
  char text[WebPacket::kTextSize];
  std::snprintf(text, sizeof(text), format, value);
  packet.PutText(offset, text);
}

}  // namespace

// The positions line up with kSetTextFields in web_packet.cxx (5 export, 6 commit, 12 face ID, 17
// test sound, 26 login), which sizes set packets by position. Reordering one table means
// reordering the other.
const DataManager::Command DataManager::kCommonCommands[33] = {
    {"common_cmd_version", &DataManager::common_cmd_version},
    {"common_cmd_serial", &DataManager::common_cmd_serial},
    {"common_cmd_gps_detected", &DataManager::common_cmd_gps_detected},
    {"common_cmd_can_data_decoding", &DataManager::common_cmd_can_data_decoding},
    {"common_cmd_speed_correction", &DataManager::common_cmd_speed_correction},
    {"common_cmd_export_kora_profile", &DataManager::common_cmd_export_kora_profile},
    {"common_cmd_done", &DataManager::common_cmd_done},
    {"common_cmd_fwupdate", &DataManager::common_cmd_fwupdate},
    {"common_cmd_box_coordinates", &DataManager::common_cmd_box_coordinates},
    {"common_cmd_face_coordinates", &DataManager::common_cmd_face_coordinates},
    {"common_cmd_opmode", &DataManager::common_cmd_opmode},
    {"common_cmd_setdefault", &DataManager::common_cmd_setdefault},
    {"common_cmd_faceid", &DataManager::common_cmd_faceid},
    {"common_cmd_faceid_recording_sd", &DataManager::common_cmd_faceid_recording_sd},
    {"common_cmd_faceid_loading_sd", &DataManager::common_cmd_faceid_loading_sd},
    {"common_cmd_faceid_save_flash", &DataManager::common_cmd_faceid_save_flash},
    {"common_cmd_reset_serial", &DataManager::common_cmd_reset_serial},
    {"common_cmd_playsound", &DataManager::common_cmd_playsound},
    {"common_cmd_camera_reset", &DataManager::common_cmd_camera_reset},
    {"common_cmd_get_calib", &DataManager::common_cmd_get_calib},
    {"common_cmd_cam_box_type", &DataManager::common_cmd_cam_box_type},
    {"common_cmd_alg_type", &DataManager::common_cmd_alg_type},
    {"common_cmd_board_type", &DataManager::common_cmd_board_type},
    {"common_cmd_login_info", &DataManager::common_cmd_login_info},
    {"common_cmd_rpm_correction", &DataManager::common_cmd_rpm_correction},
    {"common_cmd_get_can_tx", &DataManager::common_cmd_get_can_tx},
    {"common_cmd_login", &DataManager::common_cmd_login},
    {"common_cmd_faceid_up_from_pc", &DataManager::common_cmd_faceid_up_from_pc},
    {"common_cmd_faceid_down_to_pc", &DataManager::common_cmd_faceid_down_to_pc},
    {"common_cmd_faceid_del_all", &DataManager::common_cmd_faceid_del_all},
    {"common_cmd_vss_check", &DataManager::common_cmd_vss_check},
    {"common_cmd_fhd_check", &DataManager::common_cmd_fhd_check},
    {"common_cmd_init_can_data", &DataManager::common_cmd_init_can_data},
};

void DataManager::common_cmd_version(WebPacket& packet) {
  if (!packet.IsSet()) packet.PutText(WebPacket::kText1, kVersion);
}

void DataManager::common_cmd_serial(WebPacket& packet) {
  if (packet.IsSet()) return;
  char serial[ConfigManager::kSerialFormatSize] = {};
  ConfigManager::Instance()->GetSerialFormatString(serial);
  // Forces a terminator in case GetSerialFormatString filled the whole buffer.
  serial[sizeof(serial) - 1] = '\0';
  packet.PutText(WebPacket::kText1, serial);
}

void DataManager::common_cmd_gps_detected(WebPacket& packet) {
  if (packet.IsSet()) return;
  const SharedData* board = SharedManager::Board();
  // Also false when no board exists.
  packet.PutResult(board != nullptr && board->GpsValid.load());
}

void DataManager::common_cmd_can_data_decoding(WebPacket& packet) {
  // Runs for gets and sets alike and imports into the staged settings.
  packet.PutResult(Neighbours::Get().VehicleProfileImportCan(mStaged));
}

void DataManager::common_cmd_speed_correction(WebPacket& packet) {
  if (!packet.IsSet()) {
    PutNumber(packet, WebPacket::kText1, "%d", mStaged.CAN.Speed.Factor);
    return;
  }
  CorrectFactor(packet, false);
}

void DataManager::common_cmd_rpm_correction(WebPacket& packet) {
  if (!packet.IsSet()) {
    PutNumber(packet, WebPacket::kText1, "%d", mStaged.CAN.RPM.Factor);
    return;
  }
  CorrectFactor(packet, true);
}

void DataManager::CorrectFactor(WebPacket& packet, bool rpm) {
  // The reply is set to true before any check, so every early return below still reports success.
  packet.PutResult(true);
  const SharedData* board = SharedManager::Board();
  if (board == nullptr) return;
  CanValueSignal& staged = rpm ? mStaged.CAN.RPM : mStaged.CAN.Speed;
  // A type above kCanTypeMax is not a CAN value, so its factor is left alone.
  if (staged.Type > kCanTypeMax) return;
  // Speed uses the sub-speed when the staged speed signal is non-zero and the main speed
  // otherwise. A zero reading leaves the factor unchanged.
  const unsigned current = rpm ? board->GetRpm() : (mStaged.Speed.Signal != 0 ? board->GetSubSpeed() : board->GetSpeed());
  if (current == 0) return;
  const uint32_t factor = SpeedFactorCorrection(static_cast<uint32_t>(staged.Factor), current,
                                                rpm ? kRpmFactorDivisor : kSpeedFactorDivisor);
  // The new factor is written to both the staged and the live settings, so it applies before
  // common_cmd_done commits.
  staged.Factor = static_cast<int32_t>(factor);
  calib_conf* live = ConfigManager::Instance()->GetCalibConf();
  (rpm ? live->CAN.RPM : live->CAN.Speed).Factor = static_cast<int32_t>(factor);
  // The micom is told of the new factor only when the board's MicomRenew flag is set.
  if (!board->MicomRenew.load()) return;
  if (rpm) {
    Neighbours::Get().MpkgSetRpmFactor();
  } else {
    Neighbours::Get().MpkgSetSpeedFactor();
  }
}

void DataManager::common_cmd_export_kora_profile(WebPacket& packet) {
  if (!packet.IsSet()) return;
  const int language = packet.Digit(WebPacket::kText1);
  if (language < 0) {
    Fail(packet);
    return;
  }
  // The language digit is stored in the staged settings before they are exported.
  mStaged.Miscellaneous.language = static_cast<uint8_t>(language);
  packet.PutResult(Neighbours::Get().VehicleProfileExport(mStaged));
}

void DataManager::common_cmd_done(WebPacket& packet) {
  if (!packet.IsSet()) return;
  const int language = packet.Digit(WebPacket::kText1);
  if (language < 0) {
    Fail(packet);
    return;
  }
  ConfigManager* config = ConfigManager::Instance();
  calib_conf* live = config->GetCalibConf();
  // Compared before the copy below, so SetTimezone runs only when the staged zone differs from the
  // live one.
  const bool zoneChanged = std::strncmp(mStaged.Timezone, live->Timezone, sizeof(live->Timezone)) != 0;
  mStaged.Miscellaneous.language = static_cast<uint8_t>(language);
  // Copies the staged groups into the live configuration one by one; the settings not listed here
  // are kept.
  live->Speed = mStaged.Speed;
  live->Miscellaneous = mStaged.Miscellaneous;
  std::memcpy(live->Timezone, mStaged.Timezone, sizeof(live->Timezone));
  std::memcpy(live->dvr_reserved, mStaged.dvr_reserved, sizeof(live->dvr_reserved));
  live->DVR = mStaged.DVR;
  live->DSM = mStaged.DSM;
  live->CAN = mStaged.CAN;

  // Marks the gaze installed again, after common_cmd_camera_reset cleared these bits.
  config->GetCalibGaze()->MAGIC |= kInstalledGazeBits;
  // The reply is the write's result, but the clock is still set and a reboot flagged when the
  // write fails.
  packet.PutResult(config->WriteConfiguration(false));
  if (zoneChanged) SetTimezone();
  SetClockFromStaged();
  mReboot = true;
}

void DataManager::SetClockFromStaged() {
  // dvr_reserved holds a little-endian 32-bit year in bytes 0-3, then month, day, hour and minute
  // in bytes 4-7; a year of 0 means there is no time to set.
  const uint8_t* setting = mStaged.dvr_reserved;
  const int year = static_cast<int32_t>(bytecodec::GetLe32(setting));
  if (year == 0) return;
  const time_t now = std::time(nullptr);
  std::tm current = {};
  localtime_r(&now, &current);
  std::tm local = {};
  local.tm_year = year - 1900;
  local.tm_mon = setting[4] - 1;
  local.tm_mday = setting[5];
  local.tm_hour = setting[6];
  local.tm_min = setting[7];
  local.tm_sec = 0;
  // The DST flag is copied from the current local time, so mktime reads the setting under the same
  // flag as now.
  local.tm_isdst = current.tm_isdst;
  DeviceDebug::Print(DeviceDebug::White, "Time set %d %d %d %d %d %d %d\n", year, setting[4], setting[5], setting[6],
                     setting[7], local.tm_isdst, 0);
  // asked keeps the fields because mktime normalises local in place; month 2 with day 30 comes
  // back as March and is refused.
  const std::tm asked = local;
  const time_t time = mktime(&local);
  // mktime folds a day 40 or an hour 25 into another date: such a setting
  // is no time.
  if (time <= 0 || local.tm_year != asked.tm_year || local.tm_mon != asked.tm_mon || local.tm_mday != asked.tm_mday ||
      local.tm_hour != asked.tm_hour || local.tm_min != asked.tm_min) {
    DeviceDebug::Print(DeviceDebug::Red, "[%s] no time to set from the DVR settings%s\n", kSource, "");
    return;
  }
  std::tm utc = {};
  // The checked local time is converted to UTC before the clock is set.
  gmtime_r(&time, &utc);
  SetClockFromUtc(utc);
}

void DataManager::common_cmd_fwupdate(WebPacket& packet) {
  if (!packet.IsSet()) return;
  SysUpdate updater;
  Neighbours& neighbours = Neighbours::Get();
  // The update runs only when the update-file check passes, and a reboot is flagged either way.
  const bool updated = neighbours.SysUpdateCheckUpdateFile(updater, false) && neighbours.SysUpdateUpdateProcess(updater);
  packet.PutResult(updated);
  mReboot = true;
}

void DataManager::common_cmd_setdefault(WebPacket& packet) {
  if (!packet.IsSet()) return;
  ConfigManager* config = ConfigManager::Instance();
  config->ResetGaze();
  packet.PutResult(config->WriteConfiguration(true));
  mReboot = true;
}

void DataManager::common_cmd_reset_serial(WebPacket& packet) {
  if (!packet.IsSet()) return;
  packet.PutResult(ConfigManager::Instance()->ResetSerial());
  // This reset asks for power-off rather than a reboot.
  mPowerOff = true;
}

void DataManager::common_cmd_get_calib(WebPacket& packet) {
  if (packet.IsSet()) return;
  ConfigManager* config = ConfigManager::Instance();
  // The configuration counts as configured only when every bit of kConfiguredBits is set;
  // otherwise the reply is false with "en".
  const bool configured = (config->GetCalibMagic() & calib_conf::kConfiguredBits) == calib_conf::kConfiguredBits;
  if (!configured) {
    packet.PutResult(false);
    packet.PutText(WebPacket::kText2, kLanguageCodes[0]);
    return;
  }
  // Flash or a profile may hold any byte: outside the table it is English.
  const uint8_t language = config->GetCalibConf()->Miscellaneous.language;
  packet.PutResult(true);
  // Byte 1 gives "ko"; byte 10 or above gives "en".
  packet.PutText(WebPacket::kText2, language < sizeof(kLanguageCodes) / sizeof(kLanguageCodes[0])
                                        ? kLanguageCodes[language]
                                        : kLanguageCodes[0]);
}

void DataManager::common_cmd_alg_type(WebPacket& packet) {
  if (packet.IsSet()) return;
  packet.PutText(WebPacket::kText1, "1");
  // The reply is held for kAlgTypePause, 100 ms, on mClock.
  mClock.SleepFor(kAlgTypePause);
}

void DataManager::common_cmd_board_type(WebPacket& packet) {
  if (!packet.IsSet()) packet.PutText(WebPacket::kText1, "1");
}

void DataManager::common_cmd_login_info(WebPacket& packet) {
  if (packet.IsSet()) return;
  const bool model = ConfigManager::Instance()->SerialModel() == kLoginModel;
  packet.PutText(WebPacket::kText1, SecretSettings::WebLoginName(model));
  packet.PutText(WebPacket::kText2, SecretSettings::WebLoginPassword(model));
}

void DataManager::common_cmd_get_can_tx(WebPacket& packet) {
  if (packet.IsSet()) return;
  ConfigManager* config = ConfigManager::Instance();
  if (!config->GetCANTxEn()) {
    packet.PutText(WebPacket::kText1, "0");
    return;
  }
  packet.PutText(WebPacket::kText1, "1");
  // Both IDs are printed as lower-case hex without a prefix, cast through uint32_t so the printed
  // value is the ID's 32-bit pattern.
  PutNumber(packet, WebPacket::kText2, "%lx", static_cast<long>(static_cast<uint32_t>(config->GetCANTxID1())));
  PutNumber(packet, WebPacket::kText3, "%lx", static_cast<long>(static_cast<uint32_t>(config->GetCANTxID2())));
}

void DataManager::common_cmd_login(WebPacket& packet) {
  SharedData* board = SharedManager::Board();
  if (!packet.IsSet()) {
    // A get reports 1 only when a board exists and its login flag is set.
    PutNumber(packet, WebPacket::kText1, "%d", board != nullptr && board->GetCalibLogin() ? 1 : 0);
    return;
  }
  // A set whose flag is not 1 is ignored.
  if (packet.Digit(WebPacket::kText1) != 1) return;
  const std::string address = packet.Text(WebPacket::kText2);
  // The USB network is 30.0.0.x (130.0.0.x is not).
  const bool usbNetwork = address.compare(0, std::strlen(kUsbNetworkPrefix), kUsbNetworkPrefix) == 0;
  // A USB address becomes kUsbLogin when NetworkManagerNetUSB reports non-zero and kUsbLinkDown
  // otherwise; any other address is an IP login.
  const uint8_t type = usbNetwork ? (Neighbours::Get().NetworkManagerNetUSB() != 0 ? kUsbLogin : kUsbLinkDown) : kIpLogin;
  DeviceDebug::Print(DeviceDebug::White, "Login IP %s\n", address.c_str());
  // Both timers restart at login; the capture path of common_cmd_opmode restarts the ping timer
  // again for link-down USB logins and IP logins.
  SetConnectTimer();
  SetPingTimer();
  mLoginType.store(type);
  if (board != nullptr) board->SetCalibLogin(true);
}

void DataManager::common_cmd_vss_check(WebPacket& packet) {
  // Only a yes is written; otherwise the field is left untouched.
  if (!packet.IsSet() && ConfigManager::Instance()->IsVSS()) packet.PutText(WebPacket::kText1, "1");
}

void DataManager::common_cmd_fhd_check(WebPacket& packet) {
  if (packet.IsSet()) return;
  DeviceManager* devices = Singleton<DeviceManager>::Peek();
  // "1" is sent only when a device manager exists and bit 0x10 of TP2826GetDetFlag is set.
  if (devices != nullptr && (devices->TP2826GetDetFlag() & 0x10) != 0) packet.PutText(WebPacket::kText1, "1");
}

void DataManager::common_cmd_init_can_data(WebPacket& packet) {
  if (!packet.IsSet()) return;
  std::printf("Use GPS CAN DATA init\n");
  std::fflush(stdout);
  // Zeroes the whole staged CAN block; gets are ignored.
  std::memset(&mStaged.CAN, 0, sizeof(mStaged.CAN));
}
