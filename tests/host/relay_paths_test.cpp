// The relay's list of cloud calls against the cloud service's own route table: a call added to
// one and not the other would be refused by the relay (404) or forwarded to a path that is none.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "relay.hpp"
#include "service.hpp"

namespace lanjian {
namespace {

TEST(RelayPaths, AreTheCloudServicesRoutes) {
  const std::set<std::string> relayed(server::kCloudPaths.begin(), server::kCloudPaths.end());
  const std::vector<std::string> routes = cloud::api_paths();
  const std::set<std::string> served(routes.begin(), routes.end());
  EXPECT_EQ(relayed.size(), server::kCloudPaths.size()) << "a path listed twice";
  EXPECT_EQ(relayed, served);
  EXPECT_EQ(served.count(std::string(server::kAiPath)), 0u);
}

}  // namespace
}  // namespace lanjian
