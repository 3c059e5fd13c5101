#pragma once
// The camera endpoints: devices and configured cameras, add, change and remove, the
// latest picture and the live preview stream.
#include "velkor_tandrel/server/http_types.hpp"

namespace velkor::cameras {
class CameraManager;
}

namespace velkor::api {

void add_camera_routes(server::Router& router, cameras::CameraManager& manager);

}  // namespace velkor::api
