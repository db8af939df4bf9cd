// The placeholder report of a handler that is not written yet.
#include <gtest/gtest.h>

#include "kiv/handlers.hpp"

namespace kiv::cmd {
namespace {

TEST(NotBuilt, SaysSoOnStandardErrorAndFails) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  const int status = not_built("live start");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "kiv: 'live start' is not built yet\n");
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace kiv::cmd
