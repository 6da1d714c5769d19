// Names of the subsystems that the agent creates through their factories, in
// one place, so that they stay when a placeholder gives way to its subsystem.
#include "agent/core/subsystem.h"

const char dh_name[] = "Data holder";
const char fr_name[] = "Config file reader";
const char mc_name[] = "Monitor client";
const char pm_name[] = "Process manager";
const char hsm_name[] = "HTTP stat manager";
const char msgq_name[] = "Message queue";
const char backend_name[] = "Backend manager";
const char conn_name[] = "KS connector";
const char sm_name[] = "Status monitor";
const char upd_name[] = "Updater";
const char bm_name[] = "Virus bases manager";
const char ck_name[] = "Client keeper";
const char sch_name[] = "Scheduler";
const char server_name[] = "Server";
const char rozad_name[] = "Enterprise scan manager";
const char q_mgr_name[] = "Quarantine manager";
