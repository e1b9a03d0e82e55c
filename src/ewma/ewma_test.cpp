#include "ewma/ewma.h"

#include <gtest/gtest.h>

namespace brimlet::ewma {
namespace {

TEST(MovingAverage, Weights) {
  // The deviation weights, exactly as doubles.
  EXPECT_EQ(kDecay, 0.06451612903225806);
  EXPECT_EQ(kKeep, 0.935483870967742);
}

TEST(SimpleEWMA, FirstSampleThenBlend) {
  SimpleEWMA a;
  a.Add(10);
  EXPECT_EQ(a.Value(), 10);
  EXPECT_EQ(a.Delta(), 0);
  a.Add(41);
  EXPECT_EQ(a.Value(), 12);
  EXPECT_EQ(a.Delta(), 58.0 / 31);
  EXPECT_EQ(a.Age(), 30);
  // A value of exactly 0 takes the next sample as its first.
  a.Set(0);
  a.Add(7);
  EXPECT_EQ(a.Value(), 7);
  EXPECT_EQ(a.Delta(), 58.0 / 31);  // the deviation is left as it was
}

TEST(NewMovingAverage, PicksTheKindByAge) {
  auto fixed = NewMovingAverage(30);
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(fixed.get()), nullptr);
  EXPECT_EQ(fixed->Age(), 30);
  auto var = NewMovingAverage(15);
  auto* v = dynamic_cast<VariableEWMA*>(var.get());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Decay(), 0.125);
  EXPECT_EQ(v->Age(), 15);
  EXPECT_EQ(v->Value(), 0);
  EXPECT_EQ(v->Delta(), 0);
}

TEST(VariableEWMA, WarmUpThenBlend) {
  VariableEWMA v(0.125, 15);
  for (int i = 0; i < 10; ++i) {
    v.Add(8);
    EXPECT_EQ(v.Value(), 0) << "sample " << i + 1;
    EXPECT_EQ(v.Delta(), 0);
  }
  v.Add(16);
  EXPECT_EQ(v.Value(), 9);
  EXPECT_EQ(v.Delta(), 14.0 / 31);
  // The deviation keeps the age-30 weights whatever the decay.
  v.Add(9);
  EXPECT_EQ(v.Value(), 9);
  EXPECT_EQ(v.Delta(), 14.0 / 31 * kKeep);
}

TEST(VariableEWMA, SetEndsTheWarmUp) {
  VariableEWMA v(0.125, 15);
  v.Add(100);
  v.Add(200);
  v.Add(300);
  v.Set(5);
  EXPECT_EQ(v.Value(), 5);
  v.Add(13);
  EXPECT_EQ(v.Value(), 5 * 0.875 + 13 * 0.125);
  // A Set after the warm-up changes only the value.
  v.Set(2);
  EXPECT_EQ(v.Value(), 2);
}

TEST(VariableEWMA, WarmUpMeanOfUnevenSamples) {
  // The 11th sample blends into the plain mean of the first ten.
  VariableEWMA v(0.5, 3);
  double sum = 0;
  for (int i = 1; i <= 10; ++i) {
    v.Add(i);
    sum += i;
  }
  v.Add(0);
  EXPECT_EQ(v.Value(), (sum / 10) * 0.5);
}

}  // namespace
}  // namespace brimlet::ewma
