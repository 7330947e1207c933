"""The account's listeners (sim/board/board_account.py) on files written
here the way the board writes them."""
import array
import os
import subprocess
import tempfile
import time
import unittest
from unittest import mock

import board_account
import sound_files

RATE = board_account.RATE


def tone_of(name, volume=128):
    index = {n: i for i, n in sound_files.numbered_files()}[name]
    samples = array.array("h")
    samples.frombytes(sound_files.tone(index))
    return array.array("h", (s * volume // 128 for s in samples))


class AudioTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.folder.name, "audio.raw")
        open(self.path, "wb").close()

    def tearDown(self):
        self.folder.cleanup()

    def append(self, samples):
        with open(self.path, "ab") as f:
            f.write(samples.tobytes())

    def test_sounds_are_told_apart_and_timed(self):
        watch = board_account.AudioWatch(self.path)
        silence = array.array("h", bytes(2 * RATE))  # 1 s
        self.append(silence)
        self.assertEqual(watch.poll(100.0), [])  # 1 s written at 100 s: sample 0 at 99 s
        first = tone_of("WARN/en/1000.wav")
        second = tone_of("WARN/1010.wav", volume=32)
        self.append(first + silence + second + silence[:200])
        events = watch.poll(105.0)
        names = [(kind, name) for _, kind, name in events]
        self.assertEqual(names, [("start", "WARN/en/1000.wav"), ("end", None),
                                 ("start", "WARN/1010.wav"), ("end", None)])
        # Times from the samples: the first sound starts 1 s after sample 0.
        self.assertAlmostEqual(events[0][0], watch.origin + 1.0, places=6)
        self.assertAlmostEqual(events[2][0] - events[0][0], (len(first) + RATE) / RATE, places=6)

    def test_sound_split_across_polls_and_odd_bytes(self):
        watch = board_account.AudioWatch(self.path)
        data = tone_of("WARN/2010.wav").tobytes()
        with open(self.path, "ab") as f:
            f.write(data[:101])  # half a sample at the end
        self.assertEqual(watch.poll(1.0), [])
        with open(self.path, "ab") as f:
            f.write(data[101:] + bytes(400))
        events = watch.poll(2.0)
        self.assertEqual([(k, n) for _, k, n in events], [("start", "WARN/2010.wav"), ("end", None)])

    def test_two_sounds_at_once_are_no_file(self):
        watch = board_account.AudioWatch(self.path)
        a = tone_of("WARN/2000.wav", 64)
        b = tone_of("WARN/2010.wav", 64)
        n = min(len(a), len(b))
        self.append(array.array("h", (a[i] + b[i] for i in range(n))) + array.array("h", bytes(400)))
        events = watch.poll(1.0)
        self.assertEqual(events[0][1:], ("start", None))

    def test_every_file_has_a_tone_of_its_own(self):
        periods = sound_files.names_by_period()
        self.assertEqual(len(periods), len(set(sound_files.sound_files())))


class LinesTest(unittest.TestCase):
    def test_console_lines(self):
        cases = [
            ("\x1b[37m[kora7] KORA START 2.8.3 (Dec 12 2026 20:48:10)\x1b[0m", "start-up: kora7 2.8.3 begins"),
            ("[DSMIPC_callback] Eye closed", "kora7 hears from the algorithm: eyes closed"),
            ("[RService] Listen Method : get_video_live", 'D-Bus: kora7 answered "get_video_live"'),
            # An argument of any length reaches the device: the account shows its start.
            ("[RService] Listen Method : get_video" + "x" * (1 << 20),
             'D-Bus: kora7 answered "get_video' + "x" * 71 + '\u2026 (1048585 characters)"'),
            ("[RService] diagnosis_flag_ : [1], diagnosis_flag : [0]", "self-test: diagnosis word 0"),
            ("Sig Handler SIGTERM kora7 ", "shut-down: begins on SIGTERM"),
            ("[KoraShutdown] KORA Signal(SIGTERM) exit.", "shut-down: complete (SIGTERM)"),
            ("[ERR][rservice.cxx:1460] BUTTON[3 : 1]", "kora7: button 3"),
            ("==================== POWER OFF NOTFIY(ACC OFF)", "ignition off: power-off"),
            ("[RService] POWEROFF_THERMAL", "overheated: power-off"),
            ("POWEROFF_THERMAL 2", None),
            ("[DeviceUevent] PX2089K: offline", "camera re-initialised"),
            ("PI6008K: offline", "camera re-initialised"),
            ("PX2089K: online", None),
            ("\x1b[37m[kora7] [ENC] ch 1 1920x1080 -> 1280x720 30 fps 3145728 bit/s\x1b[0m",
             "recording: encoder ch 1 1920x1080 \u2192 1280x720, 30 fps, 3145728 bit/s"),
            ("ERROR: Couldn't open an audio device for capture: No such file or directory!", "recording: no microphone"),
            ("\x1b[31m[SerialMicomRx] serial/serial_micom_rx:OnTimeout:131: error: CAN ERROR!!!(TIME OUT)",
             "kora7: CAN time-out (diagnosis 16)"),
            ("[DeviceMicom] FOMicom:CheckParking:141: micom power off (acc)",
             "kora7: ignition off for 10 s, power-off (acc)"),
            ("[DeviceMicom] FOMicom:CheckParking:114: SERVICE_POWER_OFF 2", "kora7: the battery is low, power-off"),
            ("[DeviceMicom] B+ : 1 PowerOff :0", "kora7: main power lost, power-off"),
            ("[KoraShutdown] Super Cap Off 3000 ", "shut-down: super-capacitor cut, 3000 ms"),
            ("algorithm: frame 3 slot 0 mark 3 R0 0x2 at 12.5", None),
            ("[DSMIPC_callback] Eye closed again", None),
            ("[RecordStorage] Check Repair SD Card", "SD card repair: begins"),
            ("\x1b[31m[RecordStorage] #1 unlink /mnt/sdcard/NOR/a b.mp4\x1b[0m",
             "SD card repair: /mnt/sdcard/NOR/a b.mp4 deleted (its repair block is of another folder, share or card)"),
            ("#2 unlink /mnt/sdcard/EVT/x.mp4",
             "SD card repair: /mnt/sdcard/EVT/x.mp4 deleted (no valid repair block of this folder)"),
            ("repair: /mnt/sdcard/NOR/lost.mp4 named back 20260101_000100_NOR.mp4",
             "SD card repair: /mnt/sdcard/NOR/lost.mp4 named back 20260101_000100_NOR.mp4"),
            ("repair: slot /mnt/sdcard/NOR/00000000_000005.dat made again",
             "SD card repair: slot /mnt/sdcard/NOR/00000000_000005.dat made again"),
            ("old: /mnt/sdcard/NOR/00000000_000000.dat ==> new: /mnt/sdcard/NOR/20260101_000000_NOR.mp4", None),
            ("\x1b[37m[DataManager] Login IP 30.0.0.7\x1b[0m", "web: login from 30.0.0.7"),
            ("[DataManager] dsm data manager update request...", "web: settings committed, reboot"),
            ("\x1b[33m[DataManager] web refused a client of uid 65534\x1b[0m", "web: refused a client of uid 65534"),
            ("\x1b[37m[LegacySockManager] Interlock_Res_Read_DeviceVersion\x1b[0m",
             "interlock: Read_DeviceVersion request"),
            ("[LegacySockManager] Interlock_Res_Login", "interlock: Login request"),
            ("Interlock_Res_Login is late", None),
            ("[LegacySockManager] SET SMARTPHONE CONNECTED : 1", "interlock: phone connected"),
            ("[LegacySockManager] SET SMARTPHONE CONNECTED : 0", "interlock: phone gone"),
            ("[LegacySockManager] ===== CONFIG Write OK =====", "interlock: configuration written, reboot"),
            ("===== CONFIG Read OK =====", None),
            ("\x1b[32m[ScanManager] Device KORA22\x1b[0m", "LAN discovery: answered a scan"),
        ]
        for line, text in cases:
            with self.subTest(line=line):
                self.assertEqual(board_account.kora_line_text(line), text)

    def test_factory_lines(self):
        cases = [
            ("[kora7] FACTORY TEST MODE (no serial number)", "start-up: factory test mode"),
        ]
        for line, text in cases:
            with self.subTest(line=line):
                self.assertEqual(board_account.kora_line_text(line), text)
        station = [
            ("response Camera: 4C 46 0E 02 03 03 02 09 11 FF (as expected)",
             "factory: Camera → 4C 46 0E 02 03 03 02 09 11 FF (as expected)"),
            ("response IRled: 4C 46 C2 02 00 00 FF (unexpected: no answer)",
             "factory: IRled → 4C 46 C2 02 00 00 FF (unexpected)"),
            ("response GPS: none (unexpected: three SNRs, strongest first)", "factory: GPS → none (unexpected)"),
            ("script done: 19 of 20 as expected", "factory: script done, 19 of 20 as expected"),
            ("request Version: 4C 46 01 01 00 00 FF", None),
            ("late Camera: 4C 46 0E 02 03 03 02 09 11 FF", None),
        ]
        for line, text in station:
            with self.subTest(line=line):
                self.assertEqual(board_account.factory_line_text(line), text)

    def test_live_media_server_lines(self):
        cases = [
            ("[MEDIA SERVER] Streaming URL rtsp://10.0.0.7:8554/user=admin_password=****_channel=1",
             "live stream: vistra serves rtsp://10.0.0.7:8554/user=admin_password=****_channel=1"),
            ("[MEDIA SERVER] Method Reply : resp_play1", "live stream: a viewer came, sub-stream on"),
            ("[MEDIA SERVER] Method Reply : resp_stop1", "live stream: the last viewer left, sub-stream off"),
            ("[MEDIA SERVER] Method Reply : action_unknown", None),
            ("Failed to create RTSP server: Address already in use",
             "live stream: vistra cannot serve (Address already in use)"),
            ('[MEDIA SERVER] no usable RTSP port (portr "70000")',
             'live stream: vistra ends, no usable RTSP port (portr "70000")'),
            ("[MEDIA SERVER] RTSP connection closed", None),
        ]
        for line, text in cases:
            with self.subTest(line=line):
                self.assertEqual(board_account.vistra_line_text(line), text)

    def test_interlock_daemon_lines(self):
        # In the order the daemon prints them: one Lines object keeps which
        # component the last interlock-done request went to.
        cases = [
            ("Send Ok 5 ", "interlock daemon: kora7 answers, started"),
            ("IF STATUS DOWN!!", None),
            ("Add Component Table ID : [004001] IP : [A000002]", "interlock daemon: component 4001 registered"),
            ("Add Component Table ID : [000000] IP : [100007F]", "interlock daemon: component 0 registered"),
            ("sub Interlock _header.APIMsgType : [3]", None),
            ("sub Interlock _header.APIMsgType : [14]", "interlock daemon: relayed type 14"),
            ("sub Interlock _header.APIMsgType : [28]", "interlock daemon: relayed type 28"),
            ("sub Interlock _header.APIMsgType : [200]", None),
            ("remove app flag", None),  # no request named a component yet
            ("Interlock Done send Connect IP : [A000002] iD : [004001]!!! ", None),
            ("sender : 4001, table dest : 4001", None),
            ("Component ID[004001] Alive remain count : [1]", None),
            ("Component ID[004001] Alive remain count : [0]", "interlock daemon: component 4001 removed"),
            ("Interlock Done send Connect IP : [A000003] iD : [002001]!!! ", None),
            ("remove app flag", "interlock daemon: component 2001 removed"),
            ("remove app flag", None),
        ]
        lines = board_account.InterlockLines("/nonexistent")
        for line, text in cases:
            with self.subTest(line=line):
                self.assertEqual(lines.text(line), text)

    def test_sound_meanings(self):
        self.assertEqual(board_account.sound_meaning("WARN/ko/1002.wav"), "drowsiness level 1")
        self.assertEqual(board_account.sound_meaning("WARN/9060.wav"), "camera covered")
        self.assertEqual(board_account.sound_meaning("GUIDE/EN/5000.wav"), "spoken guide")
        # The factory test's 1001.wav beside the folders is no drowsiness warning.
        self.assertEqual(board_account.sound_meaning("1001.wav"), "factory test language prompt")
        # Every warning sound of the generator has a meaning.
        for name in sound_files.sound_files():
            if name.startswith("WARN/") and name != "WARN/0001.wav":
                self.assertTrue(board_account.sound_meaning(name), name)


class RecordingLinesTest(unittest.TestCase):
    def test_recordings_started_and_closed_with_their_length(self):
        with tempfile.TemporaryDirectory() as root:
            folder = os.path.join(root, "mnt/sdcard/NOR")
            os.makedirs(folder)
            made = os.path.join(folder, "20250101_120000_NOR.mp4")
            subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=30:duration=2",
                            "-c:v", "mpeg4", made], check=True)
            recordings = board_account.RecordingLines(root)
            cases = [
                ("old: /mnt/sdcard/NOR/00000000_000000.dat ==> new: /mnt/sdcard/NOR/20250101_120000_NOR.mp4",
                 "recording: NOR 20250101_120000_NOR.mp4 started"),
                ("0:complete:(%s) length: 18351 KByte vframe 1800" % made,
                 "recording: NOR 20250101_120000_NOR.mp4 closed, 2.0 s"),
                ("old: /mnt/sdcard/DSM/00000000_000003.dat ==> new: /mnt/sdcard/DSM/20250101_120025_DRO.mp4",
                 "drowsiness clip DSM/20250101_120025_DRO.mp4 started"),
                ("0:complete:(%s/mnt/sdcard/DSM/20250101_120025_DRO.mp4) length: 3 KByte vframe 3" % root,
                 "drowsiness clip DSM/20250101_120025_DRO.mp4 closed, length unknown"),
                ("old: /mnt/sdcard/EVT/00000000_000000.dat ==> new: /mnt/sdcard/EVT/20250101_120030_EVT_CH1.mp4",
                 "shock clip EVT/20250101_120030_EVT_CH1.mp4 started"),
                ("old: /mnt/sdcard/DSM/00000000_000001.dat ==> new: /mnt/sdcard/DSM/20250101_120040_XYZ.mp4",
                 "XYZ clip DSM/20250101_120040_XYZ.mp4 started"),
                ("0:complete:(/tmp/rec/a.mp4) length: 3 KByte vframe 3", None),
                ("old: /mnt/sdcard/SNP/SNP_Storage_000001.dat ==> new: /mnt/sdcard/SNP/x.jpg", None),
            ]
            for line, text in cases:
                with self.subTest(line=line):
                    self.assertEqual(recordings.text(line), text)


