// The token refresh's decisions: what a token endpoint's status means, when a short-lived access
// token is refreshed early, and what follows an attempt that did not work.

#include <gtest/gtest.h>

#include "vehicle/TokenRefresh.h"

namespace carwatch {
namespace {

using namespace std::chrono_literals;

TEST(TokenRefresh, StatusOutcomes) {
  struct Case {
    long status;
    RefreshOutcome outcome;
  } cases[] = {
      {200, RefreshOutcome::Done},     {400, RefreshOutcome::Refused},
      {401, RefreshOutcome::Refused},  {403, RefreshOutcome::Rejected},
      {404, RefreshOutcome::Rejected}, {405, RefreshOutcome::Rejected},
      {408, RefreshOutcome::Failed},   {429, RefreshOutcome::Failed},
      {499, RefreshOutcome::Rejected}, {500, RefreshOutcome::Failed},
      {503, RefreshOutcome::Failed},   {204, RefreshOutcome::Failed},
      {302, RefreshOutcome::Failed},
  };
  for (const auto& c : cases) EXPECT_EQ(refreshOutcomeOf(c.status), c.outcome) << c.status;
}

// The 7-hour round alone while a token lives 8 hours or more (or does not say); three quarters
// of a shorter life otherwise, never sooner than a minute.
TEST(TokenRefresh, EarlyRefresh) {
  struct Case {
    std::optional<Micros> lifetime;
    std::optional<Micros> early;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {8h, std::nullopt},
      {30 * 24h, std::nullopt},
      {8h - 1s, 6h - 750ms},
      {7h, 5h + 15min},
      {1h, 45min},
      {80s, 1min},
      {1s, 1min},
      {0s, 1min},
  };
  for (const auto& c : cases)
    EXPECT_EQ(earlyRefreshAfter(c.lifetime), c.early)
        << (c.lifetime ? std::to_string(c.lifetime->count()) : "none");
}

TEST(TokenRefresh, AfterAFailedAttempt) {
  using enum RefreshOutcome;
  using enum AfterRefresh;
  struct Case {
    RefreshOutcome outcome;
    int rejectedInARow;
    bool otherTokenLeft;
    bool ownerTold;
    AfterRefresh next;
  } cases[] = {
      {Failed, 0, false, false, RetrySoon},
      {Failed, 0, true, true, RetrySoon},
      {Refused, 0, false, false, TellOwner},
      {Refused, 0, true, false, TryOtherToken},
      {Refused, 0, false, true, WaitForRound},
      {Refused, 0, true, true, TryOtherToken},
      {Rejected, 1, false, false, RetrySoon},
      {Rejected, 2, true, false, RetrySoon},
      {Rejected, 3, false, false, TellOwner},
      {Rejected, 3, true, false, TryOtherToken},
      {Rejected, 4, false, true, WaitForRound},
  };
  for (const auto& c : cases)
    EXPECT_EQ(afterFailedRefresh(c.outcome, c.rejectedInARow, c.otherTokenLeft, c.ownerTold),
              c.next)
        << static_cast<int>(c.outcome) << " " << c.rejectedInARow << " " << c.otherTokenLeft
        << " " << c.ownerTold;
}

}  // namespace
}  // namespace carwatch
