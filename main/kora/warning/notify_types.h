// The states and identifiers shared by the warning selection and the three
// outputs it drives: sound (NotifySoundManager, NotifySound), vibration
// (NotifyVibratorManager) and the status LEDs (NotifyLedsManager).
#ifndef MAIN_KORA_NOTIFY_TYPES_H_
#define MAIN_KORA_NOTIFY_TYPES_H_

// Warning and notification states. The sound of each is chosen by
// NotifySoundManager's sound map, its vibration by NotifyVibratorManager.
enum KORA_NOTIFY_STATE : int {
  KORA_NOTIFY_NONE = -1,  // stop / no state
  KORA_NOTIFY_STARTUP = 0,
  KORA_NOTIFY_REBOOT = 1,
  KORA_NOTIFY_GUIDE_7000 = 3,
  KORA_NOTIFY_GUIDE_7010 = 4,
  KORA_NOTIFY_GUIDE_6000 = 6,
  KORA_NOTIFY_CALIBRATION = 7,  // calibration without the vehicle speed signal
  KORA_NOTIFY_GUIDE_6010 = 8,
  // Diagnosis states, by the diagnosis bit that raised them.
  KORA_NOTIFY_DIAGNOSIS_0x02 = 9,
  KORA_NOTIFY_DIAGNOSIS_0x04 = 10,
  KORA_NOTIFY_DIAGNOSIS_0x08 = 11,
  KORA_NOTIFY_DIAGNOSIS_0x30 = 13,
  KORA_NOTIFY_CAMERA_SETUP_DONE = 21,
  KORA_NOTIFY_ABSENCE = 26,  // driver absent
  KORA_NOTIFY_NO_WARNING = 27,
  KORA_NOTIFY_DISTRACTION_1 = 28,
  KORA_NOTIFY_DISTRACTION_2 = 29,
  KORA_NOTIFY_HEADDOWN_1 = 30,
  KORA_NOTIFY_HEADDOWN_2 = 31,
  KORA_NOTIFY_DROWSINESS_1 = 32,
  KORA_NOTIFY_DROWSINESS_2 = 33,
  KORA_NOTIFY_YAWNING_1 = 34,
  KORA_NOTIFY_YAWNING_2 = 35,
  KORA_NOTIFY_SMOKING = 36,
  KORA_NOTIFY_PHONE = 37,
  KORA_NOTIFY_SEATBELT = 38,
  KORA_NOTIFY_GUIDE_6030 = 39,
  KORA_NOTIFY_GUIDE_5020 = 41,
  KORA_NOTIFY_GUIDE_5030 = 42,
  KORA_NOTIFY_GUIDE_5040 = 43,
  KORA_NOTIFY_GUIDE_5000 = 44,
  KORA_NOTIFY_GUIDE_5010 = 45,
  KORA_NOTIFY_SD_CARD = 46,
  KORA_NOTIFY_CAMERA_BLOCKED = 47,
  KORA_NOTIFY_BUTTON_3 = 48,
  KORA_NOTIFY_SOUND_LEVEL = 49,
  KORA_NOTIFY_WIFI_ON = 50,  // Wi-Fi switched on by the button
  // Vibration patterns asked for by the companion camera.
  KORA_NOTIFY_COMPANION_1 = 51,
  KORA_NOTIFY_COMPANION_2 = 52,
  KORA_NOTIFY_COMPANION_3 = 53,
  KORA_NOTIFY_COMPANION_4 = 54,
};

// Sound identifiers: the numbers of the sound files (NotifySound's table).
enum __sound_msg_id : int {
  SOUND_MSG_NONE = 0,
  SOUND_MSG_0001 = 1,  // start-up sound of the player itself
  SOUND_MSG_0010 = 10,
  SOUND_MSG_0999 = 999,  // driver absent
  SOUND_MSG_1000 = 1000,  // drowsiness level 1
  SOUND_MSG_1010 = 1010,  // drowsiness level 2
  SOUND_MSG_1020 = 1020,  // distraction level 1
  SOUND_MSG_1021 = 1021,  // head down
  SOUND_MSG_1025 = 1025,  // distraction level 2
  SOUND_MSG_1030 = 1030,  // yawning
  SOUND_MSG_2000 = 2000,  // smoking
  SOUND_MSG_2010 = 2010,  // phone
  SOUND_MSG_2020 = 2020,  // seat belt
  SOUND_MSG_5000 = 5000,
  SOUND_MSG_5010 = 5010,
  SOUND_MSG_5020 = 5020,
  SOUND_MSG_5030 = 5030,
  SOUND_MSG_5040 = 5040,
  SOUND_MSG_5050 = 5050,  // SD card
  SOUND_MSG_6000 = 6000,
  SOUND_MSG_6010 = 6010,
  SOUND_MSG_6020 = 6020,  // reboot
  SOUND_MSG_6030 = 6030,
  SOUND_MSG_6040 = 6040,  // Wi-Fi on
  SOUND_MSG_7000 = 7000,
  SOUND_MSG_7010 = 7010,
  SOUND_MSG_9000 = 9000,  // button 3, calibration, speeding
  SOUND_MSG_9010 = 9010,  // camera set-up done
  SOUND_MSG_9050 = 9050,  // sound level changed
  SOUND_MSG_9060 = 9060,  // camera blocked
};

