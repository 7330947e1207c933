/*
 * Tests the kora_ion allocation wrapper, first against a scripted /dev/ion double that fails at a
 * chosen step and logs every ioctl, then against the simulated board's ION registry. The fixture
 * points g_script at its own IonScript and resets the flush mode in both SetUp and TearDown,
 * because that mode carries over from one call to the next. Calls follow the order new, mem_alloc,
 * mem_flush, then mem_free or free. Any failure in mem_alloc must give back what was already taken
 * and leave the record reading as empty, while keeping the allocator descriptor from new.
 */
#include "main/kora/device/kora_ion.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/device_nodes.h"
#include "platform/ion_driver.h"
#include "platform/ion_registry.h"
#include "tests/support/scoped_stand_in.h"
#include "tests/support/test_root.h"

namespace {

// Each value names the step at which IonDouble fails, or hands back a zero handle or zero address.
enum class FailAt { kNothing, kAlloc, kZeroHandle, kPhys, kZeroPhys, kMap, kMmap };

// An allocator that fails where it is told to and records every request.
struct IonScript {
  FailAt failAt = FailAt::kNothing;
  bool customFlushFails = false;
  std::vector<std::string> requests;
  std::vector<int> freed;
  // Kept so tests can probe with fcntl that the wrapper closed it.
  int mapped = -1;  // the descriptor MAP handed out
};
// Not owned; IonDouble reads it on every ioctl, so it is set in SetUp before any request and
// cleared in TearDown.
IonScript* g_script = nullptr;

class IonDouble : public NodeStandIn {
 public:
  // Opens the host file so the wrapper holds a real descriptor that free can close and fcntl can
  // probe.
  int Open(const std::string& hostPath, int /*flags*/) override { return open(hostPath.c_str(), O_RDONLY | O_CLOEXEC); }
  int Ioctl(unsigned long request, void* arg) override {
    IonScript& s = *g_script;
    switch (request) {
      case ION_IOC_ALLOC: {
        s.requests.push_back("ALLOC");
        auto* data = static_cast<ion_allocation_data*>(arg);
        // Every ALLOC must ask for 4096 alignment and heap mask 4.
        EXPECT_EQ(data->align, 4096u);
        EXPECT_EQ(data->heap_id_mask, 4u);
        if (s.failAt == FailAt::kAlloc) return -1;
        // On success the handle is 17; kZeroHandle returns 0 with success, which the wrapper has
        // to treat as failure.
        data->handle = s.failAt == FailAt::kZeroHandle ? 0 : 17;
        return 0;
      }
      case ION_IOC_CUSTOM: {
        auto* custom = static_cast<ion_custom_data*>(arg);
        s.requests.push_back("CUSTOM " + std::to_string(custom->cmd));
        // The flush command takes its own path, unaffected by failAt.
        if (custom->cmd == ION_IOC_SUNXI_FLUSH_RANGE) return s.customFlushFails ? -1 : 0;
        if (s.failAt == FailAt::kPhys) return -1;
        reinterpret_cast<sunxi_phys_data*>(custom->arg)->phys_addr = s.failAt == FailAt::kZeroPhys ? 0 : 0x40000000;
        return 0;
      }
      case ION_IOC_MAP: {
        s.requests.push_back("MAP");
        if (s.failAt == FailAt::kMap) return -1;
        int fds[2];
        // For kMmap the mapped descriptor is the read end of a pipe; otherwise it is an 8192-byte
        // memfd, so an 8192-byte allocation maps in full.
        if (s.failAt == FailAt::kMmap) {
          // A pipe cannot be mapped.
          if (pipe(fds) != 0) return -1;
          close(fds[1]);
          s.mapped = fds[0];
        } else {
          s.mapped = memfd_create("double", MFD_CLOEXEC);
          if (ftruncate(s.mapped, 8192) != 0) return -1;
        }
        static_cast<ion_fd_data*>(arg)->fd = s.mapped;
        return 0;
      }
      case ION_IOC_FREE:
        s.requests.push_back("FREE");
        // Records which handle was given back so tests can check it is 17 and freed once.
        s.freed.push_back(static_cast<ion_handle_data*>(arg)->handle);
        return 0;
      case ION_IOC_SUNXI_FLUSH_RANGE:
        s.requests.push_back("5");
        return 0;
      default:
        return -1;
    }
  }
};

// ion_fd is left out because the descriptor from kora_ion_new survives failed allocations.
bool Empty(const kora_ion_buffer& b) { return b.virt == nullptr && b.phys == 0 && b.handle == 0 && b.fd == -1; }

class KoraIonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_script = &script;
    kora_ion_reset_flush_mode();
  }
  void TearDown() override {
    g_script = nullptr;
    kora_ion_reset_flush_mode();
  }

  TestRoot root;
  IonScript script;
  ScopedStandIn standIn{"/dev/ion", [] { return std::unique_ptr<NodeStandIn>(new IonDouble()); }};
};

