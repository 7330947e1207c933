// ICallback: where the algorithm front-end delivers its results.
#ifndef MAIN_KORA_ICALLBACK_H_
#define MAIN_KORA_ICALLBACK_H_

enum API_KORA_CB_TYPE : int {
  API_KORA_CB_FACEID = 0,  // the face-ID data was handed to the algorithm (data null)
  API_KORA_CB_SETUP = 1,   // a set-up or face-capture result (DsmSetupNotify*)
  API_KORA_CB_RESULT = 2,  // a monitoring result (DsmNotify*)
};

class ICallback {
 public:
  virtual ~ICallback() = default;
  virtual void CallbackFunction(API_KORA_CB_TYPE type, void* data) = 0;
  // The link to the algorithm process ended: no result comes any more.
  virtual void OnLinkLost() {}
};

#endif  // MAIN_KORA_ICALLBACK_H_
