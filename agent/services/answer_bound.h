// How large the answer to a request to the agent's IPC server can be at
// most, told to the server's pool before the answer is made, so that room
// for it is reserved first.
#pragma once

#include <cstddef>
#include <cstdint>

class client_keeper_t;

// The bound for a whole request (its bytes, command id first): for a Config
// request (command id config_id) what the client keeper bounds for the
// component it names, its fields read as the request's handler is given
// them; 0 for the other requests, whose answers are small, and for bytes no
// handler would take. With `parameters`, how many parameters making the
// answer holds at most (0 where the bound is 0).
std::uint64_t request_answer_bound(client_keeper_t* keeper, std::uint32_t config_id, const char* data,
                                   std::size_t size, std::uint64_t* parameters = nullptr);
