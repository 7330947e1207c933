// Ends the process-wide objects that the monitoring bridge and the settings
// bring up on first use: the service factory, the face-ID store, the data
// manager, the snapshot saver, the settings and the shared state board, the
// users first and the board last. For tests and benchmarks that ran the
// monitoring bridge (end the bridge itself first).
#ifndef TESTS_SUPPORT_MONITORING_SINGLETONS_H_
#define TESTS_SUPPORT_MONITORING_SINGLETONS_H_

#include "main/kora/config/config_manager.h"
#include "main/kora/display/save_image_manager.h"
#include "main/kora/faceid/faceid_manager.h"
#include "main/kora/service/service_factory.h"
#include "main/kora/state/data_manager.h"
#include "main/kora/state/shared_manager.h"

inline void DestroyMonitoringSingletons() {
  ServiceFactory::Destroy();
  FaceIDManager::Destroy();
  DataManager::Destroy();
  SaveImageManager::Destroy();
  ConfigManager::Destroy();
  Singleton<SharedManager>::Destroy();
}

#endif  // TESTS_SUPPORT_MONITORING_SINGLETONS_H_
