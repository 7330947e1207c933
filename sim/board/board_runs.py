"""A board root can be run again (scripts/sim --keep, then run-scenario on
the kept root). What one run writes under <root>/.board (kora7's console,
the peers' logs, the executor's log, the device player's acts, the factory
test station's log, the disk audio, the TV pictures, the recorded power
request, the LAN's files, the servers' starts and consoles (the interlock
daemon, vistra, ovidra, the FTP server), the companion camera's log,
hostapd's configuration copy, the outside watcher's log and the runner's
notes of the run's start and end) belongs to that run: before
the next run starts it is moved aside into .board/runs/N/, so the new run's
account reads only its own lines. The
board's state stays: flash, card, clock offset, settings, the factory
station's script; its volatile device state starts from the box's power-on
state (board_power.py)."""
import os

# What a run writes below .board.
RUN_FILES = [
    "kora7.log", "board.out", "camera.log", "camera2.log", "gps.log", "executor.log", "executor.out",
    "devices.log", "devices.out", "microphone.log", "micom.out", "micom.log", "factory.log",
    "factory-station.out", "audio.raw", "power-state", "tv-screen.nv12", "tv-inset.nv12", "fleet.log", "fleet.out",
    "fleet", "lan", "lan.out", "servers.log", "zuna.log", "zuna.out", "hostapd.conf",
    "interlock.log", "vistra.log", "ovidra.log", "ftp.log", "outside.log", "outside-watch.out", "started", "ended",
]


def archive_earlier_run(board):
    """Moves an earlier run's files from the folder `board` (<root>/.board)
    into board/runs/N (the next free N); returns that folder, or None when
    there was nothing of an earlier run."""
    present = [name for name in RUN_FILES if os.path.exists(os.path.join(board, name))]
    if not present:
        return None
    runs = os.path.join(board, "runs")
    os.makedirs(runs, exist_ok=True)
    number = 1
    while True:
        target = os.path.join(runs, str(number))
        try:
            os.mkdir(target)
            break
        except FileExistsError:
            number += 1
    for name in present:
        os.rename(os.path.join(board, name), os.path.join(target, name))
    return target
