// The rules of the sign-in pages that are tables: the site's refusal reasons,
// the e-mail and password rules, and the forms a pasted reset link comes in.
#include <gtest/gtest.h>

#include "app/auth.h"
#include "app/fault.h"
#include "platform/api_error.h"

namespace {

// Builds the site's API error with a fixed message, so a test can tell whether the site's wording
// survived mapping.
base::Error apiError(int status, std::string reason, bool uncertain = false) {
  platform::APIError e;
  e.Status = status;
  e.Reason = std::move(reason);
  e.Message = "站点说的话";
  e.Uncertain = uncertain;
  return platform::MakeAPIError(e);
}

TEST(SiteFault, AKnownReasonBecomesItsLowerCaseCodeAndSentence) {
  // A known reason, in whatever case the site spells it, becomes the code
  // the page translates (the reason in lower case) with its sentence; the
  // site's own wording is dropped. Chosen from each family of reasons.
  struct Case {
    const char* sent;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"INVALID_CREDENTIALS", "invalid_credentials", "邮箱或密码不对。"},
      {"email_exists", "email_exists", "这个邮箱已经注册过了，直接登录就行。"},
      {"Invalid_Verify_Code", "invalid_verify_code", "验证码不对或已过期，请重新获取。"},
      {"INVALID_RESET_TOKEN", "invalid_reset_token", "重设链接无效或已过期，请重新找回密码。"},
      {"PROMO_CODE_MAX_USED", "promo_code_max_used", "这个优惠码已经被领完了。"},
      {"INVITATION_CODE_REQUIRED", "invitation_code_required", "需要邀请码才能注册。"},
      {"SERVICE_UNAVAILABLE", "service_unavailable", "服务暂时不可用，请稍后再试。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    // siteFault maps a site error; AsFault gives the app Fault inside it, or null if there is
    // none.
    base::Error mapped = app::siteFault(apiError(400, c.sent));
    const app::Fault* f = app::AsFault(mapped);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Code, c.code);
    EXPECT_EQ(f->Message, c.message);
    EXPECT_EQ(mapped.Message(), c.message);
    // reasonMessage gives the same sentence straight from the reason text, in any letter case.
    EXPECT_EQ(app::reasonMessage(c.sent), c.message);
  }
  // Only whole reasons count: a longer, shorter or padded one, or none, is
  // no known reason, and the site's error comes back as it was.
  for (const char* unknown : {"INVALID_CREDENTIALS_2", "INVALID_CREDENTIAL", " INVALID_CREDENTIALS", "", "NOT_A_REASON"}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(app::reasonMessage(unknown), "");
    base::Error err = app::siteFault(apiError(400, unknown));
    EXPECT_EQ(app::AsFault(err), nullptr);
    EXPECT_EQ(err.Message(), "站点说的话");
  }
}

TEST(SiteFault, CaptchaRateLimitAndEverythingElse) {
  const std::string captcha = "站点要求先完成人机验证，App 里做不了，请到网站上操作。";
  const std::string frequent = "操作太频繁了，请稍后再试。";
  struct Case {
    const char* what;
    int status;
    const char* reason;
    const char* code;  // empty: the error comes back unchanged
    std::string message;
  };
  // A captcha match comes before every other rule, so CAPTCHA_TOO_FREQUENT at 429 becomes
  // website_required; turnstile counts only at the start of the reason, captcha anywhere. A known
  // reason outranks the 429 status, and a reason-less 401 or 502 comes back unchanged.
  const Case cases[] = {
      {"turnstile reason", 400, "TURNSTILE_VERIFICATION_FAILED", "website_required", captcha},
      {"turnstile reason in lower case", 400, "turnstile_token_missing", "website_required", captcha},
      {"captcha anywhere in the reason", 403, "ALIYUN_Captcha_Required", "website_required", captcha},
      {"captcha before a known reason shape", 429, "CAPTCHA_TOO_FREQUENT", "website_required", captcha},
      {"rate limited", 429, "RATE_LIMITED", "too_frequent", frequent},
      {"rate limited without reason", 429, "", "too_frequent", frequent},
      {"a known reason beats the status", 429, "VERIFY_CODE_TOO_FREQUENT", "verify_code_too_frequent",
       "发送太频繁了，请稍等一会儿再试。"},
      {"unknown reason", 400, "PASSWORD_TOO_SHORT", "", ""},
      {"turnstile not at the start", 400, "NO_TURNSTILE_", "", ""},
      {"unknown 401 stays a lost session", 401, "", "", ""},
      {"server trouble", 502, "", "", ""},
  };
  for (const auto& c : cases) {
    base::Error original = apiError(c.status, c.reason);
    base::Error mapped = app::siteFault(original);
    // An empty code means the mapping must hand back the very same error.
    if (std::string(c.code).empty()) {
      EXPECT_TRUE(mapped.SameAs(original)) << c.what;
      continue;
    }
    const app::Fault* f = app::AsFault(mapped);
    ASSERT_NE(f, nullptr) << c.what;
    EXPECT_EQ(f->Code, c.code) << c.what;
    EXPECT_EQ(f->Message, c.message) << c.what;
  }
  base::Error plain = base::Error::New("磁盘满了");
  EXPECT_TRUE(app::siteFault(plain).SameAs(plain)) << "not a site error";
  // A null error maps to a null error.
  EXPECT_FALSE(app::siteFault({})) << "no error stays no error";
}

