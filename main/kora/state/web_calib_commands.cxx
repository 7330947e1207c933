// The web command server's calibration, face-ID and test-sound sub-commands.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "main/kora/algorithm/dsm_manager.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/faceid/faceid_manager.h"
#include "main/kora/state/data_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "platform/path_root.h"

namespace {

// Tag printed in this file's log lines.
constexpr char kSource[] = "data_manager";
constexpr char kSoundFolder[] = "/kora7/res/sound/";
constexpr char kWarnFolder[] = "WARN/";
constexpr char kHindiFolder[] = "en/hindi/";
constexpr char kUploadFolder[] = "/tmp";
// Put in the list field instead of an empty text when no face name was collected.
constexpr char kEmptyList[] = "@@empty@@";

// A warning event of the test sound: the text's prefix and its sound.
struct SoundEvent {
  const char* prefix;
  int number;
  bool levelThreeStep;  // level 3 picks the next sound (head down only)
};
// Searched by prefix in table order, and the first match wins.
constexpr SoundEvent kSoundEvents[] = {
    {"drowsiness", 1000, false}, {"distraction", 1020, false}, {"headdown", 1020, true},
    {"yawning", 1030, false},    {"smoking", 2000, false},     {"phone", 2010, false},
    {"seatbelt", 2020, false},
};

// Maps the outer-box text of common_cmd_cam_box_type to its type; the match must be exact.
struct BoxName {
  const char* text;
  OUTER_BOX_TYPE type;
};
constexpr BoxName kBoxNames[] = {{"tall", OUTER_BOX_TALL}, {"average", OUTER_BOX_AVERAGE}, {"short", OUTER_BOX_SHORT}};

// The face index text: a number (0 included); -1 when it is none.
int FaceIndex(const std::string& text) {
  // At most four digits keeps the value at or below 9999, so int cannot overflow; "12" gives 12,
  // while "1a" and "" give -1.
  if (text.empty() || text.size() > 4) return -1;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Formats left:top:right:bottom; x 10, y 20, width 30, height 40 gives "10:20:40:60", and snprintf
// cuts anything longer than the text size.
std::string Rect(const _param_rect& rect) {
  char text[WebPacket::kTextSize];
  std::snprintf(text, sizeof(text), "%d:%d:%d:%d", rect.x, rect.y, rect.x + rect.width, rect.y + rect.height);
  return text;
}

// The device path of a face file the front end uploaded: a bare name is a
// file of the web folder; an absolute name must be a regular file under
// /tmp once its links are resolved. Empty when the name is refused.
std::string UploadPath(const std::string& name) {
  if (name.empty()) return std::string();
  if (name[0] != '/') {
    // A bare name may carry no slash and may not be a dot entry, so it stays inside the web
    // folder.
    if (name.find('/') != std::string::npos || name == "." || name == "..") return std::string();
    return std::string(FaceIDManager::kWebFolder) + "/" + name;
  }
  char resolved[PATH_MAX];
  char base[PATH_MAX];
  // Both the name and /tmp go through PathRoot and realpath, so links and .. are followed before
  // the comparison; a missing file fails realpath and is refused.
  if (realpath(PathRoot::Resolve(name).c_str(), resolved) == nullptr ||
      realpath(PathRoot::Resolve(kUploadFolder).c_str(), base) == nullptr) {
    return std::string();
  }
  const size_t baseLength = std::strlen(base);
  struct stat info;
  // The byte after the base must be '/'. A prefix match alone would accept a sibling such as
  // /tmpx, and /tmp itself is refused. The target must also be a regular file.
  if (std::strncmp(resolved, base, baseLength) != 0 || resolved[baseLength] != '/' || stat(resolved, &info) != 0 ||
      !S_ISREG(info.st_mode)) {
    return std::string();
  }
  // Back to a device path: the part below the root.
  const std::string root = PathRoot::Resolve("/");
  std::string hostRoot(root);
  char rootResolved[PATH_MAX];
  // The resolved root is used when realpath succeeds, so it matches the resolved file path; root
  // /sim and file /sim/tmp/f give /tmp/f, and with root "/" nothing is stripped.
  if (realpath(root.c_str(), rootResolved) != nullptr) hostRoot = rootResolved;
  std::string device(resolved);
  if (hostRoot != "/" && device.compare(0, hostRoot.size(), hostRoot) == 0) device.erase(0, hostRoot.size());
  return device;
}

}  // namespace

// Number 1021 with kLanguage and folder "ko/" gives /kora7/res/sound/WARN/ko/1021.wav; kPlain
// gives /kora7/res/sound/WARN/1021.wav; kHindi adds en/hindi/ and ignores languageFolder.
std::string DataManager::WarnSoundPath(int number, SoundForm form, const std::string& languageFolder) {
  std::string path = std::string(kSoundFolder) + kWarnFolder;
  if (form == SoundForm::kLanguage) path += languageFolder;
  if (form == SoundForm::kHindi) path += kHindiFolder;
  return path + std::to_string(number) + ".wav";
}

void DataManager::common_cmd_box_coordinates(WebPacket& packet) {
  // Only a get is answered; a set leaves the packet as it is.
  if (packet.IsSet()) return;
  _param_rect inner = {};
  _param_rect outer = {};
  // Without a DSM manager both rectangles stay zero and read "0:0:0:0".
  if (DsmManager* dsm = DsmManager::Peek()) {
    dsm->GetCalibInRect(&inner, 1.0f, 1.0f);
    dsm->GetCalibOutRect(&outer, 1.0f, 1.0f);
  }
  const std::string innerText = Rect(inner);
  const std::string outerText = Rect(outer);
  packet.PutText(WebPacket::kText1, innerText);
  packet.PutText(WebPacket::kText2, outerText);
  DeviceDebug::Print(DeviceDebug::White, "Inner %s Outer %s\n", innerText.c_str(), outerText.c_str());
}

void DataManager::common_cmd_face_coordinates(WebPacket& packet) {
  if (packet.IsSet()) return;
  // "0:0:0:5" is sent when bit 0 of the gaze MAGIC is set. Otherwise the four values are the low
  // four bits of the camera-setup code, lowest bit first: code 6 gives 0:1:1:0, and no board gives
  // all zeros.
  int values[4] = {0, 0, 0, 5};
  if ((ConfigManager::Instance()->GetCalibGaze()->MAGIC & 1u) == 0) {
    TagCamSetupResult setup = {};
    if (const SharedData* board = SharedManager::Board()) board->GetCamSetup(setup);
    for (int bit = 0; bit < 4; ++bit) values[bit] = (setup.code >> bit) & 1;
  }
  char text[WebPacket::kTextSize];
  std::snprintf(text, sizeof(text), "%d:%d:%d:%d", values[0], values[1], values[2], values[3]);
  packet.PutText(WebPacket::kText1, text);
}

void DataManager::common_cmd_opmode(WebPacket& packet) {
  if (!packet.IsSet()) return;
  const int mode = packet.Digit(WebPacket::kText1);
  // A non-digit reads as -1 from Digit; any digit outside the NONE..FACE_COMPARE range fails the
  // packet.
  if (mode < DSM_OPERATION_NONE || mode > DSM_OPERATION_FACE_COMPARE) {
    Fail(packet);
    return;
  }
  // Detect is accepted without a request and without a reply.
  if (mode == DSM_OPERATION_DETECT) return;
  // The sequence is read before the request is made and then handed to WaitCaptureResultSince.
  const uint64_t since = CaptureSequence();
  mActions->RequestOperationMode(mode);
  if (mode != DSM_OPERATION_FACEID_CAPTURE) return;
  const bool posted = WaitCaptureResultSince(since, true);
  // True only when the wait succeeded and the capture flag is 1; the flag is then cleared for the
  // next capture.
  packet.PutResult(posted && GetCaptureResultOn() == 1);
  SetCaptureResultOn(0);
  const uint8_t login = mLoginType.load();
  // After a capture, a link-down USB login or an IP login gets its ping timer restarted and its
  // timeout reset to kPingTimeout's count.
  if (login == kUsbLinkDown || login == kIpLogin) {
    SetPingTimer();
    mPingTimeout.store(static_cast<int>(kPingTimeout.count()));
  }
}

void DataManager::PutFaceList(WebPacket& packet) {
  char* list = reinterpret_cast<char*>(packet.data() + WebPacket::kList);
  // The whole list field is zeroed first, so no bytes of an earlier, longer list remain after the
  // new NUL.
  std::memset(list, 0, WebPacket::kListSize);
  FaceIDManager* faces = FaceIDManager::Instance();
  const int count = faces->GetFaceIDSize();
  std::string text;
  // Indices run from 1 to count, and records that cannot be read are skipped; names A and B give
  // "A;B".
  for (int i = 1; i <= count; ++i) {
    _DataFaceID face;
    if (!faces->GetFaceID(i, face)) continue;
    if (!text.empty()) text += ';';
    // strnlen bounds a name by its array, so a name that fills the array without a NUL is cut at
    // the array's size.
    text.append(face.name, strnlen(face.name, sizeof(face.name)));
  }
  packet.PutText(WebPacket::kList, text.empty() ? kEmptyList : text.c_str());
}

void DataManager::common_cmd_faceid(WebPacket& packet) {
  if (packet.IsSet()) {
    FaceOperation(packet);
  } else {
    PutFaceList(packet);
  }
}

void DataManager::common_cmd2_faceid(WebPacket& packet) {
  // This variant answers gets only; a set does nothing.
  if (!packet.IsSet()) PutFaceList(packet);
}

void DataManager::FaceOperation(WebPacket& packet) {
  const std::string operation = packet.Text(WebPacket::kText1);
  // A Text2 that is not one to four digits gives -1, which makes rename and delete do nothing and
  // makes download and upload fail.
  const int index = FaceIndex(packet.Text(WebPacket::kText2));
  FaceIDManager* faces = FaceIDManager::Instance();
  if (operation == "rename") {
    if (index >= 0) faces->RenameFaceID(index - 1, packet.Text(WebPacket::kText3).c_str());
  } else if (operation == "delete") {
    if (index >= 0) faces->DeleteFaceID(index);
  } else if (operation == "download") {
    std::string name;
    // The file name is reported in Text2 only when the write succeeded.
    const bool written = index >= 0 && faces->WriteFaceID2File(FaceIDManager::kWebFolder, index - 1, name);
    packet.PutResult(written);
    if (written) packet.PutText(WebPacket::kText2, name);
  } else if (operation == "upload") {
    // An empty path means the name resolved neither to the web folder nor to a regular file under
    // /tmp; the refusal is logged and the reply is false.
    std::string path = UploadPath(packet.Text(WebPacket::kText3));
    if (path.empty()) {
      DeviceDebug::Print(DeviceDebug::Red, "[%s] face upload refused: not a file of the web folder or /tmp%s\n",
                         kSource, "");
    }
    packet.PutResult(index >= 0 && !path.empty() && faces->ReadFaceIDFromFile(path, index - 1));
  } else if (operation == "complete") {
    // complete only flags a reboot, and its reply is always true.
    packet.PutResult(true);
    mReboot = true;
  } else {
    // Any other operation text fails the packet.
    Fail(packet);
  }
}

void DataManager::common_cmd_faceid_recording_sd(WebPacket& packet) {
  if (!packet.IsSet()) return;
  std::string path;
  packet.PutResult(FaceIDManager::Instance()->WriteFaceID2File(path, true));
}

void DataManager::common_cmd_faceid_loading_sd(WebPacket& packet) {
  if (!packet.IsSet()) return;
  std::string path;
  packet.PutResult(FaceIDManager::Instance()->ReadFaceIDFromFile(path));
}

void DataManager::common_cmd_faceid_save_flash(WebPacket& packet) {
  if (packet.IsSet()) packet.PutResult(FaceIDManager::Instance()->WriteNewFaceID2Flash());
}

void DataManager::common_cmd_faceid_up_from_pc(WebPacket& packet) {
  if (!packet.IsSet()) return;
  std::printf("common_cmd_faceid_up_from_pc down set\n");
  std::fflush(stdout);
  char name[64];
  // Builds /tmp/ followed by the dump file's name; the 64-byte buffer cuts the result at 63
  // characters.
  std::snprintf(name, sizeof(name), "/%s/%s", "tmp", FaceIDManager::kDumpFileName);
  std::string path(name);
  packet.PutResult(FaceIDManager::Instance()->ReadFaceIDFromFile(path));
}

void DataManager::common_cmd_faceid_down_to_pc(WebPacket& packet) {
  if (packet.IsSet()) return;
  std::string path;
  const bool written = FaceIDManager::Instance()->WriteFaceID2File(path, false);
  packet.PutResult(written);
  // Only the dump file's name is put in Text2, not a path, and only when the write succeeded.
  if (written) packet.PutText(WebPacket::kText2, FaceIDManager::kDumpFileName);
}

void DataManager::common_cmd_faceid_del_all(WebPacket& packet) {
  std::printf("Reset\n");
  std::fflush(stdout);
  // Runs for gets and sets alike.
  packet.PutResult(FaceIDManager::Instance()->ResetFaceID());
}

void DataManager::common_cmd_camera_reset(WebPacket& packet) {
  if (!packet.IsSet()) return;
  // Clears the installed gaze bits before the camera-setup request; common_cmd_done sets them
  // again.
  ConfigManager::Instance()->GetCalibGaze()->MAGIC &= ~kInstalledGazeBits;
  mActions->RequestOperationMode(DSM_OPERATION_CAMERA_SETUP);
  packet.PutResult(true);
}

void DataManager::common_cmd_cam_box_type(WebPacket& packet) {
  if (!packet.IsSet()) return;
  const std::string text = packet.Text(WebPacket::kText1);
  // Only tall, average and short are accepted; any other text fails the packet.
  for (const BoxName& box : kBoxNames) {
    if (text == box.text) {
      SetOuterBoxType(box.type);
      packet.PutResult(true);
      return;
    }
  }
  Fail(packet);
}

void DataManager::common_cmd_playsound(WebPacket& packet) {
  if (!packet.IsSet()) return;
  const std::string event = packet.Text(WebPacket::kText1);
  const int level = packet.Digit(WebPacket::kText2);
  const int language = packet.Digit(WebPacket::kText3);
  const int volume = packet.Digit(WebPacket::kText4);
  // Level, language and volume must each be one digit; Digit gives -1 for anything else, and that
  // fails the packet.
  if (level < 0 || language < 0 || volume < 0) {
    Fail(packet);
    return;
  }
  // Level 0 is accepted with no sound and no reply.
  if (level == 0) return;
  const SoundEvent* found = nullptr;
  for (const SoundEvent& candidate : kSoundEvents) {
    // The event only has to start with the prefix, so "headdown_left" finds headdown.
    if (event.compare(0, std::strlen(candidate.prefix), candidate.prefix) == 0) {
      found = &candidate;
      break;
    }
  }
  if (found == nullptr) {
    DeviceDebug::Print(DeviceDebug::Red, "[%s] no warning sound for event \"%s\"\n", kSource, event.c_str());
    Fail(packet);
    return;
  }
  int number = found->number;
  // Level 2 adds 1 for any event, and level 3 adds 1 only for head down: headdown at level 3 plays
  // 1021 in the language folder, while distraction at level 3 plays 1020.
  if (level == 2 || (level == 3 && found->levelThreeStep)) number += 1;
  const std::string folder = ConfigManager::GetLangSoundPath(static_cast<MISCELLANEOUS::LANGUAGE>(language));
  SoundForm form = SoundForm::kPlain;
  if (level == 3) form = SoundForm::kLanguage;
  // Level 4 uses the Hindi folder only when the language's folder is "en/"; otherwise level 4, and
  // any level from 5 to 9, plays the plain WARN sound.
  if (level == 4 && folder == "en/") form = SoundForm::kHindi;
  const std::string path = WarnSoundPath(number, form, folder);
  DeviceDebug::Print(DeviceDebug::White, "lang_path == %s\n", path.c_str());
  // A volume digit 0-9 maps to 32-320; 3 gives 128.
  packet.PutResult(mActions->PlaySound(path, (volume + 1) * 32));
}
