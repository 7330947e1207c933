"""Whole frames cut out of the bytes of a line as they come, for the
simulated peers' own frame code (the factory station's, the Teltonika
unit's).

A frame begins with a start mark; once `head` bytes of it are in,
`size(buffer)` tells the whole frame's size from them, or None when no frame
can begin there (the start's first byte is then skipped and the search goes
on). Bytes before a frame are skipped and counted in `skipped`.
"""


class FrameCutter:
    def __init__(self, start, head, size, make):
        self.start = bytes(start)
        self.head = head
        self.size = size
        self.make = make
        self.buffer = bytearray()
        self.skipped = 0

    def feed(self, data):
        """The whole frames `data` completes, in order, each made by make()."""
        self.buffer += data
        frames = []
        while True:
            start = self.buffer.find(self.start)
            if start < 0:
                keep = self._partial_start()
                self.skipped += len(self.buffer) - keep
                del self.buffer[:len(self.buffer) - keep]
                return frames
            self.skipped += start
            del self.buffer[:start]
            if len(self.buffer) < self.head:
                return frames
            size = self.size(self.buffer)
            if size is None:
                self.skipped += 1
                del self.buffer[:1]
                continue
            if len(self.buffer) < size:
                return frames
            frames.append(self.make(self.buffer[:size]))
            del self.buffer[:size]

    def _partial_start(self):
        """How many bytes at the end may be the beginning of a start mark."""
        for keep in range(min(len(self.start) - 1, len(self.buffer)), 0, -1):
            if self.buffer[-keep:] == self.start[:keep]:
                return keep
        return 0
