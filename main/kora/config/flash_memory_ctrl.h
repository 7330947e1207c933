// A thin wrapper over one MTD partition node: open, positioned reads and
// writes in chunks, block erase, close. Every operation takes the file
// descriptor; the class holds no state.
#ifndef MAIN_KORA_FLASH_MEMORY_CTRL_H_
#define MAIN_KORA_FLASH_MEMORY_CTRL_H_

class FlashMemoryCtrl {
 public:
  // Largest single read or write handed to the driver.
  static constexpr unsigned kChunkSize = 0x20000;

  FlashMemoryCtrl() = default;
  virtual ~FlashMemoryCtrl() = default;

  // Opens the device path (under the board root) read-write and
  // synchronous; the descriptor (never 0), or a negative value.
  int OpenFlash(const char* path);
  bool ReadFlash(unsigned fd, unsigned char* buf, unsigned offset, unsigned len);
  bool WriteFlash(unsigned fd, unsigned char* buf, unsigned offset, unsigned len);
  // Erases [start, start + len) block by block; both must be multiples of
  // the erase size. False at the first block that fails (later blocks are
  // left as they are).
  bool EraseFlash(unsigned fd, unsigned erasesize, unsigned start, unsigned len);
  void CloseFlash(unsigned fd);
};

#endif  // MAIN_KORA_FLASH_MEMORY_CTRL_H_
