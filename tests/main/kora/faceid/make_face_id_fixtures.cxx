// Writes the committed face-ID fixtures (the seed corpora of the face-ID
// fuzz targets, also read by the tests) into the corpus folder given:
//   face_id_archive/  archives of the older store, by Boost's writer in the
//                     32-bit target's form (face_id_archive_writer.h)
//   face_id_dump/     "faceid.bin" dump files
//   face_id_single/   single-driver files, after the index byte its fuzz
//                     target takes first
//   face_id_nand/     NAND partition copies (dump and checksum)
// usage: make_face_id_fixtures tests/main/kora/faceid/corpus
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/main/kora/faceid/face_id_archive_writer.h"
#include "tests/support/face_id_bytes.h"

namespace {

bool Write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_face_id_fixtures CORPUS_DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::vector<ArchiveDriver> three = {
      {"Kim Minsu", 0x2, ArchiveFeature(11)},
      {"A twenty char name!!", 0x0, ArchiveFeature(22)},
      {"Lee", 0x6, ArchiveFeature(33, 100)},
  };
  ArchiveForm v0;
  v0.faceIdVersion = 0;
  ArchiveForm info2;
  info2.faceInfoVersion = 2;
  ArchiveForm tracked;
  tracked.tracked = true;
  bool ok = Write(dir + "/face_id_archive/three_v1.bin", WriteFaceIdArchive(three)) &&
            Write(dir + "/face_id_archive/one_v0.bin", WriteFaceIdArchive({three[0]}, v0)) &&
            Write(dir + "/face_id_archive/two_info_v2.bin", WriteFaceIdArchive({three[0], three[2]}, info2)) &&
            Write(dir + "/face_id_archive/three_tracked.bin", WriteFaceIdArchive(three, tracked)) &&
            Write(dir + "/face_id_archive/one_v1.bin", WriteFaceIdArchive({three[1]})) &&
            Write(dir + "/face_id_archive/empty.bin", WriteFaceIdArchive({}));

  const std::vector<DriverBytes> drivers = FaceIdBytes::Drivers(3);
  ok = ok && Write(dir + "/face_id_dump/three.bin", FaceIdBytes::Dump(drivers)) &&
       Write(dir + "/face_id_dump/count_250_of_2.bin", FaceIdBytes::Dump({drivers[0], drivers[1]}, 250)) &&
       Write(dir + "/face_id_dump/empty.bin", FaceIdBytes::Dump({})) &&
       Write(dir + "/face_id_single/one.bin", std::string(1, '\0') + FaceIdBytes::SingleDriver(drivers[1])) &&
       Write(dir + "/face_id_single/archive_one.bin", std::string(1, '\xff') + WriteFaceIdArchive({three[1]})) &&
       Write(dir + "/face_id_nand/three.bin", FaceIdBytes::NandCopy(drivers)) &&
       Write(dir + "/face_id_nand/empty.bin", FaceIdBytes::NandCopy({})) &&
       Write(dir + "/face_id_nand/count_201.bin", FaceIdBytes::NandCopy({drivers[0]}, 201));
  return ok ? 0 : 1;
}
