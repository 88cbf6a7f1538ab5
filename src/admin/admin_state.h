#pragma once
// AdminState: what every admin route shares. Copying it takes a reference on each shared
// part (the access-control implementation, the database, the authorisation slot, the cron
// queue); nothing is locked and nothing is read.
#include "admin/admin_auth.h"
#include "shared_state.h"

namespace tallowbrine::admin {

struct AdminState {
  AdminAuthPtr auth_service;
  // The admin task's own copy; the console's topic list scans its database.
  SharedState shared_state;
};

}  // namespace tallowbrine::admin