class ClipFolderLinesTest(unittest.TestCase):
    def test_a_clip_is_told_once_when_ffprobe_reads_it(self):
        with tempfile.TemporaryDirectory() as root:
            clips = board_account.ClipFolderLines(root)
            self.assertEqual(clips.poll(1.0), [])  # no folder yet
            folder = os.path.join(root, "tmp/vclip")
            os.makedirs(folder)
            made = os.path.join(folder, "20250101_120000.mp4")
            subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=15:duration=2",
                            "-c:v", "mpeg4", made], check=True)
            with open(made, "rb") as f:
                whole = f.read()
            # Written so far: the first half of the clip, no index yet.
            with open(made, "wb") as f:
                f.write(whole[:len(whole) // 2])
            with open(os.path.join(folder, "notes.txt"), "w") as f:
                f.write("not a clip")
            self.assertEqual(clips.poll(2.0), [])
            self.assertEqual(clips.poll(3.0), [])
            with open(made, "wb") as f:
                f.write(whole)
            self.assertEqual(clips.poll(4.0), [(4.0, "fleet clip: vclip/20250101_120000.mp4 written, 2.0 s")])
            self.assertEqual(clips.poll(5.0), [])


# ffprobe's stand-in: while it "reads" a recording, the loudspeaker plays
# (the tone's samples are written into the disk audio as the device writes
# them, a tenth of a second at a time); then it gives a length.
PLAYING_FFPROBE = """#!/usr/bin/python3
import time
with open(%(tone)r, "rb") as f:
    tone = f.read()
step = 2 * %(rate)d // 10
with open(%(audio)r, "ab") as audio:
    for at in range(0, len(tone), step):
        audio.write(tone[at:at + step])
        audio.flush()
        time.sleep(0.1)
print("2.0")
"""


# An ffprobe that takes a second over the card's recording, while the media
# library writes a clip (its moment on the monotonic clock beside it).
CLIP_WRITING_FFPROBE = """#!/usr/bin/python3
import os, sys, time
clip = %(clip)r
if sys.argv[-1] != clip:
    time.sleep(1.0)
    os.makedirs(os.path.dirname(clip), exist_ok=True)
    begun = time.monotonic()
    with open(clip, "wb") as f:
        f.write(b"mp4")
    with open(clip + ".written", "w") as f:
        f.write("%%r %%r" %% (begun, time.monotonic()))
    time.sleep(0.5)
print("2.0")
"""


# ffprobe's stand-in on a loaded machine: it starts reading the clip only
# after the library closed it (its index written), then gives a length.
CLIP_CLOSING_FFPROBE = """#!/usr/bin/python3
import sys, time
clip = %(clip)r
if sys.argv[-1] == clip:
    time.sleep(1.0)
    begun = time.monotonic()
    with open(clip, "ab") as f:
        f.write(b"index")
    with open(clip + ".written", "w") as f:
        f.write("%%r %%r" %% (begun, time.monotonic()))
print("2.0")
"""


class SlowPollTest(unittest.TestCase):
    def slow_ffprobe(self, root, tools, script):
        """Puts `script` first on PATH as ffprobe and one closed recording in
        kora7's console, so that the next poll waits on it."""
        ffprobe = os.path.join(tools, "ffprobe")
        with open(ffprobe, "w") as f:
            f.write(script)
        os.chmod(ffprobe, 0o755)
        with open(os.path.join(root, ".board/kora7.log"), "w") as f:
            f.write("[1.000000] 0:complete:(/mnt/sdcard/NOR/20260101_000000_NOR.mp4) length: 1 KByte\n")
        path = os.environ.get("PATH", "/usr/bin:/bin")
        os.environ["PATH"] = tools + ":" + path
        self.addCleanup(os.environ.__setitem__, "PATH", path)

    def test_sounds_played_while_a_poll_waited_on_ffprobe_are_not_dated_before_they_played(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, ".board"))
            tools = os.path.join(root, "tools")
            os.makedirs(tools)
            with open(os.path.join(tools, "tone.raw"), "wb") as f:
                f.write((tone_of("WARN/0001.wav")[:RATE] + array.array("h", bytes(2 * 200))).tobytes())
            self.slow_ffprobe(root, tools, PLAYING_FFPROBE % {
                "tone": os.path.join(tools, "tone.raw"), "rate": RATE,
                "audio": os.path.join(root, ".board/audio.raw")})
            account = board_account.Account(root, started=time.monotonic())
            lines = account.poll()  # as run-scenario polls: now is the poll's
            self.assertIn("recording: NOR 20260101_000000_NOR.mp4 closed, 2.0 s", "\n".join(lines))
            sounds = [line for line in lines if "sound: WARN/0001.wav" in line]
            self.assertEqual(len(sounds), 1, lines)
            self.assertTrue(sounds[0].startswith("start +"), sounds)
            self.assertGreaterEqual(float(sounds[0].split("+", 1)[1].split(" s", 1)[0]), 0.0, sounds)


    # The file's time comes from the kernel's coarse clock (up to a tick
    # behind) and the account tells hundredths.
    SLACK = 0.02

    def clip_told_and_written(self, script, open_first):
        """One live poll with `script` as ffprobe: when the account told the
        clip, and when the script began and ended writing it (seconds since
        the start)."""
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, ".board"))
            tools = os.path.join(root, "tools")
            os.makedirs(tools)
            clip = os.path.join(root, "tmp/vclip/20260101_000010.mp4")
            if open_first:
                os.makedirs(os.path.dirname(clip))
                with open(clip, "wb") as f:
                    f.write(b"mp4")  # open: no index yet
            self.slow_ffprobe(root, tools, script % {"clip": clip})
            started = time.monotonic()
            account = board_account.Account(root, started=started)
            lines = account.poll()  # as run-scenario polls: now is the poll's
            told = [line for line in lines if "fleet clip: vclip/20260101_000010.mp4 written" in line]
            self.assertEqual(len(told), 1, lines)
            with open(clip + ".written") as f:
                begun, ended = (float(stamp) - started for stamp in f.read().split())
            return float(told[0].split("+", 1)[1].split(" s", 1)[0]), begun, ended

    def test_a_clip_closed_while_its_own_ffprobe_started_is_dated_at_its_close(self):
        told, begun, ended = self.clip_told_and_written(CLIP_CLOSING_FFPROBE, open_first=True)
        self.assertGreaterEqual(told, begun - self.SLACK)
        self.assertLessEqual(told, ended + self.SLACK)

    def test_a_clip_written_while_a_poll_waited_on_ffprobe_is_not_dated_before_it_was_written(self):
        told, begun, _ = self.clip_told_and_written(CLIP_WRITING_FFPROBE, open_first=False)
        self.assertGreaterEqual(told, begun - self.SLACK)


