// The Teltonika back-end's transfers, with the recorder's entries bound to
// doubles (RecordingNeighbours) and the file commands run by the shell:
// uploads block by block (the last one short), resends, failures kept for
// a resume, silence, busy requests, the video span; downloads byte for
// byte, a bad CRC, an index out of order, too many errors, a size that
// differs from the announced one, a data length beyond the frame, a failed
// install.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "main/kora/fleet/tfms_transfers.h"
#include "tests/main/kora/fleet/tfms_test_fixture.h"
#include "tests/support/recording_neighbours.h"

namespace {

using teltonika::Bytes;

// The file commands the manager issues run in a real shell through std::system, and its status
// comes back unchanged.
int ShellRunner(const std::string& command) { return std::system(command.c_str()); }

class TFMSTransfersTest : public TFMSTestFixture {
 protected:
  void SetUp() override {
    TFMSTestFixture::SetUp();
    files = TFMSFileManager::Instance();
    // The file manager's jobs must act on the transfers of this test's own manager, not on the
    // fixture's dispatcher, so it is bound to them here.
    files->SetTransfers(&transfers->transfers());
    // Recording is on by default. The video test shows that with recording off a video request
    // gets no answer at all.
    board->SetRecord(true);
  }
  void TearDown() override {
    // The test's manager goes first, while the file manager that points at its transfers and the
    // singletons it was built over still exist.
    transfers.reset();
    TFMSTestFixture::TearDown();
  }
  // Sends `request` and runs the file jobs it queued; the frames answered.
  std::vector<Bytes> Request(const Bytes& request) {
    TPacket packet = teltonika::Packet(request);
    transfers->ProcessMessage(&packet);
    // Running the queued jobs before reading the queue puts a job's own answer, such as an install
    // result, after the immediate ACK in the same list.
    files->RunJobs();
    return Sent();
  }
  // An ACK carries {answered command, 0, 0} and a NACK {answered command, 1, 5}. Head(Nack(0x03))
  // is therefore {0xF6, 0x03, 1, 5}.
  static Bytes Ack(uint8_t answered) { return teltonika::Frame(0x1111, 0xF5, {answered, 0, 0}); }
  static Bytes Nack(uint8_t answered) { return teltonika::Frame(0x1111, 0xF6, {answered, 1, 5}); }
  // An answer's command and, for ACK/NACK, its three bytes.
  static Bytes Head(const Bytes& frame) {
    // Byte 7 is the command. For ACK/NACK the answered command and two code bytes follow at 8..10.
    return frame[7] == 0xF5 || frame[7] == 0xF6 ? Bytes(frame.begin() + 7, frame.begin() + 11) : Bytes{frame[7]};
  }
  // A picture of `size` bytes the recordings give for a 0x96 request.
  void RecordingsHoldPicture(size_t size) {
    // The recordings double writes the picture only when the snapshot entry is called, so a
    // missing call leaves no file to upload.
    neighbours.OnCall("RecordStorage::GetSnapshotFile",
                      [this, size] { root.WriteFile(TFMSTransfers::kImagePath, Picture(size)); });
  }
  static std::string Picture(size_t size) {
    std::string bytes(size, '\0');
    // Byte i is (i*7+3) mod 256, so blocks differ from one another and a swapped or shifted block
    // changes the reassembled bytes.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    return bytes;
  }
  static Bytes PictureRequest(uint64_t timeMs, uint16_t id = 0x2222) {
    Bytes payload(8);
    // The payload is a little-endian time in milliseconds. The id is echoed at offset 5 of every
    // answer.
    bytecodec::PutLe64(payload.data(), timeMs);
    return teltonika::Frame(id, 0x96, payload);
  }
  // A started picture upload of `size` bytes: the info frame.
  Bytes StartPicture(size_t size) {
    RecordingsHoldPicture(size);
    // 1765000000000 ms reaches the snapshot call as 1765000000 seconds, as the first test checks.
    const auto info = Request(PictureRequest(1765000000000ull));
    EXPECT_EQ(info.size(), 1u);
    return info.empty() ? Bytes() : info[0];
  }

