// The serial path's links as start-up, shut-down and the clock setters reach
// them: the path read from the board's mcuid file, start and stop only on the
// serial path, and the seam's calls on the transmit link racing its start
// and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "main/kora/config/config_manager.h"
#include "main/kora/dsm_td1.h"
#include "main/kora/neighbours.h"
#include "main/kora/serial/serial_micom_tx.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/support/executor_process.h"
#include "tests/support/pty_pair.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class MicomLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tx.ok() && rx.ok());
    ASSERT_TRUE(tx.Link(root.Path("/dev/ttyS4")));
    ASSERT_TRUE(rx.Link(root.Path("/dev/ttyS3")));
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    board = SharedManager::Board();
  }
  void TearDown() override {
    g_micom_tx_stop();
    g_micom_rx_stop();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }

  TestRoot root;
  PtyPair tx;
  PtyPair rx;
  SharedData* board = nullptr;
};

TEST_F(MicomLinksTest, ThePathComesFromTheFirstLineOfMcuid) {
  ASSERT_TRUE(ExecutorProcess::InOwnNamespaces()) << "run through sim/board/enter-namespaces";
  ExecutorProcess executor(root);
  ASSERT_TRUE(executor.Start()) << executor.Output();
  struct Case {
    const char* content;
    bool canPath;
  };
  const Case cases[] = {{"01\n", true}, {"0001\n", true}, {"00\n", false}, {"", false}, {"10\n01\n", false}};
  for (const Case& c : cases) {
    root.WriteFile("/sys/devices/vexar_device.20/misc/vexar/mcuid", c.content);
    EXPECT_EQ(SelectMicomPath(), c.canPath) << c.content;
    EXPECT_EQ(board->MicomRenew.load(), c.canPath) << c.content;
  }
}

TEST_F(MicomLinksTest, LinksStartAndStopOnlyOnTheSerialPath) {
  board->MicomRenew = true;
  g_micom_tx_start();
  g_micom_rx_start();
  EXPECT_EQ(g_micom_tx, nullptr);
  EXPECT_EQ(g_micom_rx, nullptr);

  board->MicomRenew = false;
  g_micom_tx_start();
  g_micom_rx_start();
  ASSERT_NE(g_micom_tx, nullptr);
  ASSERT_NE(g_micom_rx, nullptr);
  SerialMicomTx* first = g_micom_tx;
  g_micom_tx_start();
  EXPECT_EQ(g_micom_tx, first) << "created once";
  EXPECT_TRUE(g_micom_tx->IsOpen());

  g_micom_tx_stop();
  g_micom_rx_stop();
  EXPECT_EQ(g_micom_tx, nullptr);
  EXPECT_EQ(g_micom_rx, nullptr);
  // The seam's calls find no link and do nothing.
  Neighbours::Get().SerialMicomTxCancelTimer();
  Neighbours::Get().SerialMicomStopWatchdog();
}

TEST_F(MicomLinksTest, TheClockSettersCallRacesStartAndStopAndRebasesTheTick) {
  board->MicomRenew = false;
  std::atomic<bool> racing{true};
  std::thread setter([&] {
    while (racing.load()) {
      Neighbours::Get().SerialMicomTxCancelTimer();
      Neighbours::Get().SerialMicomStopWatchdog();
    }
  });
  for (int cycle = 0; cycle < 1000; ++cycle) {
    g_micom_tx_start();
    g_micom_tx_stop();
  }
  racing = false;
  setter.join();
  tx.ReadAvailable();

  // Once running, the handshake ticks every 100 ms; after the call the tick
  // resumes 2 s on. Frames already on their way when the call came may
  // arrive first: the tick's pause shows as the first long silence.
  g_micom_tx_start();
  ASSERT_EQ(tx.Read(17 * 3).size(), 17u * 3);
  const auto called = std::chrono::steady_clock::now();
  Neighbours::Get().SerialMicomTxCancelTimer();
  auto previous = called;
  for (;;) {
    ASSERT_EQ(tx.Read(17).size(), 17u) << "the tick did not resume";
    const auto arrived = std::chrono::steady_clock::now();
    if (arrived - previous >= milliseconds(1500)) {
      EXPECT_GE(arrived - called, milliseconds(2000));
      break;
    }
    ASSERT_LT(arrived - called, WaitBound()) << "the tick never paused";
    previous = arrived;
  }
}

}  // namespace
