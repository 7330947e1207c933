// The web command server's two profile files: the export of the staged
// configuration as an encrypted INI text for the technician, and the import
// of a vehicle-signal (CAN) profile that the web front end put in /tmp.
//
// Both go through ProfileCipher (openssl aes-128-ecb, the pass phrase of
// SecretSettings in a 0600 file, never on a command line). Plain texts
// live only as long as they are needed: the export's is written to a 0600
// temporary file and removed as soon as it is encrypted; the import's is
// removed as soon as it is read and on every failure, so a wrong pass
// phrase or a damaged file leaves no plain text behind and changes nothing.
// Error lines are red, "dsm_data_manager:<function>:<line>: error: ...".
#ifndef MAIN_KORA_NET_VEHICLE_PROFILE_FILE_H_
#define MAIN_KORA_NET_VEHICLE_PROFILE_FILE_H_

#include <chrono>
#include <string>

#include "main/kora/base/clock.h"
#include "main/kora/config/calib_conf.h"

constexpr char kProfileExportPath[] = "/tmp/vehicleprofile.dat";
constexpr char kCanProfilePath[] = "/tmp/zunainfo.dat";
constexpr char kCanProfilePlainPath[] = "/tmp/zunainfo.dat.ini";
// The section the CAN profile's keys stand in.
constexpr char kCanProfileSection[] = "1";

// Writes the staged blocks (Vehicle to miscellaneous) and the live record's
// network, stream, link and Teltonika settings as an INI text, encrypted to
// "/tmp/vehicleprofile.dat". 1 when openssl succeeded and the file holds
// something ("Success"), 0 otherwise ("Fail", no output left).
int generator_kora_conf_file(const calib_conf& staged, const calib_conf& live);

// Reads the CAN profile keys of section "1" of the plain INI file at
// `hostPath` into `staged`'s CAN block; a missing key stores its default.
// Returns 1.
int parsing_can_data_file(const std::string& hostPath, calib_conf* staged);

// Makes `staged`'s CAN block the live one, by the micro-controller path:
// the serial links stopped around the copy, or the CAN link refreshed after
// it; the speeds are zeroed either way.
void apply_can_profile(const calib_conf& staged, calib_conf* live, const Clock& clock = Clock::System());

// Decrypts "/tmp/zunainfo.dat", reads it into `staged` and applies it to
// `live`. 1 on success ("Success"), 0 otherwise ("Fail", `live` as it was).
int decoding_can_data_file(calib_conf* staged, calib_conf* live, const Clock& clock = Clock::System());

#endif  // MAIN_KORA_NET_VEHICLE_PROFILE_FILE_H_
