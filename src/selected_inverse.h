// Exact variances of the centred log-strengths on comparison graphs of small
// bandwidth: chains, rings and skill-matched leagues, whose covariances are
// dominated by their slowest modes, so that a stochastic estimate of the
// diagonal needs many probes and deflated directions there. Numbered in
// reverse Cuthill-McKee order, the information of such a graph is a band
// matrix of half-width b; its Cholesky factor stays in the band, and
// Takahashi's recurrence gives the inverse's entries within the band from it,
// the diagonal among them, in O(K b^2) time and O(K b) memory.
#ifndef QUORVANE_SELECTED_INVERSE_H
#define QUORVANE_SELECTED_INVERSE_H

#include "standard_errors.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvane {

// The items of M's graph in reverse Cuthill-McKee order (each connected part
// from a pseudo-peripheral item), and the half-width of M's band in it.
struct BandOrder {
  std::vector<std::uint32_t> order;
  std::size_t bandwidth = 0;
};
BandOrder band_order(const Information& M);

// Whether the band route is worth taking: its memory (two bands of K (b + 1)
// values) and time within limits, its time no more than the stochastic
// estimate's.
bool band_affordable(const Information& M, const BandOrder& band);

// diag(C V C), C the centring, for V = M^-1 or, when M is singular, any
// generalised inverse (M with the last item of the order grounded): exact, in
// M's units. False when M is not positive definite (beyond the constant
// vector, when it is singular): the caller then estimates.
bool banded_centred_variances(const Information& M, const BandOrder& band, arma::vec& variance);

// The variances a'V a of the contrasts a = e_first - e_second through the
// same factor, one forward substitution each from the contrast's first entry
// in band order; false as above.
bool banded_contrast_variances(const Information& M, const BandOrder& band, const std::vector<std::uint32_t>& first,
                               const std::vector<std::uint32_t>& second, arma::vec& variance);

}  // namespace quorvane

#endif
