#pragma once
// SharedState: the record handed to every long-running task and every relay connection.
// Copying it adds one reference to each shared part and copies nothing else, so every copy
// shares one database, one authorisation slot and one cron queue.
#include <memory>

#include "storage/vorl.h"

namespace tallowbrine {

class AuthSlot;
class CronQueue;

struct SharedState {
  storage::Storage database;
  // Empty at start; filled once by get_auth_service.
  std::shared_ptr<AuthSlot> auth;
  std::shared_ptr<CronQueue> cron_queue;
};

}  // namespace tallowbrine
