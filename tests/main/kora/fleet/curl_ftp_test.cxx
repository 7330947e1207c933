// The FTP client against a real FTP server (pyftpdlib, ftp_peer.py) on the
// loopback: login, directory commands as the server logged them, uploads
// compared byte for byte, refusals that send nothing, a silent server and a
// stalled upload ended by their bounds or by Abort.
#include "main/kora/fleet/curl_ftp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "tests/main/kora/fleet/ftp_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/read_host_file.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/wait_until.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A local file of `size` bytes of a varying pattern, under the test's
// temporary folder.
std::string MakeLocalFile(const std::string& name, size_t size) {
  // Uses TMPDIR when it is set and /tmp otherwise. The pattern (i*131 + i/7) & 0xff varies byte to
  // byte, so a shifted or dropped byte shows up in a byte-for-byte compare. Binary mode keeps the
  // bytes unchanged.
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/" + name;
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

class CurlFtpTest : public ::testing::Test {
 protected:
  // Every test in the fixture gets its own started peer and stops if it fails to start.
  void SetUp() override { ASSERT_TRUE(mPeer.Start()); }

  // The false third argument keeps the console trace off; the login test turns it on.
  void Connect(CurlFTP& ftp) { ASSERT_EQ(0, ftp.connect(mPeer.Url().c_str(), mPeer.Login().c_str(), false)); }

  FtpPeer mPeer;
};

// A refused login returns -1 and leaves connected() false. Later operations return -1, and the
// same object can still connect again.
TEST_F(CurlFtpTest, AWrongPasswordFailsAndLeavesTheObjectUnconnected) {
  CurlFTP ftp;
  const std::string login = std::string(FtpPeer::User()) + ":wrong";
  EXPECT_EQ(-1, ftp.connect(mPeer.Url().c_str(), login.c_str(), false));
  EXPECT_FALSE(ftp.connected());
  // The next operation is refused, not run on a stale handle.
  EXPECT_EQ(-1, ftp.pwd(false));
  // A later connect with the right login works on the same object.
  EXPECT_EQ(0, ftp.connect(mPeer.Url().c_str(), mPeer.Login().c_str(), false));
  EXPECT_EQ(0, ftp.disconnect());
}

// The USER count before and after shows that the second connect returned 0 without logging in
// again.
TEST_F(CurlFtpTest, ASecondConnectIsAlreadyConnected) {
  CurlFTP ftp;
  Connect(ftp);
  const size_t users = mPeer.CommandsOf("USER").size();
  LogCapture log;
  EXPECT_EQ(0, ftp.connect(mPeer.Url().c_str(), mPeer.Login().c_str(), false));
  EXPECT_TRUE(log.Contains("cURL : Already Connected"));
  EXPECT_EQ(users, mPeer.CommandsOf("USER").size());
}

// pwd(true) stores the parsed directory for currentDirectory() and logs it.
TEST_F(CurlFtpTest, PwdReadsTheServersDirectory) {
  CurlFTP ftp;
  Connect(ftp);
  LogCapture log;
  EXPECT_EQ(0, ftp.pwd(true));
  EXPECT_STREQ("/", ftp.currentDirectory());
  EXPECT_TRUE(log.Contains("Current directory : [/]"));
}

// /a already exists, so MKD goes only to the missing levels, each with a trailing slash. Once
// every level exists, a repeat call sends no MKD.
TEST_F(CurlFtpTest, MkdirSendsMkdOnlyForTheMissingLevels) {
  std::filesystem::create_directories(mPeer.Served("/a"));
  CurlFTP ftp;
  Connect(ftp);
  EXPECT_EQ(0, ftp.mkdir("/a/b/c", false));
  EXPECT_THAT(mPeer.CommandsOf("MKD"), ElementsAre("MKD /a/b/", "MKD /a/b/c/"));
  EXPECT_TRUE(std::filesystem::is_directory(mPeer.Served("/a/b/c")));
  // All levels there: nothing to make.
  EXPECT_EQ(0, ftp.mkdir("/a/b/c", false));
  EXPECT_EQ(2u, mPeer.CommandsOf("MKD").size());
}

TEST_F(CurlFtpTest, UploadIntoMissingFoldersKeepsEveryByte) {
  // The size is not a multiple of 1024, so the compare includes a final partial piece.
  const std::string local = MakeLocalFile("clip.mp4", 3 * 1024 * 1024 + 17);
  CurlFTP ftp;
  Connect(ftp);
  LogCapture log;
  // The missing /x and /x/y are made before the file is stored.
  EXPECT_EQ(0, ftp.uploadFile(local.c_str(), "/x/y/clip.mp4", false));
  EXPECT_EQ(ReadHostFile(local), ReadHostFile(mPeer.Served("/x/y/clip.mp4")));
  // The success log line joins the connection URL and the remote path.
  EXPECT_TRUE(log.Contains("Upload File OK [" + mPeer.Url() + "/x/y/clip.mp4]"));
  // Listing and deleting it afterwards on the same connection.
  EXPECT_EQ(0, ftp.cwd("/x/y", false));
  EXPECT_EQ(0, ftp.deleteFile("/x/y/clip.mp4", false));
  EXPECT_FALSE(std::filesystem::exists(mPeer.Served("/x/y/clip.mp4")));
}

// A local file that cannot be opened returns -1 and is logged, and the peer records no STOR.
TEST_F(CurlFtpTest, AMissingLocalFileIsReportedAndNothingUploaded) {
  CurlFTP ftp;
  Connect(ftp);
  LogCapture log;
  EXPECT_EQ(-1, ftp.uploadFile("/nonexistent/clip.mp4", "/clip.mp4", false));
  EXPECT_TRUE(log.Contains("Couldn't open '/nonexistent/clip.mp4'"));
  EXPECT_THAT(mPeer.CommandsOf("STOR"), IsEmpty());
}

TEST_F(CurlFtpTest, ListShowsTheFolder) {
  std::ofstream(mPeer.Served("/listed.txt")) << "x";
  CurlFTP ftp;
  Connect(ftp);
  EXPECT_EQ(0, ftp.list());
  // listing() holds the text the server sent for the directory.
  EXPECT_NE(std::string::npos, ftp.listing().find("listed.txt"));
}

// rmdir checks first that the folder exists. A missing folder returns 0 with a log line and no
// RMD. An existing one gets RMD with a trailing slash.
TEST_F(CurlFtpTest, RmdirOfAMissingFolderSendsNoRmd) {
  CurlFTP ftp;
  Connect(ftp);
  LogCapture log;
  EXPECT_EQ(0, ftp.rmdir("/gone", false));
  EXPECT_TRUE(log.Contains("RMD [/gone/] not exist"));
  EXPECT_THAT(mPeer.CommandsOf("RMD"), IsEmpty());

  std::filesystem::create_directories(mPeer.Served("/here"));
  EXPECT_EQ(0, ftp.rmdir("/here", false));
  EXPECT_THAT(mPeer.CommandsOf("RMD"), ElementsAre("RMD /here/"));
  EXPECT_FALSE(std::filesystem::exists(mPeer.Served("/here")));
}

// Without a connection, every operation returns -1 and the peer logs no command at all. disconnect
// still returns 0.
TEST_F(CurlFtpTest, UnconnectedOperationsFailAndSendNothing) {
  CurlFTP ftp;
  const std::string local = MakeLocalFile("small.bin", 10);
  struct Case {
    const char* name;
    std::function<int()> call;
  };
  const std::vector<Case> cases = {
      {"pwd", [&] { return ftp.pwd(false); }},
      {"cwd", [&] { return ftp.cwd("/a", false); }},
      {"list", [&] { return ftp.list(); }},
      {"chkdir", [&] { return ftp.chkdir("/a/", false); }},
      {"mkdir", [&] { return ftp.mkdir("/a/b", false); }},
      {"rmdir", [&] { return ftp.rmdir("/a", false); }},
      {"uploadFile", [&] { return ftp.uploadFile(local.c_str(), "/small.bin", false); }},
      {"deleteFile", [&] { return ftp.deleteFile("/small.bin", false); }},
  };
  for (const Case& c : cases) EXPECT_EQ(-1, c.call()) << c.name;
  EXPECT_EQ(0, ftp.disconnect());
  EXPECT_THAT(mPeer.Commands(), IsEmpty());
}

// The cases refused here are a 200-character path, 26 levels of "/d" (only 52 characters), a
// 601-character remote path, CR LF inside a path, and a '#' in an upload path. Each returns -1
// while the peer's command count stays unchanged.
TEST_F(CurlFtpTest, PathsThatDoNotFitOrHoldLineBreaksAreRefusedBeforeSending) {
  CurlFTP ftp;
  Connect(ftp);
  const std::string local = MakeLocalFile("small.bin", 10);
  const std::string longPath = "/" + std::string(199, 'd');
  std::string deep;
  for (int i = 0; i < 26; ++i) deep += "/d";
  const std::string injected = "/a\r\nDELE /keep.txt";
  const std::string longRemote = "/" + std::string(600, 'f');
  struct Case {
    const char* name;
    std::function<int()> call;
  };
  const std::vector<Case> cases = {
      {"cwd long", [&] { return ftp.cwd(longPath.c_str(), false); }},
      {"mkdir long", [&] { return ftp.mkdir(longPath.c_str(), false); }},
      {"mkdir 26 levels", [&] { return ftp.mkdir(deep.c_str(), false); }},
      {"rmdir long", [&] { return ftp.rmdir(longPath.c_str(), false); }},
      {"deleteFile long", [&] { return ftp.deleteFile(longPath.c_str(), false); }},
      {"chkdir long", [&] { return ftp.chkdir(longRemote.c_str(), false); }},
      {"uploadFile long", [&] { return ftp.uploadFile(local.c_str(), longRemote.c_str(), false); }},
      {"cwd line break", [&] { return ftp.cwd(injected.c_str(), false); }},
      {"deleteFile line break", [&] { return ftp.deleteFile(injected.c_str(), false); }},
      {"uploadFile line break", [&] { return ftp.uploadFile(local.c_str(), injected.c_str(), false); }},
      {"uploadFile fragment", [&] { return ftp.uploadFile(local.c_str(), "/a#b", false); }},
  };
  const size_t before = mPeer.Commands().size();
  for (const Case& c : cases) EXPECT_EQ(-1, c.call()) << c.name;
  EXPECT_EQ(before, mPeer.Commands().size());
  // A URL that does not fit the connection's 63 characters.
  CurlFTP other;
  const std::string longUrl = mPeer.Url() + "/" + std::string(64, 'u');
  // The connect is refused before any command reaches the peer.
  EXPECT_EQ(-1, other.connect(longUrl.c_str(), mPeer.Login().c_str(), false));
  EXPECT_EQ(before, mPeer.Commands().size());
}

// With the trace on, headers go to stdout and PASS shows as ****. The password appears neither on
// the console nor in the log.
TEST_F(CurlFtpTest, TheLoginNeverShowsInTheTraceOrTheLog) {
  LogCapture log;
  StdoutCapture console;
  {
    CurlFTP ftp;
    ASSERT_EQ(0, ftp.connect(mPeer.Url().c_str(), mPeer.Login().c_str(), true));
    EXPECT_EQ(0, ftp.pwd(false));
  }
  const std::string trace = console.Text();
  EXPECT_NE(std::string::npos, trace.find("[=> Send header]"));
  EXPECT_NE(std::string::npos, trace.find("PASS ****"));
  EXPECT_EQ(std::string::npos, trace.find(FtpPeer::Password()));
  EXPECT_FALSE(log.Contains(FtpPeer::Password()));
}

class CurlFtpPlainPwdTest : public ::testing::Test {
 protected:
  // This peer variant is started inside the test body rather than in SetUp.
  FtpPeer mPeer{"plain-pwd"};
};

// The peer's PWD reply lacks the expected words, so currentDirectory stays "/". The relative
// upload then lands at the served root, not in /sub.
TEST_F(CurlFtpPlainPwdTest, APwdReplyWithoutTheWordsLeavesTheRootAndARelativeUploadLandsThere) {
  ASSERT_TRUE(mPeer.Start());
  std::filesystem::create_directories(mPeer.Served("/sub"));
  const std::string local = MakeLocalFile("rel.bin", 4096);
  CurlFTP ftp;
  ASSERT_EQ(0, ftp.connect((mPeer.Url() + "/sub/").c_str(), mPeer.Login().c_str(), false));
  EXPECT_EQ(0, ftp.uploadFile(local.c_str(), "rel.bin", true));
  EXPECT_STREQ("/", ftp.currentDirectory());
  EXPECT_EQ(ReadHostFile(local), ReadHostFile(mPeer.Served("/rel.bin")));
}

// connect runs on another thread, and the test polls until it finishes. The 2-second connect bound
// ends it with -1 and leaves the object unconnected.
TEST(CurlFtpBoundsTest, AServerThatNeverGreetsFailsWithinTheConnectBound) {
  FtpPeer peer("never-greet");
  ASSERT_TRUE(peer.Start());
  CurlLimits limits;
  limits.connect = std::chrono::seconds(2);
  CurlFTP ftp(limits);
  auto result = std::async(std::launch::async, [&] {
    return ftp.connect(peer.Url().c_str(), peer.Login().c_str(), false);
  });
  ASSERT_TRUE(WaitUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(-1, result.get());
  EXPECT_FALSE(ftp.connected());
}

TEST(CurlFtpBoundsTest, AbortEndsAStalledUploadLongBeforeAnyBound) {
  FtpPeer peer("stall-stor");
  ASSERT_TRUE(peer.Start());
  // Bounds far beyond the test's wait: only the abort can end the upload.
  CurlLimits limits;
  limits.reply = std::chrono::hours(1);
  limits.lowSpeedTime = std::chrono::hours(1);
  CurlFTP ftp(limits);
  ASSERT_EQ(0, ftp.connect(peer.Url().c_str(), peer.Login().c_str(), false));
  const std::string local = MakeLocalFile("stalled.bin", 1024 * 1024);
  auto result = std::async(std::launch::async, [&] { return ftp.uploadFile(local.c_str(), "/stalled.bin", false); });
  // The peer logs STALLED once the upload has stopped moving. Only then is Abort called from this
  // thread while uploadFile still blocks.
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& line : peer.Commands()) {
      if (line == "STALLED") return true;
    }
    return false;
  }));
  ftp.Abort();
  ASSERT_TRUE(WaitUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  // After Abort the upload returns -1, and the same object refuses a later chkdir at once.
  EXPECT_EQ(-1, result.get());
  // Later transfers are refused at once.
  EXPECT_EQ(-1, ftp.chkdir("/", false));
}

