#pragma once

namespace testpg {

// A TCP port on 127.0.0.1 that nothing listened on a moment ago (0 when none could be found).
int FreeLocalPort();

}  // namespace testpg
