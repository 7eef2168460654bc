// cloud/openapi.yaml describes exactly the calls of the service's route table.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "service.hpp"

namespace lanjian::cloud {
namespace {

// The keys under `paths:`, which the description writes two spaces in.
std::vector<std::string> described_paths() {
  std::ifstream in(LANJIAN_OPENAPI_FILE);
  EXPECT_TRUE(in) << LANJIAN_OPENAPI_FILE;
  const std::regex path_key("^  (/[^:]*):\\s*$");
  std::vector<std::string> out;
  bool in_paths = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != ' ') in_paths = line.rfind("paths:", 0) == 0;
    std::smatch m;
    if (in_paths && std::regex_match(line, m, path_key)) out.push_back(m[1]);
  }
  return out;
}

TEST(OpenApi, DescribesEveryRouteAndNoOther) {
  auto described = described_paths();
  auto routes = api_paths();
  std::sort(described.begin(), described.end());
  std::sort(routes.begin(), routes.end());
  EXPECT_EQ(described, routes);
  for (const auto& p : routes) EXPECT_TRUE(is_api_path(p)) << p;
}

}  // namespace
}  // namespace lanjian::cloud
