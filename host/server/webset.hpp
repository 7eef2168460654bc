// The web content set compiled into the executable (library lanjian_webset).
#pragma once

#include <memory>

#include "content_set.hpp"

namespace lanjian::server {

// Views over the embedded members, built once; the bytes are never copied.
std::shared_ptr<const ContentSet> embedded_content();

}  // namespace lanjian::server