  RecordingNeighbours neighbours;
  std::unique_ptr<TFMSManager> transfers = std::make_unique<TFMSManager>(clock, &ShellRunner);
  TFMSFileManager* files = nullptr;
};

TEST_F(TFMSTransfersTest, APictureGoesOutInBlocksAndIsRemovedWhenDone) {
  const Bytes info = StartPicture(4097);
  ASSERT_EQ(info.size(), 28u);
  EXPECT_EQ(info[7], 0x02);
  EXPECT_EQ(bytecodec::GetLe16(info.data() + 5), 0x2222);
  EXPECT_EQ(bytecodec::GetLe32(info.data() + 8), 4097u);
  // The block count is 3 because 4097 bytes at 2048 per block is 2048 + 2048 + 1.
  EXPECT_EQ(bytecodec::GetLe16(info.data() + 12), 3);
  EXPECT_EQ(bytecodec::GetLe16(info.data() + 14), 1280);
  EXPECT_EQ(bytecodec::GetLe16(info.data() + 16), 720);
  EXPECT_EQ(bytecodec::GetLe64(info.data() + 18), 1765000000000ull);
  EXPECT_EQ(neighbours.Count("RecordStorage::GetSnapshotFile 1765000000 /tmp/upload_image.jpg"), 1u);

  std::string received;
  const uint16_t lengths[] = {2048, 2048, 1};
  for (uint16_t block = 1; block <= 3; ++block) {
    // The first ACK answers the info frame (0x02) and each later one answers a data block (0x03).
    // Each ACK draws the next block.
    const auto sent = Request(Ack(block == 1 ? 0x02 : 0x03));
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& f = sent[0];
    EXPECT_EQ(f[7], 0x03);
    EXPECT_EQ(bytecodec::GetLe16(f.data() + 5), 0x2222);
    EXPECT_EQ(bytecodec::GetLe16(f.data() + 8), lengths[block - 1]);
    EXPECT_EQ(bytecodec::GetLe16(f.data() + 10), block);
    // Each block frame has 12 bytes before its data (header, length at 8, index at 10) and 2
    // after, so 2048 data bytes make a 2062-byte frame.
    EXPECT_EQ(f.size(), lengths[block - 1] + 14u);
    received.append(f.begin() + 12, f.end() - 2);
    EXPECT_TRUE(transfers->transfers().UploadActive());
  }
  EXPECT_EQ(received, Picture(4097));
  // The ACK of the last block draws no frame. It ends the upload and removes both the image and
  // its backup.
  EXPECT_TRUE(Request(Ack(0x03)).empty());
  EXPECT_FALSE(transfers->transfers().UploadActive());
  EXPECT_FALSE(root.Exists(TFMSTransfers::kImagePath));
  EXPECT_FALSE(root.Exists(TFMSTransfers::kBackupPath));
}

TEST_F(TFMSTransfersTest, ANackedBlockIsResentUntilTheTenthInARow) {
  StartPicture(5000);
  Request(Ack(0x02));
  Request(Ack(0x03));
  // Nine NACKs in a row each resend block 2. The tenth ends the upload and keeps the picture as a
  // backup for a resume.
  for (int resend = 1; resend <= 9; ++resend) {
    const auto again = Request(Nack(0x03));
    ASSERT_EQ(again.size(), 1u) << resend;
    EXPECT_EQ(bytecodec::GetLe16(again[0].data() + 10), 2);
  }
  EXPECT_TRUE(Request(Nack(0x03)).empty());
  EXPECT_FALSE(transfers->transfers().UploadActive());
  EXPECT_EQ(root.ReadFile(TFMSTransfers::kBackupPath), Picture(5000));
  EXPECT_EQ(transfers->transfers().KeptKind(), TFMSTransfers::kPicture);
}

TEST_F(TFMSTransfersTest, ANackedInfoOrSilenceFailsTheUpload) {
  StartPicture(100);
  EXPECT_TRUE(Request(Nack(0x02)).empty());
  EXPECT_FALSE(transfers->transfers().UploadActive());
  EXPECT_TRUE(root.Exists(TFMSTransfers::kBackupPath));

  StartPicture(100);
  // A silence of exactly 5000 ms is still within bounds. One more millisecond gives the NACK
  // {0x96, 1, 2} and keeps the backup.
  clock.Advance(std::chrono::milliseconds(5000));
  transfers->Tick();
  EXPECT_TRUE(Sent().empty());
  clock.Advance(std::chrono::milliseconds(1));
  transfers->Tick();
  const auto timeout = Sent();
  ASSERT_EQ(timeout.size(), 1u);
  EXPECT_EQ(Head(timeout[0]), (Bytes{0xF6, 0x96, 1, 2}));
  EXPECT_EQ(root.ReadFile(TFMSTransfers::kBackupPath), Picture(100));
}

TEST_F(TFMSTransfersTest, AKeptUploadResumesFromTheAskedBlock) {
  StartPicture(5000);
  Request(Ack(0x02));
  // The upload fails after block 1 went out, so a 5000-byte picture in 3 blocks is kept.
  Request(Nack(0x02));  // the unit gave up on it
  auto resume = [](uint16_t id, uint32_t total, uint16_t count, uint16_t block) {
    Bytes payload(10);
    // The resume payload holds the total at 2, the block count at 4+2 and the asked block at 8. A
    // total of 4999 against the kept 5000 gives code 4.
    bytecodec::PutLe32(payload.data() + 2, total);
    bytecodec::PutLe16(payload.data() + 6, count);
    bytecodec::PutLe16(payload.data() + 8, block);
    return teltonika::Frame(id, 0x9F, payload);
  };
  auto mismatch = Request(resume(0x2222, 4999, 3, 1));
  ASSERT_EQ(mismatch.size(), 1u);
  EXPECT_EQ(Head(mismatch[0]), (Bytes{0xF6, 0x9F, 1, 4}));

  const auto info = Request(resume(0x2222, 5000, 3, 1));
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0][7], 0x02);
  // The resume takes the backup back as the upload's file, so no backup remains. With block 1
  // asked, the next ACKs draw blocks 2 and 3.
  EXPECT_FALSE(root.Exists(TFMSTransfers::kBackupPath));
  for (uint16_t block : {2, 3}) {
    const auto sent = Request(Ack(block == 2 ? 0x02 : 0x03));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(bytecodec::GetLe16(sent[0].data() + 10), block);
  }
  Request(Ack(0x03));
  EXPECT_FALSE(transfers->transfers().UploadActive());

  // Once the resumed upload is done nothing is kept, so the same resume request gets code 5.
  const auto none = Request(resume(0x2222, 5000, 3, 1));
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(Head(none[0]), (Bytes{0xF6, 0x9F, 1, 5}));
}

