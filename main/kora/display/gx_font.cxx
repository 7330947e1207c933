/*
 * Reads BDF glyphs on demand and draws EUC-KR text with them. Load opens a file, clears the cache
 * and builds a 256-entry index by probing evenly spaced offsets. ReadFontOfCode serves a code from
 * the cache, or else takes the index span that brackets the code, halves it by file offset through
 * TellMeNextNearestFont, scans what is left glyph by glyph, and lets ReadFont parse and cache the
 * record. The cache vector stays ordered by use count with the most used first, so ReadFont can
 * replace the last record when the cache is full. Draw runs under the slot mutex and plots each
 * glyph's set bits through a callback.
 */
#include "main/kora/display/gx_font.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "main/kora/base/device_debug.h"
#include "main/kora/display/gx_draw.h"
#include "main/kora/display/ksc5601.h"

namespace {

// Longest line kept; longer lines are read in pieces.
constexpr int kLineSize = 256;
// Glyph offsets beyond this are not plausible for a bitmap font.
constexpr int kMaxOffset = 1 << 16;
// Matches the uint8_t height field; StorableBox refuses taller glyphs.
constexpr int kMaxHeight = 255;
// The index entry of "no glyph after this point".
constexpr uint32_t kLastEncoding = 65535;

// Only the keyword's length is compared, so every match is a prefix match.
bool StartsWith(const char* line, const char* keyword) { return std::strncmp(line, keyword, std::strlen(keyword)) == 0; }

// Moves the record at `index`, whose use count just rose, in front of every
// record used as often or less.
void MoveForward(__bdfFontCache* cache, int index) {
  // Keeps the vector sorted by use, descending, with ties going to the latest lookup. With uses 5,
  // 3, 3, 3, where index 3 just rose from 2, target walks back to 1, and the rotate puts that
  // record at 1 and shifts the other two back.
  const int use = cache->fonts[static_cast<size_t>(index)]->use;
  int target = index;
  while (target > 0 && cache->fonts[static_cast<size_t>(target - 1)]->use <= use) --target;
  if (target == index) return;
  std::rotate(cache->fonts.begin() + target, cache->fonts.begin() + index, cache->fonts.begin() + index + 1);
}

// Whether a BBX line describes a glyph the record can hold.
bool StorableBox(int width, int height, int xoffset, int yoffset) {
  // Width is capped at 64 pixels (8 row bytes), and the bitmap at 1024 bytes. A full-width glyph
  // can therefore have at most 128 rows.
  if (width < 0 || height < 0 || width > __bdfFont::kMaxRowBytes * 8 || height > kMaxHeight) return false;
  if (std::abs(xoffset) > kMaxOffset || std::abs(yoffset) > kMaxOffset) return false;
  return (width + 7) / 8 * height <= __bdfFont::kBitmapSize;
}

// One bitmap row "%8x %8x" into `row` of `bytes` bytes, most significant
// first: up to 4 bytes from the first number, the rest from the second.
void ParseRow(const char* line, uint8_t* row, int bytes) {
  unsigned first = 0;
  unsigned second = 0;
  // A line without a leading hex number leaves the row at zero from ReadFont's memset.
  if (std::sscanf(line, "%8x %8x", &first, &second) < 1) return;
  const int fromFirst = std::min(bytes, 4);
  // For 3 bytes and first = 0x12AB34 the row is 12 AB 34. For 6 bytes, bytes 4 and 5 take the low
  // two bytes of the second number, high byte first.
  for (int i = 0; i < fromFirst; ++i) row[i] = static_cast<uint8_t>(first >> (8 * (fromFirst - 1 - i)));
  for (int i = 4; i < bytes; ++i) row[i] = static_cast<uint8_t>(second >> (8 * (bytes - 1 - i)));
}

// A DWIDTH of 300 is stored as 255, and -1 as 0.
uint8_t ClampByte(int value) { return static_cast<uint8_t>(std::min(255, std::max(0, value))); }

}  // namespace

__bdfFontCache::__bdfFontCache() { Reset(); }

void __bdfFontCache::Reset() {
  fonts.clear();
  // Reserving the full capacity keeps push_back in ReadFont from reallocating below 1000 records.
  fonts.reserve(kCapacity);
  for (int i = 0; i < kCapacity; ++i) order[i] = i;
}

