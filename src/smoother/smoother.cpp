#include "smoother/smoother.h"

#include <cmath>

namespace brimlet::smoother {

double AB::Filter1(double sample) {
  s_pred = s_est + v_est;
  aberr = sample - s_pred;
  s_est = s_pred + alpha * aberr;
  v_est = v_est + beta * aberr;
  return s_est;
}

uint32_t AB::Filter(double sample) {
  // A conversion out of range is undefined in C++; clamp to the type.
  const double e = Filter1(sample);
  if (!(e > 0)) return 0;
  if (e >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(e);
}

void AB::UpdateAlphaBeta(double a) {
  alpha = a;
  const double a2 = a * a;
  beta = 0.8 * (2 - a2 - 2 * std::sqrt(1 - a2)) / a2;
}

void AB::Init(double value) {
  s_pred = value;
  s_est = value;
  v_est = 0;
}

AB NewAB() {
  AB f;
  f.UpdateAlphaBeta(0.8);
  f.s_est = 5.0;
  return f;
}

}  // namespace brimlet::smoother
