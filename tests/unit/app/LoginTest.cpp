#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <unistd.h>

#include "app/Login.h"

using namespace carwatch;
namespace fs = std::filesystem;

namespace {

Settings fleetSettings() {
  Settings s;
  s.clientId = "app id&1";
  s.redirectUri = "https://example.com/cb?x=1";
  s.endpoints.authorizeUrl = "https://auth.example";
  return s;
}

}  // namespace

TEST(Login, AuthorizationUrl) {
  EXPECT_EQ(authorizationUrl(fleetSettings(), "st-1", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"),
            "https://auth.example/oauth2/v3/authorize?response_type=code&client_id=app%20id%261"
            "&redirect_uri=https%3A%2F%2Fexample.com%2Fcb%3Fx%3D1"
            "&scope=openid%20offline_access%20vehicle_device_data&state=st-1"
            "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
            "&code_challenge_method=S256");
}

TEST(Login, PastedLines) {
  const std::string state = "s-42";
  struct Case {
    const char* pasted;
    std::string code;   // "" when refused
    std::string error;  // the refusal's start
  } cases[] = {
      {"https://example.com/cb?code=NA_abc123&state=s-42&issuer=https%3A%2F%2Fauth.tesla.com",
       "NA_abc123", ""},
      {"  https://example.com/cb?state=s-42&code=NA_abc123#frag \r\n", "NA_abc123", ""},
      {"https://example.com/cb?x=1&code=a%2Bb%20c&state=s%2D42", "a+b c", ""},
      {"code=NA_abc123&state=s-42", "NA_abc123", ""},
      {"NA_abc123", "NA_abc123", ""},
      {" NA_abc123\n", "NA_abc123", ""},
      {"https://example.com/cb?code=NA_abc123&state=other", "", "wrong state"},
      {"https://example.com/cb?code=NA_abc123", "", "wrong state"},
      {"https://example.com/cb?code=NA_abc123&state=s-42x", "", "wrong state"},
      {"https://example.com/cb?code=NA_abc123&state=s-4%", "", "wrong state"},
      {"https://example.com/cb?error=access_denied&error_description=The+user+said+no&state=s-42",
       "", "the sign-in was refused: access_denied (The user said no)"},
      {"https://example.com/cb?error=login_required", "", "the sign-in was refused: login_required"},
      {"https://example.com/cb?state=s-42", "", "the pasted address has no code"},
      {"https://example.com/cb?code=&state=s-42", "", "the pasted address has no code"},
      {"", "", "nothing was pasted"},
      {"  \r\n", "", "nothing was pasted"},
      {"two words", "", "that is neither"},
  };
  for (const auto& c : cases) {
    const auto r = readPasted(c.pasted, state);
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<PastedCode>(r)) << c.pasted;
      EXPECT_EQ(std::get<PastedCode>(r).code, c.code) << c.pasted;
    } else {
      ASSERT_TRUE(std::holds_alternative<PasteError>(r)) << c.pasted;
      EXPECT_TRUE(std::get<PasteError>(r).message.starts_with(c.error))
          << c.pasted << ": " << std::get<PasteError>(r).message;
    }
  }
}

// Refusals that need no network: one line on the error output, a non-zero status, no file.
TEST(Login, RefusedBeforeAnyRequest) {
  const fs::path file = fs::temp_directory_path() / ("carwatch-login-" + std::to_string(::getpid()));
  fs::remove(file);
  Settings noClient = fleetSettings();
  noClient.clientId.reset();
  Settings ownerApi = fleetSettings();
  ownerApi.clientId = "ownerapi";
  Settings noRedirect = fleetSettings();
  noRedirect.redirectUri.clear();
  struct Case {
    const char* name;
    Settings settings;
    std::string input;
    int status;
    std::string error;
  } cases[] = {
      {"no CLIENT_ID", noClient, "code\n", 2, "carwatch login: signing in is for the Fleet API"},
      {"owner API", ownerApi, "code\n", 2, "carwatch login: signing in is for the Fleet API"},
      {"no REDIRECT_URI", noRedirect, "code\n", 2, "carwatch login: set REDIRECT_URI"},
      {"end of input", fleetSettings(), "", 1, "carwatch login: nothing was pasted"},
      {"another sign-in's address", fleetSettings(),
       "https://example.com/cb?code=abc&state=not-this-one\n", 1, "carwatch login: wrong state"},
      {"refused at the sign-in page", fleetSettings(),
       "https://example.com/cb?error=access_denied\n", 1,
       "carwatch login: the sign-in was refused: access_denied"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out, err;
    EXPECT_EQ(runLogin(c.settings, in, out, err, {}, TokenStore(file)), c.status) << c.name;
    const std::string error = err.str();
    EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << c.name;
    // The address is shown only when a sign-in can start.
    EXPECT_EQ(out.str().find("/oauth2/v3/authorize?") != std::string::npos, c.status == 1)
        << c.name;
    EXPECT_FALSE(fs::exists(file)) << c.name;
  }
}

// check and login write the token file, register the key pair, with the rights of whoever runs
// them: a run by another user than the directory's owner is refused, naming whom to run it as.
TEST(Login, ARunByAnotherUserThanTheDirectorysOwnerIsRefused) {
  struct Case {
    const char* command;
    unsigned runBy;
    const char* runByName;
    unsigned owner;
    const char* ownerName;
    const char* refusal;  // nullptr: allowed
  } cases[] = {
      {"check", 0, "root", 998, "carwatch",
       "carwatch check: /var/lib/carwatch belongs to carwatch; run as root, this would leave the "
       "service a token file it cannot read. Run it as carwatch: sudo -u carwatch carwatch "
       "check, or runuser -u carwatch -- carwatch check"},
      {"login", 1000, "alice", 998, "carwatch",
       "carwatch login: /var/lib/carwatch belongs to carwatch; run as alice, this would leave "
       "the service a token file it cannot read. Run it as carwatch: sudo -u carwatch carwatch "
       "login, or runuser -u carwatch -- carwatch login"},
      {"register", 0, "root", 998, "carwatch",
       "carwatch register: /var/lib/carwatch belongs to carwatch; run as root, this would leave "
       "the service a private key it cannot read. Run it as carwatch: sudo -u carwatch carwatch "
       "register, or runuser -u carwatch -- carwatch register"},
      {"check", 998, "carwatch", 998, "carwatch", nullptr},
      {"check", 0, "root", 0, "root", nullptr},
      // A directory of root's is no service's own: the check goes on and says what it finds.
      {"check", 1000, "alice", 0, "root", nullptr},
  };
  for (const auto& c : cases) {
    const auto refusal = otherUsersDirectory(c.command, c.runBy, c.runByName, c.owner,
                                             c.ownerName, "/var/lib/carwatch");
    if (c.refusal)
      EXPECT_EQ(refusal.value_or("(allowed)"), c.refusal);
    else
      EXPECT_EQ(refusal, std::nullopt) << c.runByName << " in " << c.ownerName << "'s";
  }
}
