// Reads the components' configuration files in standalone mode.
#pragma once

#include "agent/core/subsystem.h"

class file_reader_t : public subsystem_base_t<fr_name> {};

// New, not yet configured; the caller takes the first reference.
file_reader_t* create_file_reader(agent_t& agent);
