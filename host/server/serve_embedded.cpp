/*
 * Forwards to the two-argument serve with the compiled-in content set.
 */
#include "serve.hpp"
#include "webset.hpp"

namespace lanjian::server {

ServeResult serve(const ServeOptions& options) { return serve(options, embedded_content()); }

}  // namespace lanjian::server