// A 257 reply that has the words "current directory" is found. A quoted directory is cut out of
// it. Without quotes the whole line minus CR LF is kept, and an unclosed quote keeps the rest of
// the line. Any other code, a quoted path without the words, or empty data returns false and
// leaves out untouched.
TEST(CurlFtpScanTest, TheDirectoryOfA257Reply) {
  struct Case {
    std::string data;
    bool found;
    std::string directory;
  };
  const std::vector<Case> cases = {
      {"257 \"/\" is the current directory.\r\n", true, "/"},
      {"257 \"/pub/in\" is the current directory.\r\n", true, "/pub/in"},
      {"257 /plain is the current directory\r\n", true, "257 /plain is the current directory"},
      {"257 \"/open is the current directory\n", true, "/open is the current directory"},
      {"257 \"/no-words\"\r\n", false, ""},
      {"250 \"/x\" current directory\r\n", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    char out[CurlFTP::kDirSize] = "untouched";
    EXPECT_EQ(c.found, CurlFTP::ScanPwdReply(c.data.data(), c.data.size(), out)) << c.data;
    EXPECT_EQ(c.found ? c.directory : std::string("untouched"), std::string(out)) << c.data;
  }
  // A reply longer than the directory keeps its first 510 characters.
  const std::string longReply = "257 \"/" + std::string(2000, 'x') + "\" is the current directory.";
  char out[CurlFTP::kDirSize];
  EXPECT_TRUE(CurlFTP::ScanPwdReply(longReply.data(), longReply.size(), out));
  // The copy is cut two characters short of kDirSize and still ends with a terminator.
  EXPECT_EQ(CurlFTP::kDirSize - 2, std::string(out).size());
}

}  // namespace
