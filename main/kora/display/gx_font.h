// Text output with BDF bitmap fonts read on demand.
//
// A font slot holds an open BDF file, a coarse index of it (256 entries of
// {encoding, file offset}) and a cache of up to 1000 glyphs kept most used
// first. A glyph is found in the cache, else by a binary search over file
// offsets inside the index entry that brackets its code, so the codes of a
// font file must ascend with the file offset. Large fonts (thousands of
// Hangul glyphs) are never read whole.
//
// There are four slots (main, OSD, DTC, DTC2), one type used four times;
// every text output and every load of a slot runs under the slot's lock.
// Texts are EUC-KR (ksc5601.h); (x, y) is the start of the baseline.
#ifndef MAIN_KORA_DISPLAY_GX_FONT_H_
#define MAIN_KORA_DISPLAY_GX_FONT_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// One glyph. Rows top to bottom, each (width + 7) / 8 bytes, the most
// significant bit the leftmost pixel. Glyphs wider than 64 pixels, higher
// than 255 rows or with more than 1024 bitmap bytes are not stored.
struct __bdfFont {
  static constexpr int kBitmapSize = 1024;
  static constexpr int kMaxRowBytes = 8;

  uint8_t bitmap[kBitmapSize];
  uint16_t length;  // row bytes x height
  uint8_t advance;  // DWIDTH
  int encoding;
  uint8_t width;    // BBX
  uint8_t height;
  int xoffset;
  int yoffset;
  uint8_t vvector[2];
  int use;          // how often it was looked up
};

// Up to 1000 glyph records ordered by use count, most used first.
struct __bdfFontCache {
  static constexpr int kCapacity = 1000;

  __bdfFontCache();
  // Frees every record; count 0, the order array 0..999 again.
  void Reset();
  int count() const { return static_cast<int>(fonts.size()); }

  std::vector<std::unique_ptr<__bdfFont>> fonts;
  int order[kCapacity];
};

// One entry of a slot's coarse index.
struct BdfIndexEntry {
  uint32_t encoding;
  uint32_t offset;
};

class BdfFontSlot {
 public:
  static constexpr int kIndexSize = 256;
  static constexpr int kTextCapacity = 1024;

  // How a setter reports: `name` is the setter's name for its lines.
  enum class Reporting { kQuiet, kOpenFailure, kOpened };
  BdfFontSlot(const char* name, Reporting reporting);
  ~BdfFontSlot();

  BdfFontSlot(const BdfFontSlot&) = delete;
  BdfFontSlot& operator=(const BdfFontSlot&) = delete;

  // Loads a BDF file: closes the one before, forgets its glyphs, builds the
  // index. A file that cannot be opened leaves the slot without a font.
  // Returns -1 in every case.
  int Load(const char* path);

  // Draws `text` (cut at 1024 bytes; the caller's text is never written)
  // pixel by pixel through `put`. Codes without a glyph are skipped without
  // moving the pen.
  void Draw(const char* text, int x, int y, const std::function<void(int, int)>& put);

  // The glyph of `code` (cache, then file); false when there is none.
  bool Glyph(int code, __bdfFont* out);

  // For tests and diagnostics.
  int CachedCount();
  std::vector<int> CachedCodes();
  BdfIndexEntry IndexEntry(int i);

 private:
  friend int ReadFontOfCode(BdfFontSlot* slot, int code, __bdfFont* out);

  void Close();
  void BuildIndex();

  const char* mName;
  Reporting mReporting;
  std::mutex mMutex;
  FILE* mFile = nullptr;
  long mFileSize = 0;
  __bdfFontCache mCache;
  BdfIndexEntry mIndex[kIndexSize];
  std::set<int> mReportedOversized;
};

// Reads one line of at most max - 1 characters into buffer, without its
// newline and a carriage return before it, terminated. Returns the bytes
// taken from the file (newline and carriage return included), 0 at its end.
int ReadFileLine(FILE* file, char* buffer, int max);
// From *offset, finds the next line beginning with "STARTCHAR" and the
// "ENCODING" line after it: *offset becomes the STARTCHAR line's offset and
// *encoding its code. 0 when the file ends first, else 1.
int TellMeNextNearestFont(FILE* file, long* offset, int* encoding);
// Reads the glyph whose STARTCHAR line is at or after `offset` into the
// cache (reusing the least used record when it holds 1000) and copies it
// out; *next is the offset after its ENDCHAR line. 1 when read, 0 when the
// file ends first (*next = offset), -1 for a glyph too large to store
// (nothing cached).
int ReadFont(__bdfFontCache* cache, FILE* file, long offset, long* next, __bdfFont* out);
// The glyph of `code` in a slot: cache, then index and file. 1 or 0.
int ReadFontOfCode(BdfFontSlot* slot, int code, __bdfFont* out);

// The four slots.
int gx_set_font(const char* path);
int gx_set_OSD_font(const char* path);
int gx_set_DTC_font(const char* path);
int gx_set_DTC2_font(const char* path);
BdfFontSlot& gx_main_font();
BdfFontSlot& gx_osd_font();
BdfFontSlot& gx_dtc_font();
BdfFontSlot& gx_dtc2_font();

// Text with the main font into an NV12 image (colour) or its Y plane (luma).
void gx_text_out(unsigned char* image, int w, int h, int x, int y, const char* text, unsigned char Y,
                 unsigned char Cb, unsigned char Cr);
void gx_text_out_gray(unsigned char* image, int w, int h, int x, int y, const char* text, unsigned char Y);
// Text with the OSD font into separately given planes (pixels outside the
// image are dropped).
void gx_osd_out(int w, int h, int x, int y, const char* text, unsigned char Y, unsigned char Cb, unsigned char Cr,
                unsigned char* yPlane, unsigned char* cbcrPlane);
// Text with the DTC / DTC2 fonts into an NV12 image.
void gx_dtc_out(unsigned char* image, int w, int h, int x, int y, const char* text, unsigned char Y,
                unsigned char Cb, unsigned char Cr);
void gx_dtc2_out(unsigned char* image, int w, int h, int x, int y, const char* text, unsigned char Y,
                 unsigned char Cb, unsigned char Cr);

#endif  // MAIN_KORA_DISPLAY_GX_FONT_H_
