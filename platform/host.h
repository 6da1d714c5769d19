// Facts about the host that the agent reports or prints.
//
// Values that travel to the management server keep the product's fixed
// platform identity; texts meant for a person describe the machine we run on.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Platform code and text sent to the management server.
constexpr std::uint32_t platform_code = 0x01800000;
constexpr const char* platform_text = "unix-freebsd-64";

// Name of the running operating system ("Linux"), from uname.
std::string system_name();
// Release of the running kernel, from uname.
std::string system_release();

}  // namespace platform