TEST_F(TFMSTransfersTest, APictureRequestWhileOneWaitsIsRefused) {
  RecordingsHoldPicture(10);
  // The first request is processed without running its job, so its upload is still waiting when
  // 0x97 arrives.
  TPacket first = teltonika::Packet(PictureRequest(5000));
  transfers->ProcessMessage(&first);
  const auto second = Request(teltonika::Frame(0x3333, 0x97));
  ASSERT_EQ(second.size(), 2u);  // the refusal, then the first one's info
  EXPECT_EQ(Head(second[0]), (Bytes{0xF6, 0x97, 1, 5}));
  EXPECT_EQ(second[1][7], 0x02);
}

TEST_F(TFMSTransfersTest, AVideoRequestCutsItsSpanLessOneSecond) {
  neighbours.OnCall("RecordStorage::GetPlayBackFile",
                    [this] { root.WriteFile(TFMSTransfers::kVideoPath, std::string(3000, 'v')); });
  Bytes payload(9);
  bytecodec::PutLe64(payload.data(), 1765000000500ull);
  // The request asks for 10 seconds from 1765000000500 ms. The answer covers 9 seconds: 3000 bytes
  // in 2 blocks, span 9, end time start + 9000 ms, and the neighbours get whole seconds.
  payload[8] = 10;
  const auto info = Request(teltonika::Frame(0x4444, 0x7F, payload));
  ASSERT_EQ(info.size(), 1u);
  const Bytes& f = info[0];
  ASSERT_EQ(f.size(), 41u);
  EXPECT_EQ(f[7], 0x04);
  EXPECT_EQ(bytecodec::GetLe32(f.data() + 8), 3000u);
  EXPECT_EQ(bytecodec::GetLe16(f.data() + 12), 2);
  EXPECT_EQ(bytecodec::GetLe16(f.data() + 20), 9);
  EXPECT_EQ(bytecodec::GetLe64(f.data() + 23), 1765000000500ull);
  EXPECT_EQ(bytecodec::GetLe64(f.data() + 31), 1765000009500ull);
  EXPECT_EQ(neighbours.Count("RecordManager::CheckRecTime 1765000000 9"), 1u);
  EXPECT_EQ(neighbours.Count("RecordStorage::GetPlayBackFile 1765000000 1765000009 /tmp/upload_video.mp4 0"), 1u);

  // While nothing is recorded a video request is let go; a span in the
  // running recording is refused.
  transfers->transfers().OnNack(teltonika::Packet(Nack(0x04)));
  board->SetRecord(false);
  EXPECT_TRUE(Request(teltonika::Frame(0x4445, 0x7F, payload)).empty());
  board->SetRecord(true);
  neighbours.SetRecordingSpan(true);
  const auto refused = Request(teltonika::Frame(0x4446, 0x7F, payload));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(Head(refused[0]), (Bytes{0xF6, 0x7F, 1, 5}));
}

