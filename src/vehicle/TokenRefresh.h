#pragma once
// The token refresh's decisions, as pure functions: what a token endpoint's answer means, when
// a refresh is due before the 7-hour round, and what follows an attempt that did not work. The
// monitor carries them out (`TeslaService::refreshNow`).

#include <optional>

#include "platform/Clock.h"

namespace carwatch {

// How a token refresh ended.
enum class RefreshOutcome {
  Done,      // a new access token is in use
  Failed,    // no answer, a 5xx, a 408 or 429, an unusable answer: worth trying again soon
  Refused,   // 400 or 401: the refresh token is expired or revoked; trying again will not help
  Rejected,  // another 4xx (403, 404, ...): a refusal too once it comes three times in a row
};

struct RefreshResult {
  RefreshOutcome outcome = RefreshOutcome::Failed;
  // Done: how long the new access token lives (the answer's `expires_in`), when it says.
  std::optional<Micros> lifetime;
};

// What a token endpoint's status other than 200 means.
RefreshOutcome refreshOutcomeOf(long status);

// When, after a refresh that worked, the next one is due before the 7-hour round: at three
// quarters of the access token's lifetime when it lives less than 8 hours (with 8 hours or more
// the round leaves an hour to spare), never sooner than a minute; nothing otherwise.
std::optional<Micros> earlyRefreshAfter(std::optional<Micros> lifetime);

// Rejected answers in a row that make a refusal.
inline constexpr int rejectionsMakingARefusal = 3;

enum class AfterRefresh {
  RetrySoon,      // after the growing retry delay
  TryOtherToken,  // the other refresh token, at once, before the owner is told
  TellOwner,      // the refresh token is refused; then as WaitForRound
  WaitForRound,   // nothing before the next 7-hour round
};
// What follows an attempt that did not work. `rejectedInARow` counts this attempt when it was
// Rejected; `otherTokenLeft`: a different refresh token that has not been refused is at hand;
// `ownerTold`: the owner already knows that the refresh token is refused.
AfterRefresh afterFailedRefresh(RefreshOutcome outcome, int rejectedInARow, bool otherTokenLeft,
                                bool ownerTold);

}  // namespace carwatch
