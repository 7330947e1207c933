/*
 * Turns a request the scripted peer logged into one readable line. The request id is looked up in
 * a fixed table that gives a name and a payload shape, and the payload is then printed in that
 * shape. Ids missing from the table, and payloads on requests declared to have none, fall back to
 * the hex form from AlgorithmPeer::Hex, so a failing test still shows every byte the peer
 * received.
 */
#include "tests/main/kora/algorithm/algorithm_requests.h"

#include <cstdio>
#include <map>

namespace {
// Payload shapes: w hexadecimal words, i signed words, d doubles, s text,
// '' none.
struct Shape {
  // Printed as the first word of the line.
  const char* name;
  // A one-letter shape code. "w" prints words through Word as hex, "i" prints them through Int as
  // signed decimals, "d" prints doubles through Double, "s" prints raw text, and "" means no
  // payload is expected.
  const char* payload;
};
// The map is keyed by request id. Ids not listed here, such as 0x3f to 0x41, take the "unknown"
// branch of DescribeRequest.
const std::map<int, Shape> kRequests = {
    {0x00, {"Initialize", "w"}},
    {0x01, {"Create", ""}},
    {0x02, {"Destroy", ""}},
    {0x03, {"IsProcessing", ""}},
    {0x04, {"GetVersion", ""}},
    {0x05, {"GetLastErrorCode", ""}},
    {0x06, {"GetLastErrorData", ""}},
    {0x07, {"GetProcessFlags", "i"}},
    {0x08, {"GetResultSetup", ""}},
    {0x09, {"GetResultDSM", ""}},
    {0x0a, {"GetFacePartsPoints", ""}},
    {0x0b, {"GetSnapshot", "w"}},
    {0x0c, {"SetPath_Dictionary", "s"}},
    {0x0d, {"SetCamera_ID", "w"}},
    {0x0e, {"SetCamera_SensorUnitPixelSize", "d"}},
    {0x0f, {"SetCamera_SensorDownscale", "d"}},
    {0x10, {"SetCamera_LensEFL", "d"}},
    {0x11, {"SetCamera_InputImageFormat", "i"}},
    {0x12, {"SetCamera_ImageFPS", "d"}},
    {0x13, {"SetCamera_CameraImageSize", "i"}},
    {0x14, {"SetCamera_InputImageSize", "i"}},
    {0x15, {"SetCamera_MirrorMode", "i"}},
    {0x16, {"SetVehicle_CANData", "w"}},
    {0x17, {"SetVehicle_WhichSideDriverSeat", "i"}},
    {0x18, {"SetSetupCamera_PitchLimit", "i"}},
    {0x19, {"SetSetupCamera_YawLimit", "i"}},
    {0x1a, {"SetSetupCamera_RollLimit", "i"}},
    {0x1b, {"SetSetupCamera_FaceRect", "i"}},
    {0x1c, {"SetSetupCamera_RequestConfirm", ""}},
    {0x1d, {"SetSetupFaceID_PitchLimit", "i"}},
    {0x1e, {"SetSetupFaceID_YawLimit", "i"}},
    {0x1f, {"SetSetupFaceID_RollLimit", "i"}},
    {0x20, {"SetSetupFaceID_FaceRect", "i"}},
    {0x21, {"SetSetupFaceID_RequestFeature", ""}},
    {0x22, {"SetStandard_Pitch", "i"}},
    {0x23, {"SetStandard_Yaw", "i"}},
    {0x24, {"SetDrowsiness_ActiveSpeed", "i"}},
    {0x25, {"SetDrowsiness_Duration", "i"}},
    {0x26, {"SetDistraction_ActiveSpeed", "i"}},
    {0x27, {"SetDistraction_Duration", "i"}},
    {0x28, {"SetDistraction_PitchLimitUp", "i"}},
    {0x29, {"SetDistraction_PitchLimitDown", "i"}},
    {0x2a, {"SetDistraction_YawLimitLeft", "i"}},
    {0x2b, {"SetDistraction_YawLimitRight", "i"}},
    {0x2c, {"SetGlance2Side_Duration", "i"}},
    {0x2d, {"SetHeaddown_ActiveSpeed", "i"}},
    {0x2e, {"SetHeaddown_Duration", "i"}},
    {0x2f, {"SetHeaddown_Limit", "i"}},
    {0x30, {"SetYawn_ActiveSpeed", "i"}},
    {0x31, {"SetYawn_Duration", "i"}},
    {0x32, {"SetPhone_ActiveSpeed", "i"}},
    {0x33, {"SetPhone_Duration", "i"}},
    {0x34, {"SetSmoke_ActiveSpeed", "i"}},
    {0x35, {"SetSmoke_Duration", "i"}},
    {0x36, {"SetSeatbelt_ActiveSpeed", "i"}},
    {0x37, {"SetSeatbelt_Duration", "i"}},
    {0x38, {"SetTestMode", "i"}},
    {0x39, {"SetInputImage", "w"}},
    {0x3a, {"ThreadSet", ""}},
    {0x3b, {"ThreadClear", ""}},
    {0x3c, {"SetCallback_NotifyResultSetup", ""}},
    {0x3d, {"SetCallback_NotifyResultDSM", ""}},
    {0x3e, {"SetCallback_RequestFaceIDs", "i"}},
    {0x42, {"SetTestModeCalibrationRange", "i"}},
    {0x43, {"SetInitial_Pitch", "i"}},
    {0x44, {"SetInitial_Yaw", "i"}},
    {0x45, {"SetNormalModeCalibrationRange", "i"}},
};
}  // namespace

std::string DescribeRequest(const PeerRequest& request) {
  const auto it = kRequests.find(request.id);
  // The id is printed in decimal, so id 0x40 starts the line with "unknown 64", followed by the
  // payload in hex.
  if (it == kRequests.end()) return "unknown " + std::to_string(request.id) + " " + AlgorithmPeer::Hex(request.data);
  std::string text = it->second.name;
  const std::string shape = it->second.payload;
  char value[64];
  // The whole payload is appended verbatim after one space, with no length check and no terminator
  // handling.
  if (shape == "s") {
    text += " " + std::string(request.data.begin(), request.data.end());
  } else if (shape == "d") {
    // Doubles are read 8 bytes at a time, and trailing bytes past a multiple of 8 are not printed.
    // For example, a 16-byte SetCamera_ImageFPS payload holding 30 and 10 prints
    // "SetCamera_ImageFPS 30 10".
    for (size_t i = 0; i < request.data.size() / 8; ++i) {
      std::snprintf(value, sizeof(value), " %g", request.Double(i));
      text += value;
    }
  } else if (!shape.empty()) {
    // Words are read 4 bytes at a time. A 10-byte payload prints two words and drops the last 2
    // bytes.
    for (size_t i = 0; i < request.data.size() / 4; ++i) {
      if (shape == "w") {
        // %x of the unsigned word has no padding: Word 0x30050 prints as " 0x30050", which is the
        // form the manager tests compare against.
        std::snprintf(value, sizeof(value), " 0x%x", request.Word(i));
      } else {
        std::snprintf(value, sizeof(value), " %d", request.Int(i));
      }
      text += value;
    }
  }
  // A request that should carry no payload but does still shows its bytes after " data ", so the
  // line reveals the extra payload.
  if (shape.empty() && !request.data.empty()) text += " data " + AlgorithmPeer::Hex(request.data);
  return text;
}
