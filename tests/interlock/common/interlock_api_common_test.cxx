// The common interlock layer: frames, the component table, flags and waits.
#include "interlock/common/interlock_api_common.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "interlock/common/interlock_log.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/base/unique_fd.h"
#include "tests/interlock/common/interlock_test_frames.h"
#include "tests/support/log_capture.h"

namespace {

// These are the header's raw in-memory bytes. The golden vector below holds 19 bytes, so the
// struct must be exactly that size, with no padding, for the comparison to hold.
std::vector<uint8_t> HeaderBytes(const _commonheader& header) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
  return std::vector<uint8_t>(bytes, bytes + sizeof(header));
}

// Only id and ip are set; the entry is otherwise left as its default constructor makes it.
_componentTable Entry(uint32_t id, uint32_t ip = 0) {
  _componentTable entry;
  entry.id = id;
  entry.ip = ip;
  return entry;
}

std::vector<uint32_t> Ids(const std::vector<_componentTable>& table) {
  std::vector<uint32_t> ids;
  for (const _componentTable& entry : table) ids.push_back(entry.id);
  return ids;
}

// The layer's log lines into kora7's log, where LogCapture reads them.
class InterlockApiCommonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetSink returns the previous sink, which TearDown restores, so later tests log where they
    // did before.
    mBefore = InterlockLog::SetSink([](const char* message) { DeviceDebug::Print(7, "%s", message); });
  }
  void TearDown() override { InterlockLog::SetSink(mBefore); }

  InterlockAPICOMMON mApi;
  LogCapture mLog;

 private:
  InterlockLog::Sink mBefore = nullptr;
};

TEST_F(InterlockApiCommonTest, RequestHeaderBytes) {
  mApi.setOwnComponentID(3001);
  _commonheader header;
  // Own ID 3001 (0x0BB9) goes out big-endian as the source in bytes 6 to 9, and 2001 (0x07D1) as
  // the destination in bytes 10 to 13.
  mApi.MakeReqHeader(&header, interlock::kReadDeviceVersion, 4, 2001);
  const std::vector<uint8_t> golden = {'V',  'X',  0x00, 0x01, 0x0E, 0x00, 0x00, 0x00, 0x0B, 0xB9,
                                       0x00, 0x00, 0x07, 0xD1, 0x00, 0x00, 0x00, 0x00, 0x04};
  EXPECT_EQ(HeaderBytes(header), golden);
}

TEST_F(InterlockApiCommonTest, AReplyGoesBackToTheRequestsSource) {
  mApi.setOwnComponentID(2001);
  const std::vector<uint8_t> request = TestFrame(interlock::kLogin, std::vector<uint8_t>(32, 0), 0x00A1B2C3, 2001);
  _commonpacket packet;
  ASSERT_EQ(mApi.convertBuff2Packet(request.data(), request.size(), &packet), 1);
  _commonheader reply;
  mApi.MakeResHeaderPacket(&reply, packet, 9);
  // The reply's destination bytes must match the request's source bytes 6 to 9 exactly, so the
  // byte order carries over unchanged.
  EXPECT_EQ(0, std::memcmp(reply.DstComponentID, request.data() + 6, 4));
  EXPECT_EQ(reply.dst(), 0x00A1B2C3u);
  EXPECT_EQ(reply.src(), 2001u);
  EXPECT_EQ(reply.APIMsgType, interlock::kLogin);
  EXPECT_EQ(reply.Direction, interlock::kResponse);
  EXPECT_EQ(reply.length(), 9u);
}

TEST_F(InterlockApiCommonTest, AnEmptyBodyCopiesTwentyThreeBytes) {
  const std::vector<uint8_t> frame = TestFrame(interlock::kReadSerialNumber, {});
  _commonpacket packet;
  ASSERT_EQ(mApi.convertBuff2Packet(frame.data(), frame.size(), &packet), 1);
  EXPECT_EQ(packet.body.size(), 4u);
  std::vector<uint8_t> out(64, 0xEE);
  // 23 is the 19-byte header plus the 4 body bytes that an empty frame still parses to. The 0xEE
  // at index 23 shows that nothing is written past them.
  EXPECT_EQ(mApi.CopyPacket(out.data(), out.size(), packet), 23u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 23), frame);
  EXPECT_EQ(out[23], 0xEE);
  // A buffer one byte short is not written.
  EXPECT_EQ(mApi.CopyPacket(out.data(), 22, packet), 0u);
}