class UpdateLinesTest(unittest.TestCase):
    def test_update_outcomes(self):
        updates = board_account.UpdateLines()
        cases = [
            ("update file: /mnt/sdcard/kora22_2.10.0.pkg", None),
            ("chanage boot partition to : SLAVE", "update: package kora22_2.10.0.pkg \u2192 side SLAVE"),
            ("Update Command fwupdate -w -r -i '/r/mnt/sdcard/root fs.img'", None),
            ("Update Done /mnt/sdcard/root fs.img (-w -r)", "update: image root fs.img written (-w -r)"),
            ("UPDATE : CONFIG CHANGE(/mnt/sdcard/vehicleprofile.dat)", None),
            ("UPDATE : CONFIG CHANGE done", "update: profile imported"),
            ("sys_update:UpdateIMG:607: error: fwupdate -w -r /mnt/sdcard/a.img failed (exit 1)",
             "update failed: fwupdate -w -r /mnt/sdcard/a.img failed (exit 1)"),
            ("mount failure (/dev/nande)", "update failed: cannot mount /dev/nande"),
            ("mcu update failed - timeout", "update failed: the micro-controller's firmware transfer did not end"),
            ("device_sdcard:Mount:12: error: sdcard parterr", None),
        ]
        for line, text in cases:
            with self.subTest(line=line):
                self.assertEqual(updates.text(line), text)

    def test_driving_log(self):
        log = board_account.DrivingLogLines()
        cases = [
            ("DrvBlock 1 Start pos 4751", "driving log: block 1 opened in (unnamed)"),
            ("DrvFile Open /mnt/sdcard/DRV/data_00000.drv", None),
            ("DrvBlock 3 Start pos 12000", "driving log: block 3 opened in data_00000.drv"),
            ("Write EndPos DATA CNT 597 Time 1783072860 pos 76478 !!!!!!!!!!!!!!",
             "driving log: block closed, 597 records"),
            ("DrvFile Open /mnt/sdcard/DRV/data_00001.drv", None),
            ("DrvBlock 1 Start pos 4751", "driving log: block 1 opened in data_00001.drv"),
            ("Drv Record Stop 2", None),
        ]
        for line, text in cases:
            with self.subTest(line=line):
                self.assertEqual(log.text(line), text)

    def test_told_from_the_console(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, ".board"))
            with open(os.path.join(root, ".board/kora7.log"), "w") as f:
                f.write("\x1b[37m[RService] update file: /tmp/kora22_3.0.0.pkg\x1b[0m\n"
                        "\x1b[37m[RService] chanage boot partition to : MASTER\x1b[0m\n")
            account = board_account.Account(root, None, started=0.0)
            self.assertEqual(account.poll(2.0), ["start + 2.00 s  update: package kora22_3.0.0.pkg \u2192 side MASTER"])


