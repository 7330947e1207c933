// Version of the device software, shown in the start-up banners.
#ifndef MAIN_KORA_VERSION_H_
#define MAIN_KORA_VERSION_H_

#define KORA_VERSION "2.8.3"

#endif  // MAIN_KORA_VERSION_H_
