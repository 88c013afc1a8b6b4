#include "handlers/handlers.h"

namespace handlers {

NavFlags getNavFlags(std::int64_t role) {
    return {role == 1, role == 2 || role == 3};
}

}  // namespace handlers
