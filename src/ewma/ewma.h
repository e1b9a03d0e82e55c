// Exponentially weighted moving averages behind one interface: the fixed
// age-30 average and the variable one with its own decay and a warm-up of
// ten samples. Both also smooth the absolute deviation of the samples from
// the average, which the RTT estimator turns into its time-out.
//
//   auto avg = NewMovingAverage(15);   // decay 0.125, warm-up of ten samples
//   avg->Add(sample);
//   double v = avg->Value();           // 0 until the 11th sample (or a Set)
//
// Nothing here locks or allocates after construction: each average belongs
// to one owner, which serialises its use.
#pragma once

#include <cstdint>
#include <memory>

namespace brimlet::ewma {

// Weights of an age-30 average, used for every deviation whatever the
// average's own decay.
inline constexpr double kDecay = 2.0 / (30 + 1);
inline constexpr double kKeep = 1 - kDecay;
inline constexpr uint8_t kWarmupSamples = 10;

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double sample) = 0;
  virtual double Age() const = 0;
  virtual double Delta() const = 0;
  virtual void Set(double value) = 0;
  virtual double Value() const = 0;
};

// The average of fixed age 30; a value of exactly 0 means no sample yet.
class SimpleEWMA final : public MovingAverage {
 public:
  void Add(double sample) override;
  double Age() const override { return 30; }
  double Delta() const override { return delta_; }
  void Set(double value) override { value_ = value; }
  double Value() const override { return value_; }

 private:
  double value_ = 0;
  double delta_ = 0;
};

// An average with its own decay; Value reads 0 during the warm-up (the
// first ten samples, which it averages plainly).
class VariableEWMA final : public MovingAverage {
 public:
  VariableEWMA(double decay, double age) : decay_(decay), age_(age) {}
  void Add(double sample) override;
  double Age() const override { return age_; }
  double Delta() const override { return delta_; }
  // Ends the warm-up at once.
  void Set(double value) override;
  double Value() const override;

  double Decay() const { return decay_; }

 private:
  double decay_;
  double value_ = 0;  // the running sum during warm-up
  double delta_ = 0;
  uint8_t count_ = 0;
  double age_;
};

// Age exactly 30 gives a SimpleEWMA, any other a VariableEWMA of decay
// 2 / (age + 1).
std::unique_ptr<MovingAverage> NewMovingAverage(double age);

}  // namespace brimlet::ewma