class BoardFilesTest(unittest.TestCase):
    """LEDs, vibrator and warnings as the account tells them."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = self.folder.name
        for folder in ("dev", ".board"):
            os.makedirs(os.path.join(self.root, folder))
        self.write("dev/vexar", "0x80044D08 0x1\n0x40084D0A 0x00000001 0x00000000\n")
        open(os.path.join(self.root, ".board/audio.raw"), "wb").close()
        self.account = board_account.Account(self.root, None, started=0.0)

    def tearDown(self):
        self.folder.cleanup()

    def write(self, path, text):
        with open(os.path.join(self.root, path), "w") as f:
            f.write(text)

    def test_a_late_poll_tells_the_quiet_spell_before_the_next_episode(self):
        # A poll that a loaded machine held up brings a spell of quiet and
        # the next episode's start together: the spell is told at its own
        # time, and the warning it ended cleared, as a timely poll tells them.
        with open(os.path.join(self.root, ".board/camera.log"), "w") as f:
            f.write("sim camera: timeline zero (first frame) at monotonic 10.000000 s\n")
        self.account.poll(10.0)
        with open(os.path.join(self.root, ".board/audio.raw"), "ab") as f:
            f.write(bytes(2 * RATE) + (tone_of("WARN/1000.wav") + array.array("h", bytes(200))).tobytes())
        self.assertIn("warning raised: drowsiness level 1", self.account.poll(11.0)[0])
        self.vibrator_at(12.1, "timer", 300, 200)
        self.vibrator_at(12.4, "none")
        self.vibrator_at(20.0, "timer", 300, 200)
        self.vibrator_at(20.3, "none")
        self.assertEqual(self.account.poll(20.5), [
            "       2.10 s  vibrator: pulses, 300 ms on, 200 ms off",
            "       3.90 s  vibrator: still since 2.40 s (1 burst)",
            "       4.90 s  warning cleared: drowsiness level 1 (no sound or vibration of it since 2.40 s)",
            "      10.00 s  vibrator: pulses, 300 ms on, 200 ms off",
        ])

    def append(self, path, text):
        with open(os.path.join(self.root, path), "a") as f:
            f.write(text)

    def executor_writes(self, *writes):
        """The vibrator's writes as the command executor logs them."""
        for name, value in writes:
            value = "'%s'" % value if name == "trigger" else value
            self.append(".board/executor.log", "request want-output=0 verdict=ran status=0 text=echo %s > "
                        "'%s/sys/class/leds/vibrator/%s'\n" % (value, self.root, name))

    def other_request(self):
        """A request of the device's that is no vibrator write."""
        self.append(".board/executor.log", "request want-output=1 verdict=ran status=0 text=pidof -s 'vistra'\n")

    def vibrator_at(self, taken, trigger, on=None, off=None):
        """The vibrator's writes as the executor logs them, each stamped
        with when it took them (steady seconds)."""
        writes = [("trigger", "'%s'" % trigger)]
        if trigger == "timer":
            writes += [("delay_off", off), ("delay_on", on)]
        for name, value in writes:
            self.append(".board/executor.log", "[%.6f %.6f] request want-output=0 verdict=ran status=0 text=echo %s > "
                        "'%s/sys/class/leds/vibrator/%s'\n" % (taken - 0.01, taken, value, self.root, name))

    def vibrator(self, trigger, on=None, off=None):
        writes = [("trigger", trigger)]
        if trigger == "timer":
            writes += [("delay_off", off), ("delay_on", on)]
        self.executor_writes(*writes)

    def test_leds(self):
        self.assertEqual(self.account.poll(1.0), ["start + 1.00 s  LEDs: green"])
        self.assertEqual(self.account.poll(1.1), [])
        self.write("dev/vexar", "0x40084D0A 0x00000000 0x00000001\n")
        self.assertEqual(self.account.poll(5.0), ["start + 5.00 s  LEDs: red"])
        # Toggling: blinking, told once.
        lines = []
        for step in range(6):
            self.write("dev/vexar", "0x40084D0A %d 1\n" % (step % 2))
            lines += self.account.poll(6.0 + step * 0.5)
        self.assertEqual([line for line in lines if "blinking" in line], ["start + 7.00 s  LEDs: blinking"])

    def test_interlock_daemon_log(self):
        self.account.poll(1.0)
        self.write(".board/interlock.log", "Send Ok 5 \nAdd Component Table ID : [004001] IP : [A000002]\n"
                   "sub Interlock _header.APIMsgType : [14]\nsub Interlock _header.APIMsgType : [2")
        self.assertEqual(self.account.poll(2.0), ["start + 2.00 s  interlock daemon: kora7 answers, started",
                                                  "start + 2.00 s  interlock daemon: component 4001 registered",
                                                  "start + 2.00 s  interlock daemon: relayed type 14"])
        # The half-written line is told once it is whole.
        self.append(".board/interlock.log", "7]\n")
        self.assertEqual(self.account.poll(3.0), ["start + 3.00 s  interlock daemon: relayed type 27"])

    def test_micro_controller_vehicle_and_watchdog(self):
        self.account.poll(1.0)
        self.write(".board/micom.log", "2.000 from kora7 55 AA 0D 00 00 00 00 00 00 00 00 00 00 00 00 0C 0F "
                   "version request\n2.100 note link up (version 2.4)\n2.200 note vehicle 60 km/h, left\n")
        self.write("dev/watchdog", "timeout 15\nkicks 1 at 2.000\n")
        # Told at the times the micro-controller's log gives them.
        self.assertEqual(self.account.poll(3.0), ["start + 2.10 s  micro-controller: link up (version 2.4)",
                                                   "start + 2.20 s  vehicle: 60 km/h, left"])
        # Kicks keep it quiet; a stall past the time-out (from the kick's
        # own time, however late it was read) is told once, at its end.
        self.write("dev/watchdog", "timeout 15\nkicks 2 at 4.000\n")
        self.assertEqual(self.account.poll(10.0), [])
        self.assertEqual(self.account.poll(18.5), [])
        self.assertEqual(self.account.poll(19.5), ["start +19.00 s  watchdog: no kick for 15 s (a box would reset here)"])
        self.assertEqual(self.account.poll(40.0), [])
        # The CAN time-out repeats on the console; the account tells it once.
        # (The board's log opens each line with its monotonic time.)
        with open(os.path.join(self.root, ".board/kora7.log"), "a") as f:
            f.write("[40.500000] [SerialMicomRx] serial/serial_micom_rx:OnTimeout:131: error: CAN ERROR!!!(TIME OUT)\n"
                    "serial/serial_micom_rx:OnTimeout:131: error: CAN ERROR!!!(TIME OUT)\n")
        self.assertEqual(self.account.poll(41.0), ["start +40.50 s  kora7: CAN time-out (diagnosis 16)"])
    def test_a_missed_kick_only_from_a_gap_in_the_kicks_own_times(self):
        # Kicks every 2 s (the keep-alive's pace). A poll that began at 10 s
        # read the file only at 30 s (it waited on ffprobe): its kick is
        # recent, and so is the one the next poll reads.
        cases = [
            ("kicks every 2 s, read late", [(10.0, 15, 29.9), (30.05, 15, 29.9), (31.0, 15, 29.9)], []),
            # Kicks 2 and 3 were 21 s apart, though no poll fell in the gap.
            ("a gap between two polls", [(3.0, 2, 2.0), (24.0, 3, 23.0), (25.0, 3, 23.0)],
             ["start +17.00 s  watchdog: no kick for 15 s (a box would reset here)"]),
            # Many kicks between two polls far apart: no gap.
            ("polls far apart", [(3.0, 2, 2.0), (24.0, 12, 23.0)], []),
            # kora7's shut-down completed after its last kick: the box is off,
            # however long the board takes to end.
            ("after the shut-down", [(3.0, 2, 2.0), (4.0, 2, 2.0, "[2.500000] KORA Signal(SIGUSR1) exit\n"),
                                     (30.0, 2, 2.0)], []),
        ]
        for name, polls, told in cases:
            with self.subTest(name):
                with open(os.path.join(self.root, ".board/kora7.log"), "w"):
                    pass
                account = board_account.Account(self.root, None, started=0.0)
                lines = []
                for now, kicks, at, *console in polls:
                    if console:
                        with open(os.path.join(self.root, ".board/kora7.log"), "a") as f:
                            f.write(console[0])
                    self.write("dev/watchdog", "timeout 15\nkicks %d at %.3f\n" % (kicks, at))
                    lines += [line for line in account.poll(now) if "watchdog" in line]
                self.assertEqual(lines, told)

    def test_the_can_path_micro_controller(self):
        self.account.poll(1.0)
        self.write(".board/micom.log", "2.000 from kora7 57 56 33 04 00 00 5F power-information request\n"
                   "2.001 note power 12.0 V, ignition on\n2.002 note joined the CAN bus can0\n"
                   "2.100 status drowsiness; driver \"\"\n2.500 note CAN status frames 10/s (drowsiness)\n"
                   "3.000 note firmware 1.5 received (100 blocks)\n")
        self.assertEqual(self.account.poll(4.0), ["start + 2.00 s  micro-controller: 12.0 V, ignition on",
                                                   "start + 2.00 s  CAN bus can0 up: the vehicle's frames flow",
                                                   "start + 2.50 s  CAN: status frames 10/s (drowsiness)",
                                                   "start + 3.00 s  micro-controller: firmware 1.5 received (100 blocks)"])

    def connected_and_passed(self):
        """The algorithm connects at 5 s; the self-test passes at 6.2 s, by
        kora7's console; the camera's log holds no zero yet."""
        self.write(".board/camera.log", "")
        self.write(".board/kora7.log", "[5.000000] [DsmTh] IDsmIPC connect sock.. OK\n"
                                       "[6.200000] [KoraMain] DIAGNOSIS OK\n")

    def told(self, lines):
        return [line for line in lines if "LEDs" not in line]

    def test_lines_after_the_connection_wait_for_a_zero_the_camera_names_late(self):
        # A loaded camera wrote its zero (6 s) after kora7's line of 6.2 s
        # was read: that line belongs on the scenario clock, as a replay of
        # the run tells it.
        self.connected_and_passed()
        self.assertEqual(self.told(self.account.poll(6.5)), [])
        self.append(".board/camera.log", "sim camera: timeline zero (first frame) at monotonic 6.000000 s\n")
        self.assertEqual(self.told(self.account.poll(7.0)), [
            "start + 5.00 s  start-up: algorithm connected",
            "       0.00 s  scenario clock starts: the camera's first frame",
            "       0.20 s  self-test: passed, monitoring",
        ])

    def test_lines_that_wait_for_a_zero_are_told_once_none_can_come(self):
        cases = [
            ("the wait ran out", lambda: self.account.poll(5.0 + board_account.ZERO_WAIT + 0.1)),
            ("the board ended", lambda: self.account.finish(7.0)),
        ]
        for name, last in cases:
            with self.subTest(name):
                self.account = board_account.Account(self.root, None, started=0.0)
                self.connected_and_passed()
                self.assertEqual(self.told(self.account.poll(6.5)), [])
                told = [line for line in self.told(last()) if "start-up" in line or "self-test" in line]
                self.assertEqual(told, ["start + 5.00 s  start-up: algorithm connected",
                                        "start + 6.20 s  self-test: passed, monitoring"])

    def test_without_scenario_clock_the_camera_starts_nothing(self):
        self.write(".board/camera.log", "sim camera: timeline zero (first frame) at monotonic 10.000000 s\n")
        account = board_account.Account(self.root, None, started=0.0, with_scenario_clock=False)
        self.assertEqual([line for line in account.poll(11.0) if "LEDs" not in line], [])
        self.assertIsNone(account.zero)

    def test_a_factory_session(self):
        account = board_account.Account(self.root, None, started=0.0, with_scenario_clock=False)
        self.assertEqual([line for line in account.poll(1.0) if "LEDs" not in line], [])
        self.write(".board/kora7.log", "[kora7] FACTORY TEST MODE (no serial number)\n")
        self.write(".board/camera.log", "sim camera: timeline zero (first frame) at monotonic 2.000000 s\n")
        # The station's log as it grows: a request, then its checked answer
        # (the second half of a line arrives with the next poll).
        self.write(".board/factory.log", "request Speaker: 4C 46 08 01 00 00 FF\nresponse Speak")
        self.assertEqual(account.poll(2.5), ["start + 2.50 s  start-up: factory test mode"])
        with open(os.path.join(self.root, ".board/factory.log"), "a") as f:
            f.write("er: 4C 46 08 02 01 00 01 FF (as expected)\n"
                    "response GPS: none (unexpected: three SNRs, strongest first)\n"
                    "script done: 20 of 21 as expected\n")
        self.assertEqual(account.poll(3.0), [
            "start + 3.00 s  factory: Speaker → 4C 46 08 02 01 00 01 FF (as expected)",
            "start + 3.00 s  factory: GPS → none (unexpected)",
            "start + 3.00 s  factory: script done, 20 of 21 as expected",
        ])
        # The test tone is known by its own file; the power-off request is told.
        with open(os.path.join(self.root, ".board/audio.raw"), "ab") as f:
            f.write(bytes(2 * RATE) + (tone_of("khz_one.wav") + array.array("h", bytes(200))).tobytes())
        with open(os.path.join(self.root, ".board/power-state"), "a") as f:
            f.write("poweroff\n")
        lines = [line for line in account.poll(6.0) if "LEDs" not in line]
        self.assertEqual([line[16:] for line in lines], [
            "sound: khz_one.wav (factory test tone)",
            "power request recorded (not done): poweroff",
        ])
        self.assertTrue(all(line.startswith("start +") for line in lines), lines)
        self.assertIsNone(account.zero)

    def test_vibration_episode_and_warning(self):
        with open(os.path.join(self.root, ".board/camera.log"), "w") as f:
            f.write("sim camera: timeline zero (first frame) at monotonic 10.000000 s\n")
        self.account.poll(10.0)
        with open(os.path.join(self.root, ".board/audio.raw"), "ab") as f:
            f.write(bytes(2 * RATE))  # 1 s of silence, written at once
        self.account.poll(11.0)
        with open(os.path.join(self.root, ".board/audio.raw"), "ab") as f:
            f.write((tone_of("WARN/1000.wav") + array.array("h", bytes(200))).tobytes())
        lines = self.account.poll(12.0)
        self.assertIn("warning raised: drowsiness level 1", lines[0])
        self.assertIn("sound: WARN/1000.wav (drowsiness level 1)", lines[1])
        # Three bursts a second apart: one episode.
        out = []
        for second in range(3):
            self.vibrator("timer", 300, 200)
            out += self.account.poll(12.1 + second)
            self.vibrator("none")
            out += self.account.poll(12.6 + second)
        self.assertEqual(out, ["       2.10 s  vibrator: pulses, 300 ms on, 200 ms off"])
        # Told once the gap ran out (1.5 s) and the executor's log holds a
        # request taken after it, whenever the poll came.
        self.other_request()
        out = self.account.poll(16.5)
        self.assertEqual(out, ["       6.10 s  vibrator: still since 4.60 s (3 bursts)"])
        self.other_request()
        out = self.account.poll(17.5)
        self.assertEqual(out, ["       7.10 s  warning cleared: drowsiness level 1 (no sound or vibration of it since 4.60 s)"])

    def append(self, path, text):
        with open(os.path.join(self.root, path), "a") as f:
            f.write(text)

    def test_a_test_sound_the_outside_watcher_heard_with_its_line_is_the_web_pages(self):
        # kora7 logs the web page's test sound, then plays it; the outside
        # watcher's look at the disk audio is read in the same poll.
        self.write(".board/outside.log", "")
        self.account.poll(1.0)
        self.append(".board/kora7.log", "[2.000000] [device_thread.c] lang_path == /kora7/res/sound/WARN/1031.wav\n")
        samples = (tone_of("WARN/1031.wav") + array.array("h", bytes(200))).tobytes()
        with open(os.path.join(self.root, ".board/audio.raw"), "ab") as f:
            f.write(samples)
        self.append(".board/outside.log", "3.000000 audio %d\n" % len(samples))
        told = [line[16:] for line in self.account.poll(3.5) if "LEDs" not in line]
        self.assertIn("sound: WARN/1031.wav (yawning, the web page's test)", told)
        self.assertFalse([line for line in told if "warning raised" in line], told)

    def test_the_shut_downs_power_request_is_told_after_its_end(self):
        # kora7 records its power request after its shut-down's end; the
        # request's file can be read a poll before the console's line of the
        # end reaches its file: the request waits for the end.
        self.account.poll(1.0)
        self.append(".board/kora7.log", "[5.000000] Sig Handler SIGUSR1-POWEROFF DeviceUevent \n")
        self.append(".board/power-state", "poweroff\n")
        told = [line[16:] for line in self.account.poll(6.5) if "LEDs" not in line]
        self.assertEqual(told, ["shut-down: begins on SIGUSR1-POWEROFF"])
        self.append(".board/kora7.log", "[7.000000] [KoraShutdown] KORA Signal(SIGUSR1-POWEROFF) exit.\n")
        told = [line[16:] for line in self.account.poll(7.5) if "LEDs" not in line]
        self.assertEqual(told, ["shut-down: complete (SIGUSR1-POWEROFF)", "power request recorded (not done): poweroff"])

    def test_a_power_request_of_a_shut_down_that_never_ends_is_told_at_the_end(self):
        self.account.poll(1.0)
        self.append(".board/kora7.log", "[5.000000] Sig Handler SIGTERM main \n")
        self.append(".board/power-state", "reboot\n")
        self.assertNotIn("reboot", " ".join(self.account.poll(6.0)))
        told = [line[16:] for line in self.account.finish(7.0) if "power" in line]
        self.assertEqual(told, ["power request recorded (not done): reboot"])

    def test_the_web_pages_sound_test_raises_no_warning(self):
        self.account.poll(1.0)
        self.append(".board/kora7.log", "[DataManager] lang_path == /kora7/res/sound/WARN/1031.wav\n")
        with open(os.path.join(self.root, ".board/audio.raw"), "ab") as f:
            f.write((tone_of("WARN/1031.wav") + array.array("h", bytes(200))).tobytes())
        lines = [line[16:] for line in self.account.poll(2.0) if "LEDs" not in line]
        # (The sound is timed by its samples, the line by the poll: either first.)
        self.assertCountEqual(lines, ["web: test sound WARN/1031.wav",
                                      "sound: WARN/1031.wav (yawning, the web page's test)"])
        self.assertEqual(self.account.warnings, {})
        # The same file played later by a warning is one.
        with open(os.path.join(self.root, ".board/audio.raw"), "ab") as f:
            f.write((tone_of("WARN/1031.wav") + array.array("h", bytes(200))).tobytes())
        lines = [line[16:] for line in self.account.poll(3.0) if "LEDs" not in line]
        self.assertEqual(lines, ["warning raised: yawning", "sound: WARN/1031.wav (yawning)"])

    def test_console_lines_whose_text_starts_with_brackets(self):
        # Only the thread name is taken off a console line: the encoder's
        # "[ENC]" stays part of what is matched.
        self.append(".board/kora7.log", "\x1b[0m\x1b[37m[kora7] [ENC] ch 0 1280x720 -> 1280x720 30 fps 4823449 bit/s\n")
        lines = [line for line in self.account.poll(3.0) if "LEDs" not in line]
        self.assertEqual(lines, ["start + 3.00 s  recording: encoder ch 0 1280x720 \u2192 1280x720, 30 fps, 4823449 bit/s"])

    def test_device_acts_and_what_kora7_made_of_them(self):
        self.append(".board/camera.log", "sim camera: timeline zero (first frame) at monotonic 10.000000 s\n")
        self.account.poll(10.0)
        # The players' lines carry their own (monotonic) times; kora7's are
        # told when read.
        self.append(".board/devices.log", "20.000000 button 3 pressed\n40.5 heat 110 \u00b0C\n")
        self.append(".board/gps.log", "sim gps: /dev/ttyS7 on /dev/pts/3, 37.40110 127.10860, 0 km/h, fix\n"
                    "sim gps: at monotonic 25.250000 s: now 60 km/h\n")
        self.append(".board/executor.log", "tool date -u 2026.01.01-00:00:05\n"
                    "request want-output=1 verdict=simulated status=0 text=date -u 2026.01.01-00:00:05\n")
        self.append(".board/kora7.log", "[ERR][rservice.cxx:1460] BUTTON[3 : 1]\n"
                    "[DeviceGps] setting DeviceGps time ...\n"
                    "[DeviceThermal] thermal: 110\n[DeviceThermal] thermal: 110\n")
        lines = [line for line in self.account.poll(41.0) if "LEDs" not in line]
        self.assertEqual(lines, [
            "      10.00 s  button 3 pressed",
            "      15.25 s  GPS: now 60 km/h",
            "      30.50 s  heat 110 \u00b0C",
            "      31.00 s  kora7: button 3",
            "      31.00 s  GPS: clock set to 2026-01-01 00:00:05 UTC",
            "      31.00 s  temperature 110 \u00b0C",
        ])
        # The same reading again is not told; a new one is.
        self.append(".board/kora7.log", "thermal: 110\nthermal: 125\nPOWEROFF_THERMAL\n")
        self.assertEqual(self.account.poll(42.0), ["      32.00 s  temperature 125 \u00b0C",
                                                   "      32.00 s  overheated: power-off"])

    def test_an_act_is_told_before_what_kora7_made_of_it(self):
        # The player logs an act before the device can see it; the device
        # answers while a poll is reading the sources (just before kora7's
        # log). The act comes first, with the earlier time, whichever poll
        # tells which.
        self.append(".board/camera.log", "sim camera: timeline zero (first frame) at monotonic %.6f s\n" %
                    (time.monotonic() - 20))
        self.account.poll()
        read_console = self.account.kora.timed_lines

        def act_and_answer(fallback=None):
            self.append(".board/devices.log", "%.6f ignition off\n" % time.monotonic())
            self.append(".board/kora7.log", "==================== POWER OFF NOTFIY(ACC OFF)\n")
            return read_console(fallback)

        with mock.patch.object(self.account.kora, "timed_lines", side_effect=act_and_answer):
            told = self.account.poll()
        told += self.account.poll()
        told = [line.split(" s  ", 1)[1] for line in told if "ignition" in line]
        self.assertEqual(told, ["ignition off", "ignition off: power-off"])

    def test_a_scripted_act_is_told_before_the_lines_read_after_its_time(self):
        # A poll that starts before an act's time can read lines stamped
        # after it (the poll took seconds): the act is told in that poll,
        # before them, not after them in the next one.
        self.append(".board/camera.log", "sim camera: timeline zero (first frame) at monotonic 10.000000 s\n")
        self.account.poll(10.0)
        self.account.events = [(30.0, "driver: eyes closed"), (34.0, "driver: no longer eyes closed")]
        self.append(".board/devices.log", "41.000000 button 3 pressed\n")
        self.assertEqual([line for line in self.account.poll(39.5) if "LEDs" not in line], [
            "      30.00 s  driver: eyes closed",
            "      31.00 s  button 3 pressed",
        ])
        self.assertEqual([line for line in self.account.poll(45.0) if "LEDs" not in line],
                         ["      34.00 s  driver: no longer eyes closed"])

    def test_what_only_the_end_tells_is_stamped_with_the_runners_note_of_the_end(self):
        # The live account's last poll can end seconds after the board did
        # (ffprobe on the recordings the shut-down closed); the replay of
        # the run ends at the runner's note, and so does the live account.
        self.account.poll(1.0)
        with open(os.path.join(self.root, ".board/audio.raw"), "ab") as f:
            f.write((tone_of("WARN/1000.wav") + array.array("h", bytes(200))).tobytes())
        self.vibrator("timer", 300, 200)
        self.assertIn("start + 2.00 s  vibrator: pulses, 300 ms on, 200 ms off", self.account.poll(2.0))
        self.write(".board/ended", "3.000000\n")
        told = [line for line in self.account.finish(10.0) if "still" in line or "ended" in line]
        self.assertEqual(told, ["start + 3.00 s  vibrator: still",
                                "start + 3.00 s  warning cleared: drowsiness level 1 (the device ended)"])

    def test_vistras_start_is_told_at_the_later_of_its_two_lines_however_they_are_read(self):
        # kora7 names the RTSP address at 3.29 s and the executor starts
        # vistra at 3.39 s. The live account read both in one poll; the
        # replay reads them 0.05 s apart, in the order of their times.
        self.append(".board/kora7.log", "[3.290000] [NetWorkMTh] NetProcUp IP 10.0.0.18\n")
        self.append(".board/executor.log", "[3.380000 3.390000] request want-output=0 verdict=ran status=0 "
                    "text='%s/kora7/bin/vistra' &\n" % self.root)
        live = [line for line in self.account.poll(3.5) if "vistra" in line]
        self.assertEqual(live, ["start + 3.39 s  network: vistra started (RTSP address 10.0.0.18)"])
        replayed = board_account.Account(self.root, None, started=0.0).replay(3.5)
        self.assertEqual([line for line in replayed if "vistra" in line], live)

    def test_the_network_as_the_lan_and_the_executor_see_it(self):
        os.makedirs(os.path.join(self.root, ".board/lan"))
        self.append(".board/lan/udhcpd.log", "udhcpd: sending OFFER to 192.168.1.147\n"
                    "udhcpd: sending ACK to 192.168.1.147\n")
        self.append(".board/lan/addresses.log",
                    "3: eth0    inet 192.168.1.147/24 brd 192.168.1.255 scope global eth0\\       valid_lft forever\n"
                    "5: br0    inet 192.168.200.1/24 scope global br0\\       valid_lft forever\n"
                    "Deleted 3: eth0    inet 10.9.9.9/16 scope global eth0\\       valid_lft forever\n")
        # vistra's start is told once kora7's console named its address too.
        self.append(".board/executor.log",
                    "[1.0 1.1] request want-output=0 verdict=ran status=0 text='%s/kora7/bin/vistra' &\n"
                    "[1.2 1.3] request want-output=0 verdict=ran status=0 text='%s/kora7/bin/ovidra' &\n"
                    % (self.root, self.root))
        # The executor's lines at the time it took the request; the
        # addresses (no stamps here) when read.
        self.assertEqual([line for line in self.account.poll(2.0) if "LEDs" not in line], [
            "start + 1.30 s  network: ovidra started",
            "start + 2.00 s  network: eth0 192.168.1.147/24 (DHCP)"])
        self.write(".board/clock-offset", "3\n")
        self.append(".board/kora7.log", "[NetWorkMTh] NetProcUp IP 192.168.1.147\n"
                    "[NetWorkMTh] setting Network Time Protocol...\n")
        self.assertEqual([line for line in self.account.poll(3.0) if "LEDs" not in line], [
            "start + 3.00 s  network: vistra started (RTSP address 192.168.1.147)",
            "start + 3.00 s  clock: set from NTP (3 s)"])
        # An address nobody leased is the settings' own; a start that failed
        # is no start.
        self.append(".board/lan/addresses.log", "3: eth0    inet 10.0.0.18/24 brd 10.0.0.255 scope global eth0\n")
        self.append(".board/executor.log",
                    "[4.0 4.1] request want-output=0 verdict=ran status=127 text='%s/kora7/bin/ovidra' &\n"
                    % self.root)
        self.write(".board/clock-offset", "-2\n")
        self.append(".board/kora7.log", "setting Network Time Protocol...\n")
        self.assertEqual([line for line in self.account.poll(4.0) if "LEDs" not in line], [
            "start + 4.00 s  network: eth0 10.0.0.18/24 (static)",
            "start + 4.00 s  clock: set from NTP (-5 s)"])

    def test_clock_line_without_a_date_request(self):
        self.append(".board/kora7.log", "setting DeviceGps time ...\n")
        self.assertIn("start + 1.00 s  GPS: clock set to (no date request seen)", self.account.poll(1.0))

    def test_date_requests(self):
        cases = [
            ("tool date -u 2024.02.29-12:00:00", "2024-02-29 12:00:00 UTC"),
            ("request want-output=1 verdict=simulated status=0 text=date -u 2024.02.29-12:00:00; echo \"exit:$?\"",
             "2024-02-29 12:00:00 UTC"),
            ("tool date -s 2024.02.29-12:00:00", None),
            ("tool hwclock -wu", None),
        ]
        for line, text in cases:
            with self.subTest(line=line):
                self.assertEqual(board_account.date_request_text(line), text)


    def test_the_pattern_is_the_one_the_device_wrote(self):
        # The trigger already written, the delays not yet (the account read
        # the files between the writes: "0 ms on, 200 ms off" or "? ms on").
        self.executor_writes(("trigger", "timer"))
        self.assertEqual(self.account.poll(1.0), ["start + 1.00 s  LEDs: green"])
        self.executor_writes(("delay_off", 200), ("delay_on", 300))
        self.assertEqual(self.account.poll(1.1), ["start + 1.00 s  vibrator: pulses, 300 ms on, 200 ms off"])
        # Other files and other commands are no vibrator writes.
        self.append(".board/executor.log", "request want-output=1 verdict=ran status=0 text=echo 1 > "
                    "'%s/sys/class/gpio_sw/PH15/data'\n" % self.root)
        self.vibrator("none")
        self.assertEqual(self.account.poll(1.2), [])
        # A log that stays silent makes the quiet sure after a while.
        self.assertEqual(self.account.poll(3.0), [])
        self.assertEqual(self.account.poll(7.8), ["start + 2.70 s  vibrator: still since start + 1.20 s (1 burst)"])

    def request(self, sent, text):
        """An executor request the device sent at steady second `sent`."""
        self.append(".board/executor.log", "[%.6f %.6f] request want-output=1 verdict=ran status=0 text=%s\n"
                    % (sent - 0.01, sent, text))

    def test_companion_warnings_once_each_with_their_pattern(self):
        # kora7 prints the camera's event bits with every frame that buzzes.
        def console(evt, vib):
            self.append(".board/kora7.log", "\x1b[37m[ZUNAVehicleMTh] zuna_evt %x zuna_vib %x\x1b[0m\n" % (evt, vib))

        for at in (5.0, 5.1, 5.2):
            console(4, 4)
            self.assertEqual([line for line in self.account.poll(at) if "companion" in line],
                             ["start + 5.00 s  companion camera: pattern 54 (evt 0x4, vib 0x4)"] if at == 5.0 else [])
        # Another pattern, the same one after a pause: told again.
        console(1, 1)
        console(0x14, 0)
        self.assertEqual([line for line in self.account.poll(6.0) if "companion" in line], [
            "start + 6.00 s  companion camera: pattern 52 (evt 0x1, vib 0x1)",
            "start + 6.00 s  companion camera: pattern 54 (evt 0x14, vib 0x0)"])
        console(0x14, 0)
        self.assertEqual([line for line in self.account.poll(9.0) if "companion" in line],
                         ["start + 9.00 s  companion camera: pattern 54 (evt 0x14, vib 0x0)"])

    def test_companion_patterns_of_the_event_bits(self):
        cases = [
            (4, 4, 54), (0x14, 0, 54), (7, 4, 54),
            (2, 2, 53), (1, 1, 52), (0x10, 0, 51), (0x80, 0, 51),
            (4, 0, None), (1, 0, None), (0, 0, None), (3, 4, None), (0x100, 0xFF, None),
        ]
        for evt, vib, pattern in cases:
            with self.subTest(evt=evt, vib=vib):
                self.assertEqual(board_account.companion_pattern(evt, vib), pattern)

    def test_one_shot_pulses_of_the_motor(self):
        def shot(at, invert):
            self.request(at, "echo 'oneshot' > '%s/sys/class/leds/vibrator/trigger'" % self.root)
            self.request(at + 0.02, "echo %d > '%s/sys/class/leds/vibrator/invert'" % (invert, self.root))

        self.account.poll(0.5)
        shot(1.0, 1)
        shot(1.35, 0)
        shot(1.65, 1)
        shot(1.95, 0)
        self.assertEqual(self.account.poll(2.0), [])
        self.request(2.1, "echo 'none' > '%s/sys/class/leds/vibrator/trigger'" % self.root)
        self.assertEqual(self.account.poll(2.2), ["start + 2.10 s  vibrator: 2 one-shot pulses from start + 1.02 s"])
        shot(3.0, 1)
        self.request(5.0, "echo 'none' > '%s/sys/class/leds/vibrator/trigger'" % self.root)
        self.assertEqual(self.account.poll(5.1), ["start + 5.00 s  vibrator: 1 one-shot pulse from start + 3.02 s"])

    def test_companion_camera_comes_and_goes(self):
        self.append(".board/zuna.log", "".join(line + "\n" for line in [
            '{"at": 1.0, "what": "ready", "box": "192.168.200.1"}',
            '{"at": 1.5, "what": "connected", "port": 1023}',
            'not JSON',
            '["at", 1.6]',
            '{"at": 1.7, "what": "connected", "port": 11024}',
            '{"at": 1.8, "what": "answer", "data": {"kora_error": 0}}',
            '{"at": 3.0, "what": "lost", "port": 11024, "why": "no answer for 3 s"}',
            '{"at": 3.0, "what": "lost", "port": 1023, "why": "the box is gone"}',
            '{"at": 4.0, "what": "connected", "port": 1023}',
        ]))
        self.assertEqual([line for line in self.account.poll(5.0) if "companion" in line], [
            "start + 1.70 s  companion camera: connected",
            "start + 3.00 s  companion camera: gone (no answer for 3 s)"])
        # Half a line waits for its end.
        self.append(".board/zuna.log", '{"at": 5.5, "what": "connected", ')
        self.assertEqual([line for line in self.account.poll(6.0) if "companion" in line], [])
        self.append(".board/zuna.log", '"port": 11024}\n')
        self.assertEqual([line for line in self.account.poll(6.5) if "companion" in line],
                         ["start + 5.50 s  companion camera: connected"])

    def test_wifi_module_and_access_point(self):
        self.append("dev/vexar", "0x40044D0B 0x00000001\n")
        self.request(2.0, "insmod '%s/kora7/modules/8188eu.ko'" % self.root)
        self.write(".board/hostapd.conf", "interface=wlan0\nssid=KORA22_S250312A7KR0125\nwpa_passphrase=***\n")
        self.request(2.5, "'%s/usr/sbin/8188eu_8188cu/hostapd' -B '%s/tmp/hostapd.conf'" % (self.root, self.root))
        self.assertEqual(self.account.poll(3.0), [
            "start + 2.50 s  Wi-Fi: RTL8188EU, access point KORA22_S250312A7KR0125",
            "start + 3.00 s  Wi-Fi: module on",
            "start + 3.00 s  LEDs: green"])
        # The same state told once; a refused file; the module off.
        self.append(".board/executor.log", "tool hostapd -dd -B /r/tmp/hostapd.conf\n"
                    "hostapd refused /r/tmp/hostapd.conf: ssid missing or out of order\n")
        self.write("dev/vexar", "0x40084D0A 0x00000001 0x00000000\n0x40044D0B 0x1\n0x40044D0B 0x00000000\n")
        self.assertEqual(self.account.poll(4.0), [
            "start + 4.00 s  Wi-Fi: module off",
            "start + 4.00 s  Wi-Fi: hostapd refused its configuration (ssid missing or out of order)"])
        self.assertEqual(self.account.poll(5.0), [])

    def test_expected_red_lines_of_a_first_start_are_told_once(self):
        self.append(".board/kora7.log", "".join(line + "\n" for line in [
            "\x1b[31m[kora7] LOG INDEX CRC ERROR[55686/65535] spos : -1 / epos : -1 / last_index -1\x1b[0m",
            "\x1b[1;31;49m[kora7] camera/camera_dsm.cxx:InitDevice:127: error: v4l2setCaptureParams ok",
            "[kora7] device_sdcard:Fsck:476: error: fsck failed. sysid :  mod : 1",
            "[kora7] device_sdcard:Fsck:476: error: fsck failed. sysid :  mod : 1",
        ]))
        self.assertEqual([line for line in self.account.poll(1.0) if "red lines" in line], [])
        self.append(".board/kora7.log", "[kora7]      Start KORA-7 (v2.8.3) (Dec 13 2026,02:44:05)\n")
        told = [line for line in self.account.poll(2.0) if "red lines" in line]
        self.assertEqual(told, ["start + 2.00 s  start-up: red lines expected on this board: 'LOG INDEX CRC ERROR' "
                                "(erased flash: the log ring starts empty), 'error: v4l2setCaptureParams ok' (the "
                                "camera set-up succeeded), 'fsck failed' (a blank card: it is formatted next)"])
        self.assertEqual([line for line in self.account.finish(3.0) if "red lines" in line], [])