TEST_F(InterlockApiCommonTest, FramesThatDoNotParse) {
  // Each of the three fails in a different way: the first byte changed from 'V', a frame built
  // with 100 as TestFrame's last argument, and 18 bytes, one short of a whole header.
  std::vector<uint8_t> badStx = TestFrame(interlock::kLogin, {1, 2, 3});
  badStx[0] = 'W';
  const std::vector<uint8_t> longer = TestFrame(interlock::kLogin, {1, 2, 3}, 4001, 2001, 100);
  const std::vector<uint8_t> header = std::vector<uint8_t>(longer.begin(), longer.begin() + 18);
  for (const std::vector<uint8_t>* bytes : {&std::as_const(badStx), &longer, &header}) {
    _commonpacket packet;
    EXPECT_EQ(mApi.convertBuff2Packet(bytes->data(), bytes->size(), &packet), 0);
  }
  EXPECT_TRUE(mLog.Contains("Invaild Stx!!"));
}

TEST_F(InterlockApiCommonTest, ComponentIdTakesTheFirstGapOfItsModel) {
  // The cases show a walk over model 2's entries in table order. The candidate starts at 2001 and
  // moves up while the entry equals it, and the first entry that differs ends the walk. With
  // {2001, 2255, 2002}, 2001 matches and moves the candidate to 2002, then 2255 differs, so the
  // answer is 2002. Entries of other models, such as 3001 and 4001, are skipped.
  const struct {
    std::vector<uint32_t> table;
    uint32_t expected;
  } kCases[] = {
      {{}, 2001},
      {{2001, 2002, 2004}, 2003},
      {{2002, 2001}, 2001},
      {{2255}, 2001},
      {{3001, 2001, 4001, 2002}, 2003},
      {{2001, 2255, 2002}, 2002},
  };
  for (const auto& c : kCases) {
    InterlockAPICOMMON api;
    uint32_t ip = 1;
    for (uint32_t id : c.table) api.addComponentTable(Entry(id, ip++));
    EXPECT_EQ(api.createComponentID(2), c.expected) << ::testing::PrintToString(c.table);
  }
  // The master device always gets 2255. Any other device type gets a created ID, which is 2001 on
  // this empty table.
  EXPECT_EQ(mApi.mkComponentTable(2, interlock::kMasterDevice, true, 7).id, 2255u);
  EXPECT_EQ(mApi.mkComponentTable(2, 2, false, 7).id, 2001u);
}

TEST_F(InterlockApiCommonTest, AddingKeepsIdsUniqueAndReplacesTheLastEntrysAddress) {
  mApi.addComponentTable(Entry(2001, 0x0A000001));
  mApi.addComponentTable(Entry(2002, 0x0A000002));
  mApi.addComponentTable(Entry(2002, 0x0A000009));
  EXPECT_EQ(Ids(mApi.ComponentTable()), (std::vector<uint32_t>{2001, 2002}));
  // A repeated ID is not added, and the first entry's address stays.
  EXPECT_EQ(mApi.ComponentTable()[1].ip, 0x0A000002u);

  // Same address as the last entry: that entry makes way.
  mApi.addComponentTable(Entry(2003, 0x0A000002));
  EXPECT_EQ(Ids(mApi.ComponentTable()), (std::vector<uint32_t>{2001, 2003}));
  // Same address as an earlier entry only: kept as it is.
  mApi.addComponentTable(Entry(2004, 0x0A000001));
  EXPECT_EQ(Ids(mApi.ComponentTable()), (std::vector<uint32_t>{2001, 2003, 2004}));

  // The alive list runs parallel to the table, and each new entry starts at a count of 3.
  const std::vector<_componentAlive> alive = mApi.AliveList();
  ASSERT_EQ(alive.size(), 3u);
  EXPECT_EQ(alive[1].id, 2003u);
  EXPECT_EQ(alive[1].alive, 3);
  // The log prints the ID as six zero-padded decimal digits and the address in hex without leading
  // zeros.
  EXPECT_TRUE(mLog.Contains("Add Component Table ID : [002004] IP : [A000001]"));
}

TEST_F(InterlockApiCommonTest, DeletingRemovesTheAliveEntryAtTheSameIndex) {
  for (uint32_t id : {2001u, 2002u, 2003u}) mApi.addComponentTable(Entry(id, id));
  // Deleting matches on the ID alone, since this Entry has ip 0. The alive entry at the same index
  // goes too, and an unknown ID changes nothing.
  mApi.delComponentTable(Entry(2002));
  EXPECT_EQ(Ids(mApi.ComponentTable()), (std::vector<uint32_t>{2001, 2003}));
  const std::vector<_componentAlive> alive = mApi.AliveList();
  ASSERT_EQ(alive.size(), 2u);
  EXPECT_EQ(alive[0].id, 2001u);
  EXPECT_EQ(alive[1].id, 2003u);
  mApi.delComponentTable(Entry(9999));
  EXPECT_EQ(mApi.ComponentTable().size(), 2u);
}

