// The ini-style files in which the suite's components keep their settings
// in standalone mode, turned into one flat key -> value map.
#pragma once

#include <string>

#include "agent/core/app_config.h"
#include "agent/core/regex_map.h"

namespace comp_config {

// Adds the file's content to out:
// - "name = value" lines under "Section/name" (a repeated key collects its
//   values separated by ","; quotes stay in the value, a backslash takes the
//   next character as is or continues the value on the next line);
// - a section whose name matches one of rules, header included, as one raw
//   text under the rule's target;
// - with mime on, the "MimeStart" .. "MimeEnd" blocks as raw text under
//   "_MIME_RULES".
// Throws std::runtime_error "Failed to read file <path>: <cause>" (out untouched) or
// "Parse error at line <n>: <message>" (out keeps what came before).
void parse(const std::string& path, const regex_map_t& rules, bool mime, app_config_map_t& out);

}  // namespace comp_config