TEST_F(KoraIonTest, EveryFailureLeavesNothingHeld) {
  struct Case {
    FailAt failAt;
    std::vector<std::string> requests;
  } cases[] = {
      {FailAt::kAlloc, {"ALLOC"}},
      {FailAt::kZeroHandle, {"ALLOC"}},
      {FailAt::kPhys, {"ALLOC", "CUSTOM 7", "FREE"}},
      {FailAt::kZeroPhys, {"ALLOC", "CUSTOM 7", "FREE"}},
      {FailAt::kMap, {"ALLOC", "CUSTOM 7", "MAP", "FREE"}},
      {FailAt::kMmap, {"ALLOC", "CUSTOM 7", "MAP", "FREE"}},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh script, so requests and freed hold only that case's calls.
    script = IonScript();
    script.failAt = c.failAt;
    kora_ion_buffer b;
    ASSERT_TRUE(kora_ion_new(&b));
    const int ionFd = b.ion_fd;
    EXPECT_FALSE(kora_ion_mem_alloc(&b, 8192));
    EXPECT_EQ(script.requests, c.requests) << static_cast<int>(c.failAt);
    EXPECT_TRUE(Empty(b)) << static_cast<int>(c.failAt);
    // A failed allocation keeps the allocator descriptor open.
    EXPECT_EQ(b.ion_fd, ionFd);
    if (c.failAt == FailAt::kMmap) {
      EXPECT_EQ(fcntl(script.mapped, F_GETFD), -1);  // its descriptor was closed
    }
    for (int handle : script.freed) EXPECT_EQ(handle, 17);

    // Freeing the empty record touches nothing but the allocator's descriptor.
    const size_t requests = script.requests.size();
    // Freeing the empty record closes only ion_fd and sets it to -1; a second call still returns
    // 0.
    EXPECT_EQ(kora_ion_free(&b), 0);
    EXPECT_EQ(script.requests.size(), requests);
    EXPECT_EQ(b.ion_fd, -1);
    EXPECT_EQ(fcntl(ionFd, F_GETFD), -1);
    EXPECT_EQ(kora_ion_free(&b), 0);  // twice: still nothing
  }
}

TEST_F(KoraIonTest, FreeGivesBackWhatAllocTook) {
  kora_ion_buffer b;
  ASSERT_TRUE(kora_ion_new(&b));
  ASSERT_TRUE(kora_ion_mem_alloc(&b, 8192));
  EXPECT_EQ(b.phys, 0x40000000u);
  EXPECT_EQ(b.handle, 17u);
  EXPECT_EQ(b.fd, script.mapped);
  // Writing the last byte proves the mapping covers the whole length.
  static_cast<uint8_t*>(b.virt)[8191] = 1;  // mapped for its whole length
  EXPECT_EQ(kora_ion_mem_free(&b), 0);
  EXPECT_TRUE(Empty(b));
  EXPECT_EQ(fcntl(script.mapped, F_GETFD), -1);
  // mem_free gives handle 17 back once; the later free does not repeat it.
  EXPECT_EQ(script.freed, std::vector<int>{17});
  EXPECT_EQ(kora_ion_free(&b), 0);
  EXPECT_EQ(script.freed, std::vector<int>{17});  // once
}

TEST_F(KoraIonTest, FlushFallsBackToTheDirectRequestForGood) {
  kora_ion_buffer b;
  ASSERT_TRUE(kora_ion_new(&b));
  ASSERT_TRUE(kora_ion_mem_alloc(&b, 8192));
  script.requests.clear();
  EXPECT_EQ(kora_ion_mem_flush(&b), 0);
  EXPECT_EQ(script.requests, std::vector<std::string>{"CUSTOM 5"});

  script.customFlushFails = true;
  script.requests.clear();
  EXPECT_EQ(kora_ion_mem_flush(&b), 0);
  // After the custom flush fails, the direct request follows in the same call.
  EXPECT_EQ(script.requests, (std::vector<std::string>{"CUSTOM 5", "5"}));
  script.requests.clear();
  EXPECT_EQ(kora_ion_mem_flush(&b), 0);
  EXPECT_EQ(script.requests, std::vector<std::string>{"5"});  // the flag stays set
  kora_ion_free(&b);
}

TEST(KoraIonStandInTest, BufferOfTheSimulatedBoard) {
  TestRoot root;
  const size_t before = IonRegistry::Instance().Count();
  kora_ion_buffer b;
  ASSERT_TRUE(kora_ion_new(&b));
  ASSERT_TRUE(kora_ion_mem_alloc(&b, 1382400));
  // Without a double, the buffer comes from the simulated board's registry, at or above its base
  // address.
  EXPECT_GE(b.phys, IonRegistry::kBase);
  std::memset(b.virt, 0x33, b.length);
  EXPECT_EQ(kora_ion_mem_flush(&b), 0);
  size_t offset = 0;
  auto region = IonRegistry::Instance().Find(b.phys, b.length, &offset);
  ASSERT_NE(region, nullptr);
  // Find maps the physical range back to registry memory, so the byte written through virt is
  // visible there.
  EXPECT_EQ(region->data()[offset + b.length - 1], 0x33);
  EXPECT_EQ(kora_ion_free(&b), 0);
  // Free gives the region back to the registry.
  EXPECT_EQ(IonRegistry::Instance().Count(), before);
}

TEST(KoraIonStandInTest, NoAllocatorNode) {
  TestRoot root;
  ASSERT_EQ(unlink(root.Path("/dev/ion").c_str()), 0);
  kora_ion_buffer b;
  EXPECT_FALSE(kora_ion_new(&b));
  EXPECT_FALSE(kora_ion_mem_alloc(&b, 4096));
  // A failed new still leaves the record empty, so mem_alloc and free both work on it safely.
  EXPECT_TRUE(Empty(b));
  EXPECT_EQ(kora_ion_free(&b), 0);
}

}  // namespace
