// Stand-in until agent/core builds this subsystem. Delete this file when
// that library defines the factory below: both together fail the link.
#include "agent/core/file_reader.h"
#include "agent/core/placeholders/placeholder.h"

file_reader_t* create_file_reader(agent_t& a) { return new placeholder_t<file_reader_t>(a); }
