#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <vector>

#include "platform/device_nodes.h"
#include "platform/ion_driver.h"
#include "platform/ion_registry.h"
#include "tests/support/test_root.h"

namespace {

TEST(IonRegistryTest, AddressesArePageAlignedUniqueAndReused) {
  IonRegistry& registry = IonRegistry::Instance();
  const size_t before = registry.Count();
  std::vector<std::shared_ptr<IonRegistry::Region>> regions;
  std::set<uint32_t> seen;
  // Lengths around a page edge plus a full frame; a region only promises at least the length
  // asked.
  for (size_t length : {1u, 4096u, 4097u, 1382400u}) {
    auto region = registry.Allocate(length);
    ASSERT_NE(region, nullptr);
    EXPECT_GE(region->phys(), IonRegistry::kBase);
    EXPECT_EQ(region->phys() % 4096, 0u);
    EXPECT_GE(region->length(), length);
    EXPECT_TRUE(seen.insert(region->phys()).second);
    regions.push_back(region);
  }
  for (size_t i = 1; i < regions.size(); ++i) {
    // Consecutive allocations come at rising addresses here, each one past the end of the one
    // before.
    EXPECT_GE(regions[i]->phys(), regions[i - 1]->phys() + regions[i - 1]->length());  // no overlap
  }
  const uint32_t freed = regions[1]->phys();
  ASSERT_TRUE(registry.Release(freed));
  // A second release of the same address finds nothing and returns false.
  EXPECT_FALSE(registry.Release(freed));
  // The freed region held a 4096-byte request, so a new 4096-byte request fits its gap.
  auto again = registry.Allocate(4096);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->phys(), freed);  // first fit takes the gap
  registry.Release(again->phys());
  for (auto& region : regions) registry.Release(region->phys());
  EXPECT_EQ(registry.Count(), before);
}

TEST(IonRegistryTest, FindNeedsTheWholeRangeInOneBuffer) {
  IonRegistry& registry = IonRegistry::Instance();
  auto a = registry.Allocate(8192);
  auto b = registry.Allocate(8192);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  size_t offset = 99;
  // 100 + 8092 = 8192 ends exactly at the end of a, so the range fits, at offset 100.
  EXPECT_EQ(registry.Find(a->phys() + 100, 8092, &offset), a);
  EXPECT_EQ(offset, 100u);
  EXPECT_EQ(registry.Find(a->phys() + 100, 8093, &offset), nullptr);  // one byte past the end
  EXPECT_EQ(registry.Find(a->phys() - 1, 1, &offset), nullptr);
  // Address 0 is below kBase, where no region lies.
  EXPECT_EQ(registry.Find(0, 1, &offset), nullptr);
  registry.Release(a->phys());
  EXPECT_EQ(registry.Find(a->phys(), 1, &offset), nullptr);
  registry.Release(b->phys());
}

TEST(IonRegistryTest, RefusesNothingAndTooMuch) {
  errno = 0;
  // A zero length is refused with EINVAL, and a length one byte over kMaxLength is refused too.
  EXPECT_EQ(IonRegistry::Instance().Allocate(0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(IonRegistry::Instance().Allocate(IonRegistry::kMaxLength + 1), nullptr);
}

// The allocator's requests as the device sends them.
TEST(IonNodeTest, AllocateMapAndFreeThroughTheNode) {
  TestRoot root;
  const int ion = DeviceNodes::Open("/dev/ion", O_RDONLY);
  ASSERT_GE(ion, 0);
  const size_t before = IonRegistry::Instance().Count();

  ion_allocation_data allocation{};
  allocation.len = 10000;
  allocation.align = 4096;
  allocation.heap_id_mask = 4;
  ASSERT_EQ(DeviceNodes::Ioctl(ion, ION_IOC_ALLOC, &allocation), 0);
  // The node hands back a nonzero handle, which the later requests name.
  ASSERT_NE(allocation.handle, 0);

  sunxi_phys_data phys{};
  phys.handle = allocation.handle;
  // The custom request wraps a sub-command and a pointer to that sub-command's own argument.
  ion_custom_data custom{ION_IOC_SUNXI_PHYS_ADDR, reinterpret_cast<unsigned long>(&phys)};
  ASSERT_EQ(DeviceNodes::Ioctl(ion, ION_IOC_CUSTOM, &custom), 0);
  EXPECT_GE(phys.phys_addr, IonRegistry::kBase);

  ion_fd_data map{allocation.handle, -1};
  ASSERT_EQ(DeviceNodes::Ioctl(ion, ION_IOC_MAP, &map), 0);
  void* mine = mmap(nullptr, 10000, PROT_READ | PROT_WRITE, MAP_SHARED, map.fd, 0);
  ASSERT_NE(mine, MAP_FAILED);
  std::memset(mine, 0x5A, 10000);
  // The physical address leads to the same memory.
  size_t offset = 0;
  // The last of the 10000 bytes, found through the physical address, holds what was written
  // through the mapping.
  auto region = IonRegistry::Instance().Find(phys.phys_addr + 9999, 1, &offset);
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(region->data()[offset], 0x5A);

  sunxi_cache_range range{reinterpret_cast<long>(mine), reinterpret_cast<long>(mine) + 10000};
  ion_custom_data flush{ION_IOC_SUNXI_FLUSH_RANGE, reinterpret_cast<unsigned long>(&range)};
  EXPECT_EQ(DeviceNodes::Ioctl(ion, ION_IOC_CUSTOM, &flush), 0);
  // The flush is accepted both wrapped in ION_IOC_CUSTOM and sent as a request of its own.
  EXPECT_EQ(DeviceNodes::Ioctl(ion, ION_IOC_SUNXI_FLUSH_RANGE, &range), 0);

  ion_handle_data handle{allocation.handle};
  EXPECT_EQ(DeviceNodes::Ioctl(ion, ION_IOC_FREE, &handle), 0);
  EXPECT_EQ(DeviceNodes::Ioctl(ion, ION_IOC_FREE, &handle), -1);  // freed once only
  // Once freed, the handle can no longer be mapped, and the registry is back to its starting
  // count.
  EXPECT_EQ(DeviceNodes::Ioctl(ion, ION_IOC_MAP, &map), -1);
  EXPECT_EQ(IonRegistry::Instance().Count(), before);
  munmap(mine, 10000);
  close(map.fd);
  DeviceNodes::Close(ion);
}

TEST(IonNodeTest, ClosingTheNodeFreesWhatIsLeft) {
  TestRoot root;
  const size_t before = IonRegistry::Instance().Count();
  const int ion = DeviceNodes::Open("/dev/ion", O_RDONLY);
  ASSERT_GE(ion, 0);
  // Three allocations are left unfreed, so closing the node must release all of them.
  for (int i = 0; i < 3; ++i) {
    ion_allocation_data allocation{};
    allocation.len = 4096;
    ASSERT_EQ(DeviceNodes::Ioctl(ion, ION_IOC_ALLOC, &allocation), 0);
  }
  EXPECT_EQ(IonRegistry::Instance().Count(), before + 3);
  DeviceNodes::Close(ion);
  EXPECT_EQ(IonRegistry::Instance().Count(), before);
}

}  // namespace
