// SysUpdate: finds and installs what an update medium offers. The medium is
// the SD card ("/mnt/sdcard") or "/tmp", into which an "update.zip" found on
// the medium is unpacked. Four kinds, each a bit of the found flags:
//  1  an application package "kora22_<a>.<b>.<c>.pkg" (an ext2 image) newer
//     than the running program, copied onto the other of the two NAND system
//     sides, which then boots (A/B update);
//  2  the micro-controller image "kora22.sparse", handed to the CAN path's
//     micro-controller link (the serial path has no loader: it is deleted);
//  4  system images "*.img" whose header names a version other than the
//     installed one, written by the outside tool fwupdate;
//  16 a vehicle profile "vehicleprofile.dat", imported into the settings.
//
// SysUpdate never reboots: its caller does (the service thread after an
// SD-card update). Every outside tool runs through the command runner and is
// awaited, its exit status read and every path in it shell-quoted; nothing
// is written to the side the box may be running from (an undetermined side
// offers no package), a side is switched only after a complete copy, and
// whatever an update took from the card is removed after its one attempt,
// so a card left in the slot is not installed again on every start. One
// update runs at a time in the process: UpdateProcess refuses a second
// caller. Calls block their caller (up to minutes); the waits run on the
// clock given.
#ifndef MAIN_KORA_SYS_UPDATE_H_
#define MAIN_KORA_SYS_UPDATE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "main/kora/base/clock.h"
#include "main/kora/base/device_object.h"

class SysUpdate : public DeviceObject {
 public:
  // The side the box booted from (the boot record on /dev/mtd0).
  enum Side : uint32_t { kSideUnknown = 0, kSideMaster = 1, kSideSlave = 2 };
  // Bits of the found flags.
  enum Found : uint32_t { kFoundPackage = 1, kFoundMcu = 2, kFoundImages = 4, kFoundVehicle = 16 };
  // Image types, from the name in the image's header (getImgType).
  enum ImageType : int {
    kImageNone = 0,
    kImageMcu = 1,
    kImageUboot = 2,
    kImageKernel = 3,
    kImageRootfs = 4,
    kImageApp = 5,
    kImageMulti = 6,
  };

  static constexpr size_t kImagePathSize = 64;  // 63 characters and the terminator
  struct Image {
    int32_t type;
    char path[kImagePathSize];  // device path
  };

  // What a directory entry's name says as an application package.
  struct PackageName {
    enum Kind { kNotPackage, kNumberTooLong, kPackage } kind = kNotPackage;
    int number = 0;  // a * 1000000 + b * 1000 + c of "kora22_<a>.<b>.<c>.pkg"
  };

  static constexpr int kMcuPolls = 1201;
  static constexpr std::chrono::milliseconds kMcuPollInterval{100};
  static constexpr std::chrono::milliseconds kLinkSettle{500};
  static constexpr std::chrono::seconds kZipRemoveDelay{1};
  static constexpr std::chrono::minutes kUnzipTimeout{10};
  static constexpr std::chrono::minutes kFwupdateTimeout{10};
  static constexpr std::chrono::minutes kMoveTimeout{2};

  // Search path "/tmp".
  SysUpdate();
  // Search path `path` (a device path such as "/mnt/sdcard"; null: "/tmp").
  explicit SysUpdate(const char* path);
  explicit SysUpdate(std::string path);
  // As above, waiting on `clock`.
  SysUpdate(std::string path, const Clock& clock);
  ~SysUpdate() override;

  SysUpdate(const SysUpdate&) = delete;
  SysUpdate& operator=(const SysUpdate&) = delete;

  // Parses the running version and reads the boot side from /dev/mtd0
  // ("boot: %s").
  int OnCreate() override;

  // Sets the search path unless `path` is empty.
  void SetPath(std::string path);

  // Looks at the card (`sd`) or /tmp: unpacks and removes an "update.zip"
  // there (the search path becomes /tmp), then sets the found flags. True
  // when any flag is set; false when the zip could not be unpacked.
  bool CheckUpdateFile(bool sd);

  // Whether "update.zip" (or "kora22.sparse") lies in the search path.
  bool FindZip();
  bool FindMCU();
  // The newest package of the search path becomes the package path (in
  // /tmp one equal to the running version counts): its number, or -1 when
  // there is none.
  int Find();
  // Find, on a box whose boot side is known ("update file: %s").
  bool FindFirmware();
  // Appends every "*.img" of the search path whose version asks for an
  // update to the image list; whether any was appended.
  bool FindIMG();
  // Whether "vehicleprofile.dat" lies in the search path, unless the
  // settings were saved since their last reset.
  bool FindVehicle();
  // Search path /tmp; flag 16 when "/tmp/vehicleprofile.dat" exists (no
  // settings test). Whether it exists.
  bool TFindVehicle();

  // The image type of a header name (0 for none or null).
  static int getImgType(const char* name);
  // The type of the image at the device path `path` when it needs writing,
  // else -1.
  int CheckImgVersion(const char* path);

  // Installs what the found flags name; true when anything was installed.
  // False at once while another update runs in the process.
  bool UpdateProcess();

  // The steps of the A/B update and of the image writes.
  bool UpdateFirmware();
  bool UpdateIMG();
  bool Open();
  bool Close();
  bool LoopMount();
  bool LoopUmount();
  void NandCheck();
  bool NandMount();
  bool NandUmount();
  bool Move();

  // What a card file's name says (a pure parser of outside input; the
  // image headers' names: UpdateImageType::ParseHeader).
  static PackageName ParsePackageName(const std::string& name);

  uint32_t side() const { return mSide; }
  const std::string& path() const { return mPath; }
  const std::string& package() const { return mPackage; }
  uint32_t found() const { return mFound; }
  const std::vector<Image>& images() const { return mImages; }

 private:
  bool Exists(const std::string& name) const;
  // The device path of `name` in the search path.
  std::string InSearchPath(const std::string& name) const;
  // The side the package goes onto ("/dev/nande" from MASTER, "/dev/nandd"
  // from SLAVE).
  const char* OtherSide() const;
  bool Unzip(const std::string& zip);
  // After a failed unzip: the files it may have left in /tmp that a scan
  // would offer.
  void RemoveUnpacked(const std::string& zip);
  bool UpdateMicom();
  bool ImportVehicle();
  // Copies the directory `from` into `to` (device paths for the log).
  bool CopyTree(const std::string& from, const std::string& to);
  bool IsCanPath() const;

  // In the order of the device's record.
  uint32_t mSide = kSideUnknown;
  std::string mPath;
  std::string mPackage;
  uint32_t mFound = 0;
  int mVersion[3] = {0, 0, 0};
  std::vector<Image> mImages;

  const Clock& mClock;
  // What the A/B update has set up, for Close to undo.
  bool mLoopBound = false;
  bool mPackageMounted = false;
  bool mSideMounted = false;
};

#endif  // MAIN_KORA_SYS_UPDATE_H_
