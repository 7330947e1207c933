// The device's keys and pass phrases: the secrets file under the root sets
// them, each falling back on its built-in default.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "main/kora/config/secret_settings.h"
#include "tests/support/test_root.h"

namespace {

struct Secret {
  const char* name;
  std::function<std::string()> read;
  const char* builtIn;
  const char* fileLine;  // the section and key setting it to "set-<name>"
};

const std::vector<Secret>& Secrets() {
  static const std::vector<Secret> secrets = {
      {"profile", SecretSettings::VehicleProfilePassphrase, "T4r8q2w7k5X1B9C3P", "[vehicle_profile]\npassphrase"},
      {"ap", SecretSettings::WifiApPassphrase, "640275318", "[wifi_ap]\npassphrase"},
      {"ssid", SecretSettings::WifiStationSsid, "CffoihqNkpkjse3204", "[wifi_station]\nssid"},
      {"key", SecretSettings::WifiStationKey, "pexal7391", "[wifi_station]\nkey"},
  };
  return secrets;
}

TEST(SecretSettingsTest, EachSecretFromTheFileElseItsDefault) {
  TestRoot root;
  for (const Secret& secret : Secrets()) EXPECT_EQ(secret.read(), secret.builtIn) << secret.name << ", no file";
  for (const Secret& set : Secrets()) {
    root.WriteFile(SecretSettings::kPath, std::string(set.fileLine) + "=set-" + set.name + "\n");
    for (const Secret& secret : Secrets()) {
      EXPECT_EQ(secret.read(), &set == &secret ? std::string("set-") + secret.name : secret.builtIn)
          << secret.name << " with " << set.name << " set";
    }
  }
  // An empty value is no value.
  root.WriteFile(SecretSettings::kPath, "[wifi_ap]\npassphrase=\n[wifi_station]\nkey=\n");
  EXPECT_EQ(SecretSettings::WifiApPassphrase(), "640275318");
  EXPECT_EQ(SecretSettings::WifiStationKey(), "pexal7391");
}

}  // namespace
