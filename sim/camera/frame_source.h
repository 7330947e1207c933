// Where the simulated camera's pictures come from: NV12 images of the size
// in force, one per served frame.
#ifndef SIM_CAMERA_FRAME_SOURCE_H_
#define SIM_CAMERA_FRAME_SOURCE_H_

#include <cstdint>
#include <string>

class FrameSource {
 public:
  virtual ~FrameSource() = default;

  virtual int width() const = 0;
  virtual int height() const = 0;
  // Switches to another size; false when the source cannot give it (a file
  // has its own size).
  virtual bool Resize(int width, int height) = 0;
  // Writes the next picture (width x height x 3 / 2 bytes) into `image`.
  virtual bool Render(uint8_t* image) = 0;
  // For the console: "pattern", "file.y4m" ...
  virtual std::string Describe() const = 0;
};

#endif  // SIM_CAMERA_FRAME_SOURCE_H_
