#pragma once
// The virtual hardware's endpoints: GET /api/virtual, POST /api/virtual/start,
// POST /api/virtual/stop and POST /api/virtual/leader.
// Thread: the handlers run on the event loop, as the virtual hardware requires.
#include "velkor_tandrel/server/http_types.hpp"
#include "velkor_tandrel/virtual/virtual_hardware.hpp"

namespace velkor::virtual_arms {

void add_virtual_routes(server::Router& router, VirtualHardware& hardware);

}  // namespace velkor::virtual_arms
