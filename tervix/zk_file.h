// A file of the media library: its folder and its name (device paths).
#ifndef TERVIX_ZK_FILE_H_
#define TERVIX_ZK_FILE_H_

#include <string>

namespace tervix {

class ZkFile {
 public:
  ZkFile() = default;
  ZkFile(std::string directory, std::string name) : mDirectory(std::move(directory)), mName(std::move(name)) {}

  std::string GetFullName() const { return mDirectory + "/" + mName; }
  bool Compare(const ZkFile& other) const { return mDirectory == other.mDirectory && mName == other.mName; }

  const std::string& directory() const { return mDirectory; }
  const std::string& name() const { return mName; }
  void Set(std::string directory, std::string name) {
    mDirectory = std::move(directory);
    mName = std::move(name);
  }

 private:
  std::string mDirectory;
  std::string mName;
};

}  // namespace tervix

#endif  // TERVIX_ZK_FILE_H_
