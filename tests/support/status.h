// Status codes by name in test failures: EXPECT_DD(DD_ERR_NOT_INIT, DDInit(...))
// reports "DDInit(...) returned DD_OK (0x0), expected DD_ERR_NOT_INIT (0x1082)".
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace vtt {

// "DD_ERR_NOT_INIT (0x1082)"; codes that are not the library's own are
// shown as numbers.
std::string StatusName(uint32_t status);

inline ::testing::AssertionResult StatusIs(const char *expectedExpr, const char *callExpr,
                                           uint32_t expected, uint32_t actual) {
    (void)expectedExpr;
    if (expected == actual) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << callExpr << " returned " << StatusName(actual)
                                         << ", expected " << StatusName(expected);
}

} // namespace vtt

#define EXPECT_DD(expected, call) EXPECT_PRED_FORMAT2(::vtt::StatusIs, expected, call)
#define ASSERT_DD(expected, call) ASSERT_PRED_FORMAT2(::vtt::StatusIs, expected, call)