class TFMSDownloadTest : public TFMSTransfersTest {
 protected:
  static Bytes Start(uint32_t total, uint32_t count, uint8_t command = 0x80) {
    Bytes payload(11);
    // The start payload holds the total size at 3 and the block count at 7. Block payloads hold
    // the data length at 0, the index at 4 and the data from 6.
    bytecodec::PutLe32(payload.data() + 3, total);
    bytecodec::PutLe32(payload.data() + 7, count);
    return teltonika::Frame(0x5555, command, payload);
  }
  static Bytes Block(uint16_t index, const std::string& data, uint8_t command = 0x81) {
    Bytes payload(6 + data.size());
    bytecodec::PutLe16(payload.data(), static_cast<uint16_t>(data.size()));
    bytecodec::PutLe16(payload.data() + 4, index);
    std::copy(data.begin(), data.end(), payload.begin() + 6);
    return teltonika::Frame(0x5556, command, payload);
  }
  static std::string Data(size_t size, char seed) {
    std::string data(size, seed);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + i * 13);
    return data;
  }
  Bytes Answer(const Bytes& request) {
    const auto answers = Request(request);
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? Bytes() : Head(answers[0]);
  }
  const std::string parts[3] = {Data(1000, 'a'), Data(1000, 'b'), Data(500, 'c')};
};

TEST_F(TFMSDownloadTest, ThreeBlocksMakeTheFileAndItsInstallFailsWithoutReboot) {
  EXPECT_EQ(Answer(Start(2500, 3)), (Bytes{0xF5, 0x80, 0, 0}));
  EXPECT_EQ(Answer(Block(0, parts[0])), (Bytes{0xF5, 0x81, 0, 0}));
  EXPECT_EQ(Answer(Block(1, parts[1])), (Bytes{0xF5, 0x81, 0, 0}));
  // Blocks are appended to the file as they arrive: after two blocks of 1000 bytes it holds 2000.
  EXPECT_EQ(root.ReadFile(TFMSTransfers::kFirmwarePath).size(), 2000u);
  // The last block is acknowledged, then the install job runs: nothing to
  // install here, so the download is refused and the box keeps running.
  const auto last = Request(Block(2, parts[2]));
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(Head(last[0]), (Bytes{0xF5, 0x81, 0, 0}));
  EXPECT_EQ(Head(last[1]), (Bytes{0xF6, 0x80, 1, 5}));
  EXPECT_EQ(root.ReadFile(TFMSTransfers::kFirmwarePath), parts[0] + parts[1] + parts[2]);
  EXPECT_EQ(neighbours.Count("SysUpdate::CheckUpdateFile 0"), 1u);
  EXPECT_EQ(neighbours.Count("SysUpdate::UpdateProcess"), 0u);
  // With the install refused, the flag that would announce a new configuration stays off.
  EXPECT_FALSE(conf->TELTONIKA_MISCELLANEOUS.send_config);

  // A vehicle profile likewise, through the profile search.
  EXPECT_EQ(Answer(Start(1000, 1, 0x8E)), (Bytes{0xF5, 0x8E, 0, 0}));
  const auto profile = Request(Block(0, parts[0], 0x8F));
  ASSERT_EQ(profile.size(), 2u);
  EXPECT_EQ(Head(profile[1]), (Bytes{0xF6, 0x8E, 1, 5}));
  EXPECT_EQ(root.ReadFile(TFMSTransfers::kProfilePath), parts[0]);
  EXPECT_EQ(neighbours.Count("SysUpdate::TFindVehicle"), 1u);
}