TEST(SiteFault, WrongPasswordIsNotALostSession) {
  // The site answers a wrong password with HTTP 401; the mapped failure must
  // not carry that status along, or the bridge would report a lost session.
  base::Error mapped = app::siteFault(apiError(401, "INVALID_CREDENTIALS"));
  // The mapped error no longer carries the site's API error, and with it the 401 status.
  EXPECT_EQ(platform::AsAPIError(mapped), nullptr);
  EXPECT_EQ(app::AsFault(mapped)->Code, "invalid_credentials");
}

// Only one trailing ideographic full stop is dropped: "。。" keeps one, an ASCII "." stays, and a
// lone "。" becomes empty.
TEST(Why, DropsOneFullStop) {
  EXPECT_EQ(app::inSentence(base::Error::New("钥匙串锁着。")), "钥匙串锁着");
  EXPECT_EQ(app::inSentence(base::Error::New("两个。。")), "两个。");
  EXPECT_EQ(app::inSentence(base::Error::New("没有句号")), "没有句号");
  EXPECT_EQ(app::inSentence(base::Error::New("end.")), "end.");
  EXPECT_EQ(app::inSentence(base::Error::New("。")), "");
}

// Blanks, including the ideographic space, are trimmed; one @ with a non-empty part on each side
// is required, and no blank inside. The domain needs an inner dot: "a@.b.c" is kept while
// "ada@.test" and "ada@site." are refused.
TEST(InputRules, EmailAddresses) {
  struct Case {
    const char* typed;
    const char* kept;  // nullptr: refused
  };
  const Case cases[] = {
      {"ada@site.test", "ada@site.test"},
      {"  ada@site.test \t\n", "ada@site.test"},
      {"\u3000ada@site.test\u3000", "ada@site.test"},
      {"a@b.c", "a@b.c"},
      {"a.b+tag@mail.example.com", "a.b+tag@mail.example.com"},
      {"用户@例子.中国", "用户@例子.中国"},
      {"a@.b.c", "a@.b.c"},
      {"", nullptr},
      {"   ", nullptr},
      {"ada", nullptr},
      {"ada@site", nullptr},
      {"@site.test", nullptr},
      {"ada@", nullptr},
      {"ada@@site.test", nullptr},
      {"ada@site@test.com", nullptr},
      {"ada smith@site.test", nullptr},
      {"ada@site .test", nullptr},
      {"ada@si\tte.test", nullptr},
      {"ada@.test", nullptr},
      {"ada@site.", nullptr},
      {"ada@.", nullptr},
  };
  for (const auto& c : cases) {
    // kept starts as "untouched" to show that a refused address leaves the output unchanged.
    std::string kept = "untouched";
    base::Error err = app::accountEmail(c.typed, kept);
    if (c.kept) {
      EXPECT_FALSE(err) << c.typed;
      EXPECT_EQ(kept, c.kept) << c.typed;
    } else {
      ASSERT_TRUE(err) << c.typed;
      EXPECT_EQ(app::AsFault(err)->Code, "invalid_request");
      EXPECT_EQ(err.Message(), "输入格式正确的邮箱");
      EXPECT_EQ(kept, "untouched") << c.typed;
    }
  }
}

