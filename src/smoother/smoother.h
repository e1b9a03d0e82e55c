// The alpha-beta tracking filter that predicts the next round-trip time
// from the smoothed samples.
//
//   AB f = NewAB();          // alpha 0.8, s_est 5
//   f.Init(first_rtt);
//   double next = f.Filter1(smoothed_rtt);
//
// No lock: the filter belongs to its estimator, which serialises its use.
#pragma once

#include <cstdint>

namespace brimlet::smoother {

struct AB {
  double alpha = 0;
  double beta = 0;
  double s_est = 0;
  double v_est = 0;
  double s_pred = 0;
  double aberr = 0;

  // One step; the new estimate.
  double Filter1(double sample);
  // The same step; the estimate truncated toward zero (as uint32).
  uint32_t Filter(double sample);
  // alpha = a, beta = 0.8 * (2 - a^2 - 2 sqrt(1 - a^2)) / a^2. Meant for
  // 0 < |a| <= 1; other values leave beta infinite or NaN.
  void UpdateAlphaBeta(double a);
  // Restarts the track at the value (alpha, beta and aberr stay).
  void Init(double value);
};

// alpha 0.8 and the beta UpdateAlphaBeta gives for it, s_est 5.
AB NewAB();

}  // namespace brimlet::smoother
