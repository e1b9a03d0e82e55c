/*
 * Blends each sample into a running average first, then smooths the sample's distance from that
 * updated average, so the two steps cannot be swapped.
 */
#include "ewma/ewma.h"

#include <cmath>

namespace brimlet::ewma {

void SimpleEWMA::Add(double sample) {
  if (value_ == 0) {
    value_ = sample;
    return;
  }
  value_ = value_ * kKeep + sample * kDecay;
  delta_ = delta_ * kKeep + std::fabs(sample - value_) * kDecay;
}

void VariableEWMA::Add(double sample) {
  if (count_ < kWarmupSamples) {
    ++count_;
    value_ += sample;
    delta_ = 0;
    return;
  }
  if (count_ == kWarmupSamples) {
    count_ = kWarmupSamples + 1;
    // Turns the sum into a mean once: ten samples of 8 give 80 / 10 = 8.
    value_ = value_ / kWarmupSamples;
  }
  value_ = value_ * (1 - decay_) + sample * decay_;
  delta_ = delta_ * kKeep + std::fabs(sample - value_) * kDecay;
}

void VariableEWMA::Set(double value) {
  value_ = value;
  // Passing the warm-up count also keeps Add from dividing the set value by ten.
  if (count_ <= kWarmupSamples) count_ = kWarmupSamples + 1;
}

double VariableEWMA::Value() const {
  return count_ <= kWarmupSamples ? 0 : value_;
}

std::unique_ptr<MovingAverage> NewMovingAverage(double age) {
  if (age == 30) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(2 / (age + 1), age);
}

}  // namespace brimlet::ewma
