#include "vehicle/TokenRefresh.h"

#include <algorithm>
#include <chrono>

namespace carwatch {

using namespace std::chrono_literals;

RefreshOutcome refreshOutcomeOf(long status) {
  if (status == 200) return RefreshOutcome::Done;
  if (status == 400 || status == 401) return RefreshOutcome::Refused;
  if (status >= 400 && status < 500 && status != 408 && status != 429)
    return RefreshOutcome::Rejected;
  return RefreshOutcome::Failed;
}

std::optional<Micros> earlyRefreshAfter(std::optional<Micros> lifetime) {
  if (!lifetime || *lifetime >= 8h) return std::nullopt;
  return std::max<Micros>(*lifetime / 4 * 3, 1min);
}

AfterRefresh afterFailedRefresh(RefreshOutcome outcome, int rejectedInARow, bool otherTokenLeft,
                                bool ownerTold) {
  const bool refused = outcome == RefreshOutcome::Refused ||
                       (outcome == RefreshOutcome::Rejected &&
                        rejectedInARow >= rejectionsMakingARefusal);
  if (!refused) return AfterRefresh::RetrySoon;
  if (otherTokenLeft) return AfterRefresh::TryOtherToken;
  return ownerTold ? AfterRefresh::WaitForRound : AfterRefresh::TellOwner;
}

}  // namespace carwatch
