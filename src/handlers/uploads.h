#pragma once

#include <string>

namespace handlers {

// The directory posts' images are written to and /uploads/ serves: UPLOADS_DIR, "uploads" when unset or
// empty. Instances that share one directory serve each other's images.
std::string UploadsDir();

}  // namespace handlers