int ReadFileLine(FILE* file, char* buffer, int max) {
  if (file == nullptr || buffer == nullptr || max < 1) return 0;
  int consumed = 0;
  int kept = 0;
  // A line longer than max - 1 stops early, and the next call returns its remainder as a line of
  // its own.
  while (kept < max - 1) {
    const int c = std::getc(file);
    if (c == EOF) break;
    ++consumed;
    if (c == '\n') break;
    buffer[kept++] = static_cast<char>(c);
  }
  // The carriage return is dropped from the text but still counted in the return value, because
  // callers add that value to their file positions.
  if (kept > 0 && buffer[kept - 1] == '\r') --kept;
  buffer[kept] = '\0';
  // An empty line returns 1 for its newline, so 0 means only the end of the file.
  return consumed;
}

int TellMeNextNearestFont(FILE* file, long* offset, int* encoding) {
  // The offset may fall inside a line; that partial line counts only if it begins with STARTCHAR,
  // so probes may land anywhere.
  if (file == nullptr || std::fseek(file, *offset, SEEK_SET) != 0) return 0;
  char line[kLineSize];
  long position = *offset;
  long start = -1;
  for (;;) {
    const int n = ReadFileLine(file, line, kLineSize);
    if (n == 0) return 0;
    if (start < 0) {
      if (StartsWith(line, "STARTCHAR")) start = position;
    } else if (StartsWith(line, "ENCODING")) {
      int code = -1;
      // An ENCODING line without a number gives -1.
      std::sscanf(line, "%*s%d", &code);
      *offset = start;
      *encoding = code;
      return 1;
    }
    // Position advances after the test, so start is the offset where the STARTCHAR line begins.
    position += n;
  }
}

int ReadFont(__bdfFontCache* cache, FILE* file, long offset, long* next, __bdfFont* out) {
  *next = offset;
  // *next is set first so that every early return leaves it at offset.
  if (file == nullptr || std::fseek(file, offset, SEEK_SET) != 0) return 0;
  char line[kLineSize];
  long position = offset;
  for (;;) {
    const int n = ReadFileLine(file, line, kLineSize);
    if (n == 0) return 0;
    position += n;
    if (StartsWith(line, "STARTCHAR")) break;
  }

  std::unique_ptr<__bdfFont> glyph(new __bdfFont());
  // Zeroing makes every field the file does not give 0, including use.
  std::memset(glyph.get(), 0, sizeof(__bdfFont));
  bool inBitmap = false;
  bool storable = true;
  int rowBytes = 0;
  int row = 0;
  for (;;) {
    const int n = ReadFileLine(file, line, kLineSize);
    if (n == 0) return 0;
    position += n;
    if (StartsWith(line, "ENDCHAR")) break;
    if (inBitmap) {
      // Rows are stored only after a storable BBX has set rowBytes and height. Rows beyond the BBX
      // height or the 1024 bytes are counted and dropped.
      if (storable && row < glyph->height && (row + 1) * rowBytes <= __bdfFont::kBitmapSize) {
        ParseRow(line, glyph->bitmap + row * rowBytes, rowBytes);
      }
      ++row;
    } else if (StartsWith(line, "ENCODING")) {
      glyph->encoding = -1;
      std::sscanf(line, "%*s%d", &glyph->encoding);
    } else if (StartsWith(line, "DWIDTH")) {
      int advance = 0;
      std::sscanf(line, "%*s %d", &advance);
      glyph->advance = ClampByte(advance);
    } else if (StartsWith(line, "BBX")) {
      int width = 0;
      int height = 0;
      int xoffset = 0;
      int yoffset = 0;
      std::sscanf(line, "%*s %d %d %d %d", &width, &height, &xoffset, &yoffset);
      // Once a BBX is refused, the glyph stays refused even if a later BBX line would fit.
      storable = storable && StorableBox(width, height, xoffset, yoffset);
      if (storable) {
        glyph->width = static_cast<uint8_t>(width);
        glyph->height = static_cast<uint8_t>(height);
        glyph->xoffset = xoffset;
        glyph->yoffset = yoffset;
        rowBytes = (width + 7) / 8;
        glyph->length = static_cast<uint16_t>(rowBytes * height);
      }
    } else if (StartsWith(line, "VVECTOR")) {
      int vx = 0;
      int vy = 0;
      std::sscanf(line, "%*s %d %d", &vx, &vy);
      glyph->vvector[0] = ClampByte(vx);
      glyph->vvector[1] = ClampByte(vy);
    } else if (StartsWith(line, "BITMAP")) {
      inBitmap = true;
    }
  }
  *next = position;
  if (!storable) return -1;

  int index;
  // Because the vector is ordered by use, its last record is a least used one, and it is freed and
  // replaced.
  if (cache->count() >= __bdfFontCache::kCapacity) {
    index = cache->count() - 1;  // the least used
    cache->fonts[static_cast<size_t>(index)] = std::move(glyph);
  } else {
    cache->fonts.push_back(std::move(glyph));
    index = cache->count() - 1;
  }
  __bdfFont* record = cache->fonts[static_cast<size_t>(index)].get();
  // A new record starts at use 1, and MoveForward puts it ahead of the other records used once.
  record->use += 1;
  *out = *record;
  MoveForward(cache, index);
  return 1;
}