// What the vibration motor does.
enum VIBRATOR_ACTION : int {
  VIBRATOR_IDLE = 0,
  VIBRATOR_DROWSINESS = 1,   // pair 0
  VIBRATOR_DISTRACTION = 2,  // pair 1 (also head down)
  VIBRATOR_PHONE = 3,        // pair 3
  VIBRATOR_SMOKING = 4,      // pair 4
  VIBRATOR_YAWNING = 5,      // pair 2
  // Companion-camera patterns: one-shot pulses.
  VIBRATOR_COMPANION_1 = 6,
  VIBRATOR_COMPANION_2 = 7,
  VIBRATOR_COMPANION_3 = 8,
  VIBRATOR_COMPANION_4 = 9,
  VIBRATOR_OFF = 10,
  VIBRATOR_CAMERA_BLOCKED = 11,  // pair 6
  VIBRATOR_ABSENCE = 12,         // pair 7
  VIBRATOR_SEATBELT = 13,        // pair 5
};

// A running action is replaced only by a state of a higher number.
enum VIBRATOR_PRIORITY : int {
  VIBRATOR_PRIORITY_NONE = 0,
  VIBRATOR_PRIORITY_DISTRACTION_2 = 1,
  VIBRATOR_PRIORITY_DISTRACTION_1 = 2,
  VIBRATOR_PRIORITY_HEADDOWN_2 = 3,  // 4 when it starts from idle
  VIBRATOR_PRIORITY_HEADDOWN_1 = 4,
  VIBRATOR_PRIORITY_DROWSINESS_2 = 5,
  VIBRATOR_PRIORITY_YAWNING_2 = 6,
  VIBRATOR_PRIORITY_DROWSINESS_1 = 7,
  VIBRATOR_PRIORITY_YAWNING_1 = 8,
  VIBRATOR_PRIORITY_SMOKING = 9,
  VIBRATOR_PRIORITY_PHONE = 10,
  VIBRATOR_PRIORITY_CAMERA_BLOCKED = 11,
  VIBRATOR_PRIORITY_SEATBELT = 12,  // also the driver's absence
  VIBRATOR_PRIORITY_COMPANION = 13,
};

// Device states shown by the status LEDs.
enum KORA_DEVICE_STATE : int {
  KORA_DEVICE_STATE_1 = 1,
  KORA_DEVICE_CALIBRATION = 2,
  KORA_DEVICE_STATE_3 = 3,
  KORA_DEVICE_DIAGNOSIS_FAIL = 4,
  KORA_DEVICE_BELOW_WARN_SPEED = 5,
  KORA_DEVICE_STATE_6 = 6,
  KORA_DEVICE_MONITORING = 7,
  KORA_DEVICE_CAL_NO_BOX = 8,
  KORA_DEVICE_CAL_OK_BOX_NO_YAW_PITCH = 9,  // camera set-up not yet good
  KORA_DEVICE_CAL_OK_BOX_NO_ROLL = 10,
  KORA_DEVICE_CAL_OK_BOX = 11,  // camera set-up good
};

// LED patterns: what each write of the LED pair does to red and green.
enum KORA_LED_PATTERN : int {
  KORA_LED_ALL_OFF = 0,
  KORA_LED_ALL_ON = 1,
  KORA_LED_ALL_BLINK = 2,  // both toggled together
  KORA_LED_RED_OFF = 3,    // green unchanged
  KORA_LED_RED_ON = 4,
  KORA_LED_RED_BLINK = 5,
  KORA_LED_GREEN_OFF = 6,  // red unchanged
  KORA_LED_GREEN_ON = 7,
  KORA_LED_GREEN_BLINK = 8,
};

#endif  // MAIN_KORA_NOTIFY_TYPES_H_
