// What the clip writer tells the clip folder about a file, and what the
// folder does with its space.
#ifndef TERVIX_ZK_STATUS_H_
#define TERVIX_ZK_STATUS_H_

enum _ZkFileStatus {
  ZK_FILE_CREATE = 1,
  ZK_FILE_OPEN = 2,
  ZK_FILE_GROWING = 3,  // a clip grew: make room for it
};

enum _ZkDirStatus {
  ZK_DIR_SHOW = 1,    // list the files
  ZK_DIR_ROOM = 2,    // make room for a growing file (removes one at most)
  ZK_DIR_ADD = 3,     // a file joined: count its size
  ZK_DIR_REMOVE = 4,  // a file left: stop counting it
  ZK_DIR_TRIM = 5,    // remove the oldest until the reserve is free
};

#endif  // TERVIX_ZK_STATUS_H_
