// The board's own kernel driver "vexar": one process-wide descriptor of its
// node, shared by every user (device, LED and G-sensor managers), and the
// ioctls of type 'M' passed to it.
#ifndef MAIN_KORA_VEXAR_MODULE_H_
#define MAIN_KORA_VEXAR_MODULE_H_

#include <cstddef>
#include <cstdint>

// The driver's requests (direction, size, type 'M', number).
constexpr unsigned int VEXAR_IOC_I2C_READ8 = 0x80104D03;      // read 16: the record below
constexpr unsigned int VEXAR_IOC_GSENSOR = 0x400C4D04;        // write 12: G-sensor
constexpr unsigned int VEXAR_IOC_CAMERA_FLAGS = 0x80044D08;   // read 4: camera detection flags
constexpr unsigned int VEXAR_IOC_BOARD_FLAGS = 0x80044D09;    // read 4: board flags
constexpr unsigned int VEXAR_IOC_LED_PATTERN = 0x40084D0A;    // write 8: LED pair pattern
constexpr unsigned int VEXAR_IOC_WIFI_CHECK = 0x40044D0B;     // write 4: Wi-Fi module check
constexpr unsigned int VEXAR_IOC_CAMERA_SIGNAL = 0x80044D0D;  // read 4: live camera signal

// The 8-bit I2C register read, filled in by the driver.
struct Vexar_I2C_READ8 {
  uint32_t bus;
  uint32_t address;
  uint32_t reg;
  uint32_t value;
};
static_assert(sizeof(Vexar_I2C_READ8) == 16, "the driver's I2C record");
static_assert(offsetof(Vexar_I2C_READ8, value) == 12, "the driver's I2C record");

// Opens "/dev/vexar" read/write for one more user; 0 on success, -1 (and
// "[VEXAR] OPEN(%s) FAILED!" on the console) on failure. An open node keeps
// its descriptor and only counts the user.
int Module_Open();
// One user less; the node is closed with the last one.
void Module_Close();
// -1 while the node is not open (no system call), else the ioctl's result.
int Vexar_IOCTL(unsigned int request, void* arg);
// The register's value, 0 when the node is not open or the request failed.
uint32_t Vexar_I2C_READ8(uint32_t bus, uint32_t address, uint32_t reg);

#endif  // MAIN_KORA_VEXAR_MODULE_H_