TEST_F(TFMSDownloadTest, BadBlocksAreRefusedAndTheFileEndsRight) {
  EXPECT_EQ(Answer(Block(0, parts[0])), (Bytes{0xF6, 0x81, 1, 4}));  // no download open
  Answer(Start(2500, 3));
  Bytes bad = Block(0, parts[0]);
  // Frame byte 20 lies in the block data, which starts at 14 (8 + 6), so only the CRC check fails,
  // giving code 0.
  bad[20] ^= 1;
  EXPECT_EQ(Answer(bad), (Bytes{0xF6, 0x81, 1, 0}));
  EXPECT_EQ(Answer(Block(0, parts[0])), (Bytes{0xF5, 0x81, 0, 0}));
  // Index 2 while 1 is expected: back to 0.
  EXPECT_EQ(Answer(Block(2, parts[2])), (Bytes{0xF6, 0x81, 1, 4}));
  EXPECT_EQ(transfers->transfers().ExpectedBlock(), 0u);
  // A data length beyond the frame: nothing written, the index kept.
  Bytes longer = Block(0, parts[0]);
  bytecodec::PutLe16(longer.data() + 8, 9000);
  // Re-framing the changed payload gives a correct CRC, so only the claimed length of 9000 is
  // wrong.
  longer = teltonika::Frame(0x5556, 0x81, Bytes(longer.begin() + 8, longer.end() - 2));
  EXPECT_EQ(Answer(longer), (Bytes{0xF6, 0x81, 1, 4}));
  EXPECT_EQ(transfers->transfers().ExpectedBlock(), 0u);
  // After the refusals the expected index is 0 again, and sending blocks 0 to 2 rewrites the file
  // whole.
  for (uint16_t i = 0; i < 3; ++i) Request(Block(i, parts[i]));
  EXPECT_EQ(root.ReadFile(TFMSTransfers::kFirmwarePath), parts[0] + parts[1] + parts[2]);
}

TEST_F(TFMSDownloadTest, ElevenBadBlocksOrAWrongSizeEndTheDownload) {
  Answer(Start(2500, 3));
  // Ten out-of-order blocks each get code 4. The eleventh error gets code 5, ends the download and
  // deletes the partial file.
  for (int error = 1; error <= 10; ++error) EXPECT_EQ(Answer(Block(1, parts[1])), (Bytes{0xF6, 0x81, 1, 4}));
  EXPECT_EQ(Answer(Block(1, parts[1])), (Bytes{0xF6, 0x81, 1, 5}));
  EXPECT_FALSE(transfers->transfers().DownloadActive());
  EXPECT_FALSE(root.Exists(TFMSTransfers::kFirmwarePath));

  // 2600 bytes are announced but 2500 arrive. The mismatch is found only after the last block, and
  // the file is removed before any update entry is called.
  Answer(Start(2600, 3));
  Request(Block(0, parts[0]));
  Request(Block(1, parts[1]));
  const auto last = Request(Block(2, parts[2]));
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(Head(last[1]), (Bytes{0xF6, 0x80, 1, 5}));
  EXPECT_FALSE(root.Exists(TFMSTransfers::kFirmwarePath));
  EXPECT_EQ(neighbours.Count("SysUpdate::"), 0u);

  // A zero size, a zero block count or a size beyond kMaxDownload is each refused when the
  // download starts.
  for (const Bytes& start : {Start(0, 3), Start(2500, 0), Start(TFMSTransfers::kMaxDownload + 1, 3)}) {
    EXPECT_EQ(Answer(start), (Bytes{0xF6, 0x80, 1, 5}));
  }
}

}  // namespace