// The minimum of six is counted in characters: five Chinese characters (fifteen bytes) and five
// emoji (twenty bytes) are refused, and six blanks pass.
TEST(InputRules, PasswordsCountCharactersNotBytes) {
  struct Case {
    const char* password;
    bool ok;
  };
  const Case cases[] = {
      {"12345", false},
      {"123456", true},
      {"密码太短了", false},   // five characters, fifteen bytes
      {"六个汉字密码", true},  // six characters
      {"🔑🔑🔑🔑🔑", false},    // five characters, twenty bytes
      {"🔑🔑🔑🔑🔑🔑", true},
      {"      ", true},  // blanks are characters; the site decides about them
      {"", false},
  };
  for (const auto& c : cases) {
    base::Error err = app::newPassword(c.password);
    EXPECT_EQ(!err, c.ok) << c.password;
    if (err) {
      EXPECT_EQ(app::AsFault(err)->Code, "invalid_request");
      EXPECT_EQ(err.Message(), "密码至少 6 位");
    }
  }
}

TEST(ResetLink, FormsOfThePastedLink) {
  struct Case {
    const char* what;
    std::string link;
    const char* email;  // nullptr: no complete link
    const char* token;
  };
  const Case cases[] = {
      {"plain link", "https://site.test/reset-password?email=ada%40site.test&token=t0k3n", "ada@site.test", "t0k3n"},
      {"surrounding blanks and a line feed", "  https://site.test/reset?token=abc&email=a@b.c\n", "a@b.c", "abc"},
      {"values trimmed", "https://site.test/reset?email=+a@b.c+&token=%20abc%20", "a@b.c", "abc"},
      {"first value of a repeated name", "https://site.test/r?email=a@b.c&email=x@y.z&token=1&token=2", "a@b.c",
       "1"},
      {"fragment ignored", "https://site.test/r?email=a@b.c&token=abc#top", "a@b.c", "abc"},
      {"hash route keeps its query out of reach", "https://site.test/#/reset?email=a@b.c&token=abc", nullptr,
       nullptr},
      {"no host needed for the direct form", "/reset-password?email=a@b.c&token=abc", "a@b.c", "abc"},
      {"redirector wrapping the link",
       "https://safe.mail.test/?url=https%3A%2F%2Fsite.test%2Freset-password%3Femail%3Dada%2540site.test%26token%3Dxyz"
       "&data=05%7C01",
       "ada@site.test", "xyz"},
      {"redirector whose own query lacks only the token",
       "https://click.mail.test/r?email=ada@site.test&u=https%3A%2F%2Fsite.test%2Freset%3Femail%3Dada%2540site.test"
       "%26token%3Dinner",
       "ada@site.test", "inner"},
      {"first wrapped link with both wins",
       "https://r.test/?a=https%3A%2F%2Fx.test%2F%3Femail%3Done%2540a.b&b=https%3A%2F%2Fy.test%2F%3Femail%3Dtwo%2540a.b"
       "%26token%3D2&c=https%3A%2F%2Fz.test%2F%3Femail%3Dthree%2540a.b%26token%3D3",
       "two@a.b", "2"},
      {"wrapped value without a host does not count", "https://r.test/?u=%2Freset%3Femail%3Da%2540b.c%26token%3D1",
       nullptr, nullptr},
      {"token missing", "https://site.test/reset?email=a@b.c", nullptr, nullptr},
      {"token blank", "https://site.test/reset?email=a@b.c&token=%20", nullptr, nullptr},
      {"email missing", "https://site.test/reset?token=abc", nullptr, nullptr},
      {"no query", "https://site.test/reset-password", nullptr, nullptr},
      {"not a link", "abc123", nullptr, nullptr},
      {"only blanks", "   ", nullptr, nullptr},
      {"broken escape in the path", "https://site.test/%zz?email=a@b.c&token=abc", nullptr, nullptr},
      {"bad port", "https://site.test:port/r?email=a@b.c&token=abc", nullptr, nullptr},
      {"control character inside", "https://site.test/r?email=a@b.c&token=a\x01" "b", nullptr, nullptr},
      {"pair with a broken escape is skipped", "https://site.test/r?email=a@b.c&token=%zz&token=ok", "a@b.c", "ok"},
  };
  for (const auto& c : cases) {
    // Outputs start as "untouched"; a refused link is checked only through the returned flag.
    std::string email = "untouched", token = "untouched";
    bool ok = app::resetLink(c.link, email, token);
    if (c.email) {
      EXPECT_TRUE(ok) << c.what;
      EXPECT_EQ(email, c.email) << c.what;
      EXPECT_EQ(token, c.token) << c.what;
    } else {
      EXPECT_FALSE(ok) << c.what;
    }
  }
}

}  // namespace