int ReadFontOfCode(BdfFontSlot* slot, int code, __bdfFont* out) {
  __bdfFontCache* cache = &slot->mCache;
  for (int i = 0; i < cache->count(); ++i) {
    __bdfFont* record = cache->fonts[static_cast<size_t>(i)].get();
    if (record->encoding != code) continue;
    record->use += 1;
    *out = *record;
    MoveForward(cache, i);
    return 1;
  }
  // Negative codes and a slot without a file can only be served from the cache.
  if (slot->mFile == nullptr || code < 0) return 0;
  // A code refused as too large is not read or logged again until Load clears the set.
  if (slot->mReportedOversized.count(code) != 0) return 0;

  // The index entry that brackets the code.
  const BdfIndexEntry* index = slot->mIndex;
  int k = -1;
  // Index encodings ascend, so the first span with index[i].encoding <= code <= index[i +
  // 1].encoding is taken; codes above the 65535 end entries match no span.
  for (int i = 0; i + 1 < BdfFontSlot::kIndexSize; ++i) {
    if (static_cast<int64_t>(index[i].encoding) <= code && code <= static_cast<int64_t>(index[i + 1].encoding)) {
      k = i;
      break;
    }
  }
  if (k < 0) return 0;

  FILE* file = slot->mFile;
  long lo = index[k].offset;
  long hi = index[k + 1].offset;
  long found = -1;
  // A code equal to the right entry's encoding starts at that entry's recorded STARTCHAR offset.
  // The final entry marks the end of the file and is excluded.
  if (static_cast<int64_t>(index[k + 1].encoding) == code && k + 1 < BdfFontSlot::kIndexSize - 1) found = hi;
  while (found < 0 && lo < hi) {
    // A probe finds the first glyph at or after mid. Unless mid is a glyph start, that glyph's
    // offset m lies beyond mid, so moving lo or hi to m always shrinks the span.
    const long mid = lo + (hi - lo) / 2;
    long m = mid;
    int encoding = 0;
    if (!TellMeNextNearestFont(file, &m, &encoding)) return 0;
    // Halving stops when a probe hits a glyph start exactly or runs past hi; the scan below then
    // finishes from lo.
    if (m == mid || m >= hi) break;  // nothing to halve: scan
    if (encoding == code) {
      found = m;
    } else if (encoding < code) {
      lo = m;
    } else {
      hi = m;
    }
  }
  // Scan glyph by glyph from lo; the codes ascend, so a larger code ends it.
  for (long position = lo; found < 0;) {
    long m = position;
    int encoding = 0;
    if (!TellMeNextNearestFont(file, &m, &encoding) || encoding > code) return 0;
    if (encoding == code) found = m;
    // Starting 3 bytes into the STARTCHAR line just found makes the next probe read that line's
    // tail as a partial line and reach the following glyph.
    position = m + 3;
  }

  long next = 0;
  const int result = ReadFont(cache, file, found, &next, out);
  if (result < 0) {
    // Recorded so that the lookup and this log line happen once per code.
    slot->mReportedOversized.insert(code);
    DeviceDebug::Print(DeviceDebug::White, "[%s] glyph %d is too large for the font cache, skipped%s\n", slot->mName,
                       code, "");
    return 0;
  }
  // The glyph at found may carry a different ENCODING than the code searched for; such a lookup
  // returns 0, although ReadFont has already cached that glyph under its own code.
  return result == 1 && out->encoding == code ? 1 : 0;
}

