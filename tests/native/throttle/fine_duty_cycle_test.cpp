#include "throttle/throttle_internal.h"

#include <gtest/gtest.h>

namespace {

TEST(FineDutyCycleTest, Placeholder) {}

} // namespace
