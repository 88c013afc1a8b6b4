#pragma once

#include <string>

namespace testhttp {

// The bytes a gzip stream stands for; "(not gzip)" when it is not a whole one.
std::string Gunzip(const std::string& bytes);

}  // namespace testhttp
