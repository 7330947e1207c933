// The live stream's name carries its viewers' credential
// ("user=admin_password=..."): wherever the name is shown (the settings
// dump, vistra's stream address) the password is masked.
#ifndef MAIN_KORA_BASE_URI_PASSWORD_H_
#define MAIN_KORA_BASE_URI_PASSWORD_H_

#include <string>

// "****" in place of the text after "password=" up to the next '_'.
std::string MaskUriPassword(const std::string& uri);

#endif  // MAIN_KORA_BASE_URI_PASSWORD_H_
