// The profile folder of the POSIX editions, over the process's environment.
#include <cstdlib>

#include "window/placement.hpp"

namespace lanjian::window {

std::filesystem::path profile_folder() {
  return profile_folder([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace lanjian::window