TEST_F(InterlockApiCommonTest, AliveCountsAreSetAndLoweredPerEntry) {
  for (uint32_t id : {2001u, 2002u}) mApi.addComponentTable(Entry(id, id));
  // decComponentAlive returns the new count and stops at 0; it changes only the named entry, so
  // 2001 stays at 3. An unknown ID gives -1 here and false from setComponentAlive.
  EXPECT_EQ(mApi.decComponentAlive(2002), 2);
  EXPECT_EQ(mApi.decComponentAlive(2002), 1);
  EXPECT_EQ(mApi.decComponentAlive(2002), 0);
  EXPECT_EQ(mApi.decComponentAlive(2002), 0);
  EXPECT_EQ(mApi.AliveList()[0].alive, 3);
  EXPECT_TRUE(mApi.setComponentAlive(2002, 3));
  EXPECT_EQ(mApi.AliveList()[1].alive, 3);
  EXPECT_FALSE(mApi.setComponentAlive(9999, 3));
  EXPECT_EQ(mApi.decComponentAlive(9999), -1);
}

TEST_F(InterlockApiCommonTest, AWalkGoesFromLastToFirstAndSurvivesDeletingItsEntry) {
  int cursor = 0;
  _componentTable io{};
  // A walk over an empty table returns 0 at once.
  EXPECT_EQ(mApi.getNextComponentTable(&cursor, &io), 0);

  for (uint32_t id : {2001u, 2002u, 2003u}) mApi.addComponentTable(Entry(id, id));
  std::vector<uint32_t> visited;
  // Deleting the entry just returned must not skip the next one: all three are visited from the
  // last to the first.
  while (mApi.getNextComponentTable(&cursor, &io) == 1) {
    visited.push_back(io.id);
    mApi.delComponentTable(io);
  }
  EXPECT_EQ(visited, (std::vector<uint32_t>{2003, 2002, 2001}));
  EXPECT_TRUE(mApi.ComponentTable().empty());
  EXPECT_TRUE(mApi.AliveList().empty());
}

TEST_F(InterlockApiCommonTest, AWalkStopsAtTheIdAlreadyInHand) {
  for (uint32_t id : {2001u, 2002u}) mApi.addComponentTable(Entry(id, id));
  int cursor = 0;
  _componentTable io = Entry(2002);
  // With io already holding 2002, the last entry, the walk returns 0 and leaves the cursor at 0.
  EXPECT_EQ(mApi.getNextComponentTable(&cursor, &io), 0);
  EXPECT_EQ(cursor, 0);
}

TEST_F(InterlockApiCommonTest, ComponentAddresses) {
  mApi.setOwnComponentID(2001);
  char out[32] = "untouched";
  // The component's own ID resolves to loopback without any table entry. An unknown ID returns 0
  // and leaves the buffer as it was.
  EXPECT_EQ(mApi.getComponentIP(2001, out, sizeof(out)), 1);
  EXPECT_STREQ(out, "127.0.0.1");
  std::strcpy(out, "untouched");
  EXPECT_EQ(mApi.getComponentIP(2002, out, sizeof(out)), 0);
  EXPECT_STREQ(out, "untouched");
  mApi.addComponentTable(Entry(4001, 0xC0A80A05));
  EXPECT_EQ(mApi.getComponentIP(4001, out, sizeof(out)), 1);
  // The 32-bit table value is printed in dotted decimal, most significant byte first, so 0xC0
  // becomes the first number, 192.
  EXPECT_STREQ(out, "192.168.10.5");
}

