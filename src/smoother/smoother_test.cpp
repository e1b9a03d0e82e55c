/*
 * Checks the tracking filter with exact floating-point equality, so rewriting a formula in an
 * algebraically equal form can change the last bit and fail these tests.
 */
#include "smoother/smoother.h"

#include <gtest/gtest.h>

namespace brimlet::smoother {
namespace {

TEST(AB, NewAB) {
  AB f = NewAB();
  EXPECT_EQ(f.alpha, 0.8);
  EXPECT_EQ(f.beta, 0.20000000000000015);
  EXPECT_EQ(f.s_est, 5.0);
  EXPECT_EQ(f.v_est, 0);
  EXPECT_EQ(f.s_pred, 0);
  EXPECT_EQ(f.aberr, 0);
}

TEST(AB, UpdateAlphaBeta) {
  AB f;
  f.UpdateAlphaBeta(0.8);
  EXPECT_EQ(f.beta, 0.20000000000000015);
  f.UpdateAlphaBeta(1);
  EXPECT_EQ(f.alpha, 1);
  EXPECT_EQ(f.beta, 0.8);
}

// The first step predicts 5 + 0 = 5 and misses by 5, giving the estimate 5 + 0.8 * 5 = 9 and the
// velocity 0.2 * 5 = 1. The second predicts 9 + 1 = 10, exactly the sample.
TEST(AB, FilterStep) {
  AB f{.alpha = 0.8, .beta = 0.2, .s_est = 5.0};
  EXPECT_EQ(f.Filter1(10), 9);
  EXPECT_EQ(f.s_pred, 5);
  EXPECT_EQ(f.aberr, 5);
  EXPECT_EQ(f.v_est, 1);
  // The next step predicts from the estimate and its velocity.
  EXPECT_EQ(f.Filter(10), 10u);
  EXPECT_EQ(f.s_pred, 10);
}

TEST(AB, FilterTruncatesAndClamps) {
  AB f{.alpha = 1, .beta = 0};
  EXPECT_EQ(f.Filter(7.9), 7u);
  EXPECT_EQ(f.s_est, 7.9);
  f.Init(0);
  EXPECT_EQ(f.Filter(-3), 0u);
  f.Init(0);
  EXPECT_EQ(f.Filter(1e12), UINT32_MAX);
}

TEST(AB, InitKeepsGains) {
  AB f = NewAB();
  f.Filter1(20);
  const double aberr = f.aberr;
  f.Init(3);
  EXPECT_EQ(f.s_pred, 3);
  EXPECT_EQ(f.s_est, 3);
  EXPECT_EQ(f.v_est, 0);
  EXPECT_EQ(f.alpha, 0.8);
  EXPECT_EQ(f.beta, 0.20000000000000015);
  EXPECT_EQ(f.aberr, aberr);
}

}  // namespace
}  // namespace brimlet::smoother
