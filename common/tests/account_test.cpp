// Account facts: per-account display records and the sign-in credentials record.
#include "common/AccountFacts.h"

#include <gtest/gtest.h>

#include <cctype>

namespace {

// The reads of unset values have to come before the writes, because the state behind these calls
// outlives a single call and would no longer give the empty answers afterwards.
TEST(AccountFactsTest, ContactMapsAnswerEmptyForUnknownAndKeepTheLastWrite) {
  EXPECT_EQ(LoginType::TavLoginNone, Util::Contact::GetLoginType());
  EXPECT_EQ(0, Util::Contact::GetSelfUin());
  EXPECT_EQ(L"", Util::Contact::GetPublicName(1001));
  EXPECT_EQ(L"", Util::Contact::GetShownAccount(1001));
  EXPECT_EQ(0, Util::Contact::GetStatus(1001));
  EXPECT_EQ(0, Util::Contact::GetVipLevel(1001));

  Util::Contact::SetLoginType(LoginType::TavLoginChat);
  // 9000000001 is above 4294967295, so a number cut to 32 bits anywhere on the way would come back
  // different.
  Util::Contact::SetSelfUin(9000000001LL);
  Util::Contact::SetPublicName(1001, L"first");
  Util::Contact::SetPublicName(1001, L"second");
  Util::Contact::SetShownAccount(1001, L"acc");
  Util::Contact::SetStatus(1001, 65535);
  Util::Contact::SetVipLevel(1002, 7);
  EXPECT_EQ(LoginType::TavLoginChat, Util::Contact::GetLoginType());
  EXPECT_EQ(9000000001LL, Util::Contact::GetSelfUin());
  EXPECT_EQ(L"second", Util::Contact::GetPublicName(1001));
  EXPECT_EQ(L"acc", Util::Contact::GetShownAccount(1001));
  EXPECT_EQ(65535, Util::Contact::GetStatus(1001));
  // Account 1001 has a status but no level, and 1002 a level only; each value is kept on its own,
  // and a write to one account leaves the other at 0.
  EXPECT_EQ(0, Util::Contact::GetVipLevel(1001));
  EXPECT_EQ(7, Util::Contact::GetVipLevel(1002));
}

TEST(AccountFactsTest, AuthorizeInfoCarriesTheAppIdAndDecodesUtf8) {
  Util::Authorize::AuthorizeInfo info;
  ASSERT_EQ(18u, info.app_id.size());
  // The cast matters: isalpha is undefined for a negative char.
  EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(info.app_id[0])));
  EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(info.app_id[1])));
  for (size_t i = 2; i < info.app_id.size(); ++i) {
    const char c = info.app_id[i];
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << info.app_id;
  }
  EXPECT_TRUE(info.credential2.empty() && info.credential3.empty());
  EXPECT_EQ(L"", info.GetAccessTokenW());

  Util::Authorize::AuthorizeInfo* global = Util::Authorize::GetAuthorizeInfo();
  ASSERT_NE(nullptr, global);
  EXPECT_EQ(global, Util::Authorize::GetAuthorizeInfo());
  EXPECT_EQ(info.app_id, global->app_id);
  EXPECT_EQ(0u, global->reserved);
  // Six UTF-8 bytes for three characters: 't', then C3 A9 for U+00E9, then E5 90 8C for U+540C.
  // Widening byte by byte would give six.
  global->access_token = "t\xc3\xa9\xe5\x90\x8c";
  global->ticket = "tk";
  global->reserved = 3;
  EXPECT_EQ(L"t\u00e9\u540c", Util::Authorize::GetAuthorizeInfo()->GetAccessTokenW());
  EXPECT_EQ(L"tk", global->GetTicketW());

  Util::Authorize::AuthorizeInfo copy(*global);
  // The move takes from the copy, so the shared record keeps its token for the comparison below.
  Util::Authorize::AuthorizeInfo moved(std::move(copy));
  EXPECT_EQ(global->access_token, moved.access_token);
  EXPECT_EQ(3u, moved.reserved);
}

}  // namespace
