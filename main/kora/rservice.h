// RService: the device's service thread. Here only the entry through which
// the monitoring bridge hands it face-capture, face-compare and set-up
// results; the thread itself (operation modes, warnings, D-Bus methods) is
// built on top of this class.
#ifndef MAIN_KORA_RSERVICE_H_
#define MAIN_KORA_RSERVICE_H_

class RService {
 public:
  RService() = default;
  virtual ~RService() = default;

  RService(const RService&) = delete;
  RService& operator=(const RService&) = delete;

  // A result record (DsmServiceResult) of the algorithm, or null after a
  // monitoring result. Until the service thread acts on results they stop
  // at the shared state board, where the bridge has already put them.
  void SetResultData(void* result);
};

#endif  // MAIN_KORA_RSERVICE_H_