BdfFontSlot::BdfFontSlot(const char* name, Reporting reporting) : mName(name), mReporting(reporting) {
  // A zeroed index makes IndexEntry return {0, 0} before any Load.
  std::memset(mIndex, 0, sizeof(mIndex));
}

BdfFontSlot::~BdfFontSlot() { Close(); }

void BdfFontSlot::Close() {
  if (mFile != nullptr) std::fclose(mFile);
  mFile = nullptr;
  mFileSize = 0;
}

int BdfFontSlot::Load(const char* path) {
  std::lock_guard<std::mutex> lock(mMutex);
  // The previous font is dropped before the path is checked, so a failing Load leaves a slot that
  // draws nothing.
  Close();
  mCache.Reset();
  mReportedOversized.clear();
  std::memset(mIndex, 0, sizeof(mIndex));
  if (path == nullptr) return -1;
  // The "e" flag is the glibc close-on-exec extension.
  mFile = std::fopen(path, "re");
  if (mFile == nullptr) {
    if (mReporting == Reporting::kOpenFailure) DeviceDebug::Print(DeviceDebug::White, "1111\r\n%s\n", "");
    return -1;
  }
  if (mReporting == Reporting::kOpened) DeviceDebug::Print(DeviceDebug::White, "[%s] : %s\n%s\n", mName, path, "");
  struct stat info;
  // Only regular files whose size fits the uint32_t offsets of BdfIndexEntry are indexed.
  if (fstat(fileno(mFile), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(UINT32_MAX)) {
    Close();
    return -1;
  }
  mFileSize = static_cast<long>(info.st_size);
  BuildIndex();
  return -1;
}

void BdfFontSlot::BuildIndex() {
  // Entry i probes offset step * i and records the first glyph found at or after it; in a
  // 512000-byte file, step is 2000 and entry 5 probes offset 10000. Entry 0 is {0, 0} and the last
  // entry is the end of the file, so codes 0..65535 all fall inside some span.
  const long step = mFileSize / kIndexSize;
  mIndex[0] = {0, 0};
  for (int i = 1; i < kIndexSize - 1; ++i) {
    long offset = step * i;
    int encoding = 0;
    // A glyph whose ENCODING is -1 is treated as no glyph.
    if (TellMeNextNearestFont(mFile, &offset, &encoding) && encoding >= 0) {
      mIndex[i] = {static_cast<uint32_t>(encoding), static_cast<uint32_t>(offset)};
    } else {
      // No glyph after this point: the entry is the end of the file.
      mIndex[i] = {kLastEncoding, static_cast<uint32_t>(mFileSize)};
    }
  }
  mIndex[kIndexSize - 1] = {kLastEncoding, static_cast<uint32_t>(mFileSize)};
}

bool BdfFontSlot::Glyph(int code, __bdfFont* out) {
  std::lock_guard<std::mutex> lock(mMutex);
  return ReadFontOfCode(this, code, out) == 1;
}

void BdfFontSlot::Draw(const char* text, int x, int y, const std::function<void(int, int)>& put) {
  if (text == nullptr) return;
  // The lock is held for the whole text, so put must not draw with this slot, or the non-recursive
  // mutex deadlocks.
  std::lock_guard<std::mutex> lock(mMutex);
  unsigned short codes[kTextCapacity];
  // strnlen caps the text at 1024 bytes, the size of codes.
  const int length = static_cast<int>(strnlen(text, kTextCapacity));
  convertMultibyteToUnicodeString(reinterpret_cast<const unsigned char*>(text), length, codes, kTextCapacity);

  // One record is reused for every character; each lookup copies its glyph into it.
  std::unique_ptr<__bdfFont> glyph(new __bdfFont());
  int pen = x;
  // The loop stops at the first zero code or after 1024 codes.
  for (int i = 0; i < kTextCapacity && codes[i] != 0; ++i) {
    if (ReadFontOfCode(this, codes[i], glyph.get()) != 1) continue;
    const int rowBytes = (glyph->width + 7) / 8;
    for (int r = glyph->height - 1; r >= 0; --r) {
      // Rows are drawn bottom up, the last row at y - yoffset and each earlier row one pixel
      // higher. A 16-row glyph with yoffset -2 spans y - 13 to y + 2.
      const int screenRow = y - glyph->yoffset - (glyph->height - 1 - r);
      const uint8_t* bits = glyph->bitmap + r * rowBytes;
      for (int c = 0; c < glyph->width; ++c) {
        // The most significant bit of each byte is the leftmost pixel, shifted right by xoffset.
        if (bits[c / 8] & (0x80 >> (c % 8))) put(pen + glyph->xoffset + c, screenRow);
      }
    }
    // The pen moves by the glyph's DWIDTH only when a glyph was drawn.
    pen += glyph->advance;
  }
}

int BdfFontSlot::CachedCount() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mCache.count();
}

