// Font files come from the device's flash or a firmware image: the BDF
// reader must survive any file. Each input is loaded as a font, then a few
// codes are looked up and a text is drawn into an exact-size image.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "main/kora/display/gx_draw.h"
#include "main/kora/display/gx_font.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("bdf", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t written = 0;
  while (written < size) {
    const ssize_t n = write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  BdfFontSlot slot("fuzz", BdfFontSlot::Reporting::kQuiet);
  slot.Load(path.c_str());
  close(fd);

  __bdfFont glyph;
  for (int code : {0, 32, 65, 0xAC00, 0xFFFF, -1}) slot.Glyph(code, &glyph);
  // The text: the input's first bytes, as EUC-KR.
  std::string text(reinterpret_cast<const char*>(data), size < 24 ? size : 24);
  const int w = 64;
  const int h = 32;
  std::unique_ptr<unsigned char[]> image(new unsigned char[w * h * 3 / 2]());
  slot.Draw(text.c_str(), 3, 20, [&](int x, int y) { PutPixel_420P(image.get(), w, h, x, y, 235, 128, 128); });
  slot.Draw("ABC", -10, 40, [&](int x, int y) { PutPixel_gray(image.get(), w, h, x, y, 235); });
  return 0;
}