class FleetLogCase(unittest.TestCase):
    """A fleet log written line by line and what the account tells of it."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.folder.name, "fleet.log")
        self.fleet = board_account.FleetLines(self.path)

    def tearDown(self):
        self.folder.cleanup()

    def told(self, lines):
        with open(self.path, "a") as f:
            f.write("".join(line + "\n" for line in lines))
        return [text for _, text in self.fleet.poll()]


class FleetTest(FleetLogCase):
    """The fleet terminal's log as the account tells it."""

    @staticmethod
    def status(at, link, second, events="none", sum_state="ok"):
        return "%.2f %s status, sum %s, utc 2026-12-13 08:00:%02d, speed 0, events %s, position 1" % (
            at, link, sum_state, second, events)

    def test_settings_and_transfers(self):
        lines = ["100.0 serial settings frame %d, sum ok, version 2.8.3, faces 0" % n for n in range(1, 7)]
        lines += [
            "101.0 tcp settings frame 1, sum BAD, version 2.8.3, faces 0",
            "102.0 serial snapshot block 1/2, drowsiness, 1024 bytes, sum ok, acknowledged 1",
            "102.1 serial snapshot block 2/2, drowsiness, 10 bytes, sum ok, acknowledged 0",
            "102.2 serial snapshot drowsiness incomplete: 1 of 2 blocks",
            "103.0 serial snapshot block 1/1, distraction, 900 bytes, sum BAD, no answer",
            "104.0 serial snapshot distraction 784x441, 14 blocks, 13800 bytes, saved snapshot-001.jpg",
            "105.0 tcp clip events 0x02, 2 blocks, 614400 bytes, saved clip-002.mp4",
            "106.0 serial sent tracker 2026-12-13 08:59:30 UTC, fix, 0 km/h, 37.40110 127.10860",
            "106.5 serial tracker acknowledgement, id 1, result 1, crc ok",
            "107.0 serial firmware download of 9000 bytes in 3 blocks",
            "107.1 serial sent firmware block 1/3",
            "107.2 serial sent firmware block 2/3",
            "107.3 serial sent firmware block 3/3",
            "107.4 serial acknowledgement 4 from the box",
            "108.0 serial skipped 3 bytes",
            "109.0 tcp terminal disconnected (closed by the box)",
        ]
        self.assertEqual(self.told(lines), [
            "fleet: settings frame 5/5 (serial)",
            "fleet: settings frame again, 6 in all (serial)",
            "fleet: settings frame 1 with a bad sum (TCP)",
            "fleet: snapshot block 2/2 of drowsiness refused (serial)",
            "fleet: snapshot drowsiness incomplete (1 of 2 blocks) (serial)",
            "fleet: snapshot block 1/1 with a bad sum (serial)",
            "fleet: snapshot block 1/1 of distraction left unanswered (serial)",
            "fleet: snapshot distraction 784x441, 14 blocks",
            "fleet: clip events 0x02, 2 blocks, 614400 bytes",
            "fleet: terminal sends tracker 2026-12-13 08:59:30 UTC, fix, 0 km/h, 37.40110 127.10860 (serial)",
            "fleet: the box acknowledges tracker packet 1 (result 1, crc ok) (serial)",
            "fleet: firmware download of 9000 bytes in 3 blocks (serial)",
            "fleet: terminal sends firmware block 1/3 (serial)",
            "fleet: terminal sends firmware block 3/3 (serial)",
            "fleet: the box answers 4 (serial)",
            "fleet: 3 stray bytes (serial)",
            "fleet: TCP link down (closed by the box) (TCP)",
        ])

    def test_dlc_and_geotab_lines(self):
        reports = ["100.%d serial DLC report %d, 24 bytes, sum ok, version 2.8.3, utc 2026-12-13 08:00:00, "
                   "speed 0, settings 0102" % (n, n) for n in range(1, 7)]
        lines = reports + [
            "101.0 serial DLC event status 0x00 (none), sum ok, acknowledged",
            "101.5 serial DLC event status 0x01 (drowsiness), sum ok, acknowledged",
            "101.6 serial DLC event status 0x01 (drowsiness), sum ok, acknowledged",
            "102.0 serial DLC snapshot start, sum ok, accepted",
            "102.1 serial DLC snapshot block 1, 227 bytes, sum ok, saved",
            "102.2 serial DLC snapshot block 2, 227 bytes, sum BAD, storage error",
            "102.3 serial DLC snapshot end, sum ok, finished",
            "102.4 serial DLC snapshot 784x441, 97 blocks, 21800 bytes, date 2026-12-13 08:00:05, "
            "saved snapshot-001.jpg",
            "102.5 serial DLC event status 0x00 (none), sum ok, no answer",
            "102.6 serial DLC dropped 2 broken frames",
            "103.0 serial Geotab sync 1",
            "103.1 serial Geotab handshake confirmed, check ok",
            "103.2 serial Geotab drowsiness off, check ok",
            "103.3 serial Geotab smoking off, check ok",
            "103.4 serial Geotab heartbeat, check ok",
            "103.5 serial Geotab heartbeat, check ok",
            "104.0 serial Geotab drowsiness on, check ok",
            "104.1 serial Geotab snapshot header VEX1, event 0x8921, utc 2026-12-13 08:00:05, check ok",
            "104.2 serial Geotab MIME image/jpeg block 0, 233 body bytes, check ok",
            "104.3 serial Geotab MIME image/jpeg block 1, 249 body bytes, check BAD",
            "104.4 serial Geotab snapshot 784x441, 482 bytes in blocks of 233, 249, saved snapshot-002.jpg",
            "104.5 serial Geotab drowsiness off, check ok",
            "105.0 serial Geotab configuration, 1900 bytes in blocks of 233, 249, 249, saved config-003.json",
            "105.1 serial Geotab ack {\"api\":\"ping\"}",
        ]
        self.assertEqual(self.told(lines), [
            "fleet: DLC report 5/5",
            "fleet: DLC events: drowsiness",
            "fleet: DLC snapshot block 2 with a bad sum",
            "fleet: DLC snapshot block 2: storage error",
            "fleet: DLC snapshot 784x441, 97 blocks",
            "fleet: DLC events: none (no answer)",
            "fleet: DLC dropped 2 broken frames",
            "fleet: Geotab handshake",
            "fleet: Geotab heartbeats begin",
            "fleet: Geotab drowsiness on",
            "fleet: Geotab MIME image/jpeg block 1, 249 body bytes with a bad check",
            "fleet: Geotab snapshot 784x441, 2 blocks",
            "fleet: Geotab drowsiness off",
            "fleet: Geotab configuration, 1900 bytes, 3 blocks",
            "fleet: Geotab ack {\"api\":\"ping\"}",
        ])

    def test_vodivo_lines(self):
        data = ("data POST %d /safety/%s, Content-Type application/json, x-uuid NONE, x-commandtype 81, "
                "x-model KORA7, event %s, datetime 2026-12-13 08:00:05, status %s, lat 0.000000, long 0.000000, "
                "image %s")
        lines = [
            "100.0 serial VodIvo position fix 1, speed 0, 2026-12-13 08:00:00, 0.0000 0.0000, check ok",
            "100.1 http HEAD /Safety/imgFileSystem, answered 200",
            "100.2 http " + data % (1, "drowsy", "-", "normal", "-"),
            "101.0 serial VodIvo position fix 1, speed 0, 2026-12-13 08:00:01, 0.0000 0.0000, check ok",
            "101.1 serial VodIvo position fix 1, speed 0, 2026-12-13 08:00:02, 0.0000 0.0000, check BAD",
            "102.0 http multipart POST 2 /Safety/imgFileSystem, fileName 20261213080005.jpg, imageFile "
            "20261213080005.jpg 23456 bytes 784x441, saved image-002.jpg",
            "102.1 http " + data % (3, "drowsy", "critical", "-",
                                    "http://192.168.1.1:10080/Safety/imgFileSystem/20261213080005.jpg"),
            "103.0 http multipart POST 4 /Safety/imgFileSystem, fileName 20261213080009.jpg, imageFile "
            "20261213080009.jpg 12 bytes, saved image-004.jpg",
            "103.1 http data POST 5 /safety/yawn, Content-Type text/plain, x-uuid -, x-commandtype -, x-model -, "
            "no JSON of the box (Expecting value: line 1 column 1 (char 0))",
            "103.2 http POST 6 stalled",
            "103.3 http cannot listen on 192.0.2.10:8088: Cannot assign requested address",
        ]
        self.assertEqual(self.told(lines), [
            "fleet: VodIvo position frames begin",
            "fleet: VodIvo status normal",
            "fleet: VodIvo position frame with a bad check",
            "fleet: VodIvo image 20261213080005.jpg 784x441",
            "fleet: VodIvo event critical, image 20261213080005.jpg",
            "fleet: VodIvo image 20261213080009.jpg (no JPEG)",
            "fleet: VodIvo data POST without the box's JSON",
            "fleet: VodIvo POST left unanswered",
            "fleet: VodIvo server cannot listen on 192.0.2.10:8088",
        ])

    def test_status_rate_on_the_devices_time_stamps(self):
        # Ten frames a device second on both links (the first second is
        # partial), nine on the serial line for one second; the events
        # change once and back.
        lines = []
        at = 200.0
        for second in range(3, 12):
            frames = 4 if second == 3 else (9 if second == 7 else 10)
            for _ in range(frames):
                events = "drowsiness" if second == 9 else "none"
                lines.append(self.status(at, "serial", second, events))
                lines.append(self.status(at, "tcp", second, events))
                at += 0.1
        lines.append(self.status(at, "tcp", 12, sum_state="BAD"))
        # The device's clock is set back: the seconds after the jump are
        # counted afresh, and a partial one tells no rate.
        for second in range(0, 3):
            for _ in range(6):
                lines.append(self.status(at, "serial", second))
                at += 0.1
        self.assertEqual(self.told(lines), [
            "fleet: status frames begin (serial)",
            "fleet: status frames begin (TCP)",
            "fleet: status events: drowsiness (serial)",
            "fleet: status events: drowsiness (TCP)",
            "fleet: status 10/s, serial and TCP",
            "fleet: status events: none (serial)",
            "fleet: status events: none (TCP)",
            "fleet: status frame with a bad sum (TCP)",
        ])

    def test_status_events_are_followed_per_link(self):
        # The TCP link's frames lag the serial line's by a frame: each
        # change is told once per link, not every time the two interleave.
        serial = ["none", "distraction", "distraction", "distraction", "none", "none"]
        tcp = ["none", "none", "distraction", "distraction", "distraction", "none"]
        lines = []
        at = 300.0
        for frame, (on_serial, on_tcp) in enumerate(zip(serial, tcp)):
            lines.append(self.status(at, "serial", 10 + frame // 10, on_serial))
            lines.append(self.status(at + 0.005, "tcp", 10 + frame // 10, on_tcp))
            at += 0.01
        self.assertEqual(self.told(lines), [
            "fleet: status frames begin (serial)",
            "fleet: status frames begin (TCP)",
            "fleet: status events: distraction (serial)",
            "fleet: status events: distraction (TCP)",
            "fleet: status events: none (serial)",
            "fleet: status events: none (TCP)",
        ])

    def test_status_events_of_a_single_link_name_no_link(self):
        lines = [self.status(400.0 + i, "serial", i, events)
                 for i, events in enumerate(["none", "phone", "phone", "none"])]
        self.assertEqual(self.told(lines), [
            "fleet: status frames begin (serial)",
            "fleet: status events: phone",
            "fleet: status events: none",
        ])


class ZodiTest(FleetLogCase):
    """The ZodiTech server's fleet log lines and the FTP server's log."""

    PACKET = "$,03120125,20261213,090130,N3730.0000,E12715.0000,062,181,03,{resend},7,0,0,,{event},#"

    def test_packets_by_kind(self):
        clip = "03120125-20261213-090130-1.mp4"
        lines = [
            "300.0 zodi listening on 127.0.0.1:9200",
            "301.0 zodi connected",
            "302.0 zodi packet " + self.PACKET.format(resend=0, event=""),
            "303.0 zodi packet " + self.PACKET.format(resend=1, event="@DMSFD@%s@" % clip),
            "304.0 zodi packet " + self.PACKET.format(resend=0, event="@DRVID@Kim Driver"),
            "305.0 zodi bad packet (13 fields instead of 14) $,1,2,#",
            "305.5 zodi packet " + self.PACKET.format(resend=0, event="@DMSFD@other.mp4@"),
            "306.0 zodi overlong packet $,0312",
            "307.0 zodi closed",
        ]
        self.assertEqual(self.told(lines), [
            "fleet: ZodiTech server listening on 127.0.0.1:9200",
            "fleet: the box connected to the ZodiTech server",
            "fleet: ZodiTech status packet, 14 fields",
            "fleet: ZodiTech event packet DMSFD %s (resent)" % clip,
            "fleet: ZodiTech driver packet Kim Driver",
            "fleet: ZodiTech bad packet: 13 fields instead of 14",
            "fleet: ZodiTech bad packet: clip 'other.mp4' is not '%s'" % clip,
            "fleet: ZodiTech packet without its end, dropped",
            "fleet: the box's ZodiTech connection closed",
        ])

    def test_ftp_uploads_and_refused_logins(self):
        path = os.path.join(self.folder.name, "ftp.log")
        ftp = board_account.FtpLines(path)
        with open(path, "w") as f:
            f.write("[I 2026-12-13 15:44:25] >>> starting FTP server on 127.0.0.1:2121, pid=16177 <<<\n"
                    "[I 2026-12-13 15:44:26] 127.0.0.1:35338-[] USER 'kora' failed login.\n"
                    "[I 2026-12-13 15:44:26] 127.0.0.1:35338-[kora] USER 'kora' logged in.\n"
                    "[I 2026-12-13 15:44:26] 127.0.0.1:35338-[kora] STOR /r/.board/fleet/ftp/a-1.mp4 "
                    "completed=1 bytes=123456 seconds=0.002\n"
                    "[I 2026-12-13 15:44:27] 127.0.0.1:35338-[kora] STOR /r/.board/fleet/ftp/b-1.mp4 "
                    "completed=0 bytes=4096 seconds=0.002\n")
        self.assertEqual(ftp.poll(5.0), [
            (5.0, "fleet: FTP login refused for kora"),
            (5.0, "fleet: FTP upload a-1.mp4, 123456 bytes"),
            (5.0, "fleet: FTP upload b-1.mp4 broken off after 4096 bytes"),
        ])


if __name__ == "__main__":
    unittest.main()
    @staticmethod
    def report(at, ms, events="none", crc="ok"):
        return "%.2f unit event report, id 0, crc %s, time %d, speed 0, events %s, name -, recording 1, gps 0 " \
            "0.0000 0.0000, status none, g-sensor 0" % (at, crc, ms, events)

    def test_teltonika_unit(self):
        # Ten reports a second of the box's time stamps (the first second is
        # partial; the rate is told after five complete ones), drowsiness
        # over two seconds before that.
        lines = ["99.0 unit ready: Teltonika unit on serial /dev/pts/7"]
        at = 100.0
        for n in range(5, 80):
            ms = 1765000000000 + n * 100
            lines.append(self.report(at, ms, "drowsiness" if 30 <= n < 50 else "none"))
            at += 0.1
        lines += [
            self.report(at, 1765000008000, crc="BAD"),
            "108.1 unit sent time request",
            "108.2 unit time answer, id 1, crc ok, 1765000008100 ms, the unit's clock +3 ms",
            "108.3 unit sent live picture request",
            "108.4 unit picture information, id 2, crc ok, 30000 bytes, 15 blocks, 784x441, time 1, acknowledged",
            "108.5 unit picture block 2/15, id 2, crc ok, 2048 bytes, refused",
            "108.6 unit live picture 784x441, 15 blocks, 30000 bytes, saved teltonika-001.jpg",
            "108.7 unit event list entry 0 of 1, id 3, crc ok, drowsiness, time 1, 0.0000 0.0000, speed 0 km/h, name -",
            "108.8 unit sent event removal",
            "108.9 unit NACK of 0x7c, id 5, crc ok, reason 5",
            "109.0 unit event list: 1 record (drowsiness)",
            "109.1 unit line rate B460800",
            "109.2 unit firmware download done: 10000 bytes in 3 blocks",
            "109.3 unit ACK of 0x81, id 6, crc ok",
            "109.4 unit ACK of 0x7a, id 7, crc ok",
        ]
        self.assertEqual(self.told(lines), [
            "fleet: Teltonika unit on serial /dev/pts/7",
            "fleet: Teltonika drowsiness bit set",
            "fleet: Teltonika drowsiness bit cleared",
            "fleet: Teltonika event reports 10/s",
            "fleet: Teltonika frame broken: event report, id 0, crc BAD, time 1765000008000, speed 0, events none, "
            "name -, recording 1, gps 0 0.0000 0.0000, status none, g-sensor 0",
            "fleet: Teltonika unit sends time request",
            "fleet: Teltonika time answered",
            "fleet: Teltonika unit sends live picture request",
            "fleet: Teltonika picture block 2/15 refused",
            "fleet: Teltonika live picture 784x441, 15 blocks",
            "fleet: Teltonika unit sends event removal",
            "fleet: Teltonika NACK 5 to 0x7c",
            "fleet: Teltonika event list: 1 record (drowsiness)",
            "fleet: Teltonika line rate B460800",
            "fleet: Teltonika firmware download done: 10000 bytes in 3 blocks",
            "fleet: Teltonika ACK to 0x7a",
        ])