std::vector<int> BdfFontSlot::CachedCodes() {
  std::lock_guard<std::mutex> lock(mMutex);
  std::vector<int> codes;
  for (const auto& font : mCache.fonts) codes.push_back(font->encoding);
  return codes;
}

BdfIndexEntry BdfFontSlot::IndexEntry(int i) {
  std::lock_guard<std::mutex> lock(mMutex);
  return i >= 0 && i < kIndexSize ? mIndex[i] : BdfIndexEntry{0, 0};
}

BdfFontSlot& gx_main_font() {
  // The slot is allocated once and never deleted, so it survives static destruction. The main slot
  // reports nothing.
  static BdfFontSlot* slot = new BdfFontSlot("gx_set_font", BdfFontSlot::Reporting::kQuiet);
  return *slot;
}

BdfFontSlot& gx_osd_font() {
  // The OSD slot logs only when its file cannot be opened.
  static BdfFontSlot* slot = new BdfFontSlot("gx_set_OSD_font", BdfFontSlot::Reporting::kOpenFailure);
  return *slot;
}

BdfFontSlot& gx_dtc_font() {
  // The DTC slots log the path each time a file opens.
  static BdfFontSlot* slot = new BdfFontSlot("gx_set_DTC_font", BdfFontSlot::Reporting::kOpened);
  return *slot;
}

BdfFontSlot& gx_dtc2_font() {
  static BdfFontSlot* slot = new BdfFontSlot("gx_set_DTC2_font", BdfFontSlot::Reporting::kOpened);
  return *slot;
}

int gx_set_font(const char* path) { return gx_main_font().Load(path); }
int gx_set_OSD_font(const char* path) { return gx_osd_font().Load(path); }
int gx_set_DTC_font(const char* path) { return gx_dtc_font().Load(path); }
int gx_set_DTC2_font(const char* path) { return gx_dtc2_font().Load(path); }

void gx_text_out(unsigned char* image, int w, int h, int x, int y, const char* text, unsigned char Y,
                 unsigned char Cb, unsigned char Cr) {
  // Pixels outside the image are clamped onto its edge by PutPixel_420P.
  gx_main_font().Draw(text, x, y, [&](int px, int py) { PutPixel_420P(image, w, h, px, py, Y, Cb, Cr); });
}

void gx_text_out_gray(unsigned char* image, int w, int h, int x, int y, const char* text, unsigned char Y) {
  gx_main_font().Draw(text, x, y, [&](int px, int py) { PutPixel_gray(image, w, h, px, py, Y); });
}

void gx_osd_out(int w, int h, int x, int y, const char* text, unsigned char Y, unsigned char Cb, unsigned char Cr,
                unsigned char* yPlane, unsigned char* cbcrPlane) {
  // Here pixels outside the image are dropped by PutPixel_OSD_420P.
  gx_osd_font().Draw(text, x, y,
                     [&](int px, int py) { PutPixel_OSD_420P(w, h, px, py, Y, Cb, Cr, yPlane, cbcrPlane); });
}

void gx_dtc_out(unsigned char* image, int w, int h, int x, int y, const char* text, unsigned char Y,
                unsigned char Cb, unsigned char Cr) {
  gx_dtc_font().Draw(text, x, y, [&](int px, int py) { PutPixel_420P(image, w, h, px, py, Y, Cb, Cr); });
}

void gx_dtc2_out(unsigned char* image, int w, int h, int x, int y, const char* text, unsigned char Y,
                 unsigned char Cb, unsigned char Cr) {
  gx_dtc2_font().Draw(text, x, y, [&](int px, int py) { PutPixel_420P(image, w, h, px, py, Y, Cb, Cr); });
}