TEST_F(InterlockApiCommonTest, SendMsgSendsEverything) {
  // Far more than a socket buffer holds: the sender must go on after partial
  // sends while the reader drains.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFd sender(pair[0]);
  UniqueFd reader(pair[1]);
  const int small = 4096;
  setsockopt(sender.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  std::vector<uint8_t> message(830 * 1024);
  // A period of 251 divides neither the 1000-byte reads nor the 4096-byte buffer, so a dropped or
  // repeated chunk shows up as a mismatch.
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i % 251);

  std::vector<uint8_t> received;
  std::thread drain([&] {
    uint8_t chunk[1000];
    ssize_t count;
    while ((count = read(reader.get(), chunk, sizeof(chunk))) > 0) received.insert(received.end(), chunk, chunk + count);
  });
  EXPECT_EQ(mApi.SendMSG(sender.get(), message.data(), message.size()), 1);
  // Closing the write end makes the reader's read return 0, which ends the drain loop; without
  // this, join would never return.
  sender.Reset();
  drain.join();
  EXPECT_EQ(received, message);

  // A closed peer fails the send (and SIGPIPE does not end the test).
  int closed[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, closed), 0);
  UniqueFd lonely(closed[0]);
  close(closed[1]);
  // The peer end was closed before the send, so even 100 bytes must fail with 0 and log the error.
  EXPECT_EQ(mApi.SendMSG(lonely.get(), message.data(), 100), 0);
  EXPECT_TRUE(mLog.Contains("TCP Send Error"));
}

TEST_F(InterlockApiCommonTest, AWakeUpBeforeItsWaitIsKept) {
  // getInformFlag reads true before any wait and afterwards follows the result of the last wait.
  EXPECT_TRUE(mApi.getInformFlag());
  mApi.InformWakeUp();
  EXPECT_TRUE(mApi.WaitForInform());
  EXPECT_TRUE(mApi.getInformFlag());

  mApi.InformDoneWakeUp();
  EXPECT_TRUE(mApi.WaitForInterlockDone());
  EXPECT_TRUE(mApi.getInformInterlockDone());

  // Consumed: the next wait runs out (1 s) and says so.
  EXPECT_FALSE(mApi.WaitForInform());
  EXPECT_FALSE(mApi.getInformFlag());
}

TEST_F(InterlockApiCommonTest, AWakeUpFromAnotherThreadEndsTheWait) {
  std::atomic<bool> woken{false};
  // The waiter may start waiting before or after the wake-up below, and either order must end with
  // true.
  std::thread waiter([&] { woken = mApi.WaitForInterlockDone(); });
  mApi.InformDoneWakeUp();
  waiter.join();
  EXPECT_TRUE(woken);
}

TEST_F(InterlockApiCommonTest, SystemLockWakesTheMastersInformOrTheSlavesDoneWait) {
  // setSystemLockAndNoti clears the interlock-done flag. With 2255, the ID the master gets, it
  // wakes the inform wait; with 2001 it wakes the done wait.
  mApi.setInformInterlockDone(true);
  mApi.setOwnComponentID(2255);
  mApi.setSystemLockAndNoti();
  EXPECT_FALSE(mApi.getInformInterlockDone());
  EXPECT_TRUE(mApi.WaitForInform());

  mApi.setOwnComponentID(2001);
  mApi.setSystemLockAndNoti();
  EXPECT_TRUE(mApi.WaitForInterlockDone());
}

TEST_F(InterlockApiCommonTest, TheTableStaysConsistentUnderConcurrentUse) {
  // Every change prints the whole table: not wanted here.
  InterlockLog::SetSink([](const char*) {});
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 3; ++t) {
    // Each writer thread keeps to its own 50 IDs (2000 + t * 50 onwards), so the threads' IDs
    // never overlap. Every third step deletes an ID, and the others add one.
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < 300; ++i) {
        const uint32_t id = 2000 + t * 50 + i % 50;
        if (i % 3 == 2) {
          mApi.delComponentTable(Entry(id));
        } else {
          mApi.addComponentTable(Entry(id, (t << 16) | i));
        }
        mApi.SetInfoDone(id);
      }
    });
  }
  // The reader walks the table and creates IDs until stop is set, so it overlaps every change the
  // writers make.
  threads.emplace_back([&] {
    while (!stop) {
      int cursor = 0;
      _componentTable io{};
      while (mApi.getNextComponentTable(&cursor, &io) == 1) {
      }
      mApi.createComponentID(2);
    }
  });
  // The writers are joined first; only then is the reader stopped, so it runs for as long as any
  // writer does.
  for (size_t i = 0; i + 1 < threads.size(); ++i) threads[i].join();
  stop = true;
  threads.back().join();

  const std::vector<_componentTable> table = mApi.ComponentTable();
  const std::vector<_componentAlive> alive = mApi.AliveList();
  // After all the concurrent adds and deletes, the table and the alive list must still match index
  // for index.
  ASSERT_EQ(table.size(), alive.size());
  for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].id, alive[i].id);
}

}  // namespace
