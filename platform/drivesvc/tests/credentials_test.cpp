// Sign-in secrets of the service: password verifiers, remembered credentials and tickets, the
// second password's answers, the chat-app login ticket, and damaged credential files.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include "cloud_config_client.pb.h"
#include "kyx_openid_proxy.pb.h"
#include "pwd.pb.h"
#include "service_fixture.h"

using namespace svctest;
using drivesvc::CredentialStore;
using drivesvc::Grant;
using drivesvc::PasswordKind;
using drivesvc::TokenKind;

namespace {

// The tests name this same account as "10001" in sign-in calls and in the lines of the credentials
// file, so this constant and those strings have to agree.
constexpr uint64_t kUin = drivesvc::kDefaultUin;

// Gives each test a temporary directory and a service of its own, so passwords, tokens and damaged
// files left by one test cannot reach another.
class CredentialsTest : public ::testing::Test {
 protected:
  // A failed assertion here makes GoogleTest skip the test body, so the tests use service_ without
  // checking it again.
  void SetUp() override {
    dir_ = makeTempDir();
    folder_ = dir_ + "/service";
    service_ = drivesvc::LocalDriveService::open({folder_});
    ASSERT_TRUE(service_);
  }
  // The fixture lets go of its service before the directory is deleted, so that it does not hold
  // the service open over files that are being removed.
  void TearDown() override {
    service_.reset();
    removeTree(dir_);
  }

  // Turns a callback call into a blocking one: start receives a callback that fulfils a promise,
  // and the future hands the grant back to the test's thread. The promise sits behind a shared_ptr
  // because the callback has to be copyable and may be held elsewhere after start returns. The
  // callback may run once only, as a second set_value would throw.
  template <class Start>
  Grant wait(Start start) {
    auto p = std::make_shared<std::promise<Grant>>();
    start([p](const Grant& g) { p->set_value(g); });
    auto f = p->get_future();
    EXPECT_EQ(std::future_status::ready, f.wait_for(kWait));
    return f.get();
  }
  // Sends the digest of the typed text, as the service takes no plain password. No token is asked
  // for by default, so a test that wants one passes remember = true.
  Grant password(const std::string& account, const std::string& typed, bool remember = false) {
    return wait([&](drivesvc::GrantCallback cb) {
      service_->signInWithPassword(account, drivesvc::passwordDigest(typed), remember, cb);
    });
  }
  // Signs in for account 10001 whatever token is given. By default it asks for a new token in
  // return, which is how a chain of remembered sign-ins goes on.
  Grant token(const std::string& t, bool remember = true) {
    return wait(
        [&](drivesvc::GrantCallback cb) { service_->signInWithToken("10001", t, remember, cb); });
  }
  // A file that does not exist reads as an empty string, which lets folderBytes name files that
  // are there only at times.
  std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Replaces the file behind the service's back. The temporary stream is closed at the end of the
  // statement, so the bytes are in the file when this returns, zero bytes in the text included.
  void writeCredentials(const std::string& text) {
    std::ofstream(folder_ + "/credentials", std::ios::binary | std::ios::trunc) << text;
  }
  // Every byte the service folder holds, files side by side.
  std::string folderBytes() {
    // The write-ahead log is read beside the database because a fresh commit may still be in the
    // log alone; a search of drive.db by itself could miss a secret just written.
    std::string all;
    for (const char* name : {"credentials", "drive.db", "drive.db-wal", "credentials.damaged"})
      all += readAll(folder_ + "/" + name);
    return all;
  }

  std::string dir_, folder_;
  std::shared_ptr<drivesvc::LocalDriveService> service_;
};

TEST_F(CredentialsTest, APasswordIsCheckedAgainstItsVerifierAndNothingIsKeptInTheClear) {
  const std::string typed = "correct horse";
  const std::string digest = drivesvc::passwordDigest(typed);
  // Pins the digest function to a fixed value. The rest of the test compares its results only with
  // each other and would not notice if the function changed.
  EXPECT_EQ("9098b617171e5464c43a69093fed6963", drivesvc::toHex(drivesvc::passwordDigest("abc")));

  // Has to run before setPassword: it shows that a known account without a verifier gets its own
  // code, distinct from a wrong password.
  EXPECT_EQ(drivesvc::kErrNoPassword, password("10001", typed).code) << "no password set yet";
  ASSERT_EQ(0, service_->setPassword(kUin, PasswordKind::kSignIn, digest));
  EXPECT_EQ(drivesvc::kErrNotSignedIn, service_->setPassword(4242, PasswordKind::kSignIn, digest));

  // Both spellings of the account reach the same verifier. An unknown account is told apart from a
  // wrong password even when the typed password is the right one for 10001.
  struct {
    const char* account;
    std::string typed;
    int32_t code;
  } cases[] = {
      {"10001", typed, 0},
      {"local", typed, 0},  // the sign-in name
      {"10001", "correct horsE", drivesvc::kErrWrongPassword},
      {"10001", "", drivesvc::kErrWrongPassword},
      {"4242", typed, drivesvc::kErrNotSignedIn},
      {"nobody", typed, drivesvc::kErrNotSignedIn},
  };
  // Gathers what must not be found on disk. It starts with three forms of the password, and each
  // of the two successful sign-ins adds its ticket, key and token, raw and in hex: 3 + 2 * 3 * 2 =
  // 15 strings.
  std::vector<std::string> secrets = {typed, digest, drivesvc::toHex(digest)};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.account) + " / " + c.typed);
    // A token is asked for in the failing cases too, so the check below that a refusal hands out
    // nothing covers the token as well.
    Grant g = password(c.account, c.typed, true);
    EXPECT_EQ(c.code, g.code);
    if (c.code == 0) {
      EXPECT_EQ(kUin, g.account.uin);
      EXPECT_EQ(drivesvc::kTokenBytes, g.ticket.size());
      EXPECT_EQ(drivesvc::kTicketKeyBytes, g.key.size());
      EXPECT_EQ(drivesvc::kTokenBytes, g.token.size());
      EXPECT_TRUE(service_->ticketIsLive(kUin, g.ticket));
      for (const std::string& s : {g.ticket, g.key, g.token}) {
        secrets.push_back(s);
        secrets.push_back(drivesvc::toHex(s));
      }
    } else {
      EXPECT_TRUE(g.ticket.empty() && g.key.empty() && g.token.empty());
    }
  }
  struct stat st;
  ASSERT_EQ(0, stat((folder_ + "/credentials").c_str(), &st));
  // The mask strips the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others. The lock file is held to the same rule.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, stat((folder_ + "/credentials.lock").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // Read after the sign-ins, so it includes whatever they wrote for the issued tickets and tokens.
  const std::string bytes = folderBytes();
  for (const std::string& s : secrets) {
    // The upper-case copy catches a secret stored as hex in capitals, since toHex writes small
    // letters. The cast to unsigned char is needed because toupper is undefined for negative
    // values, which raw bytes can give.
    std::string upper = s;
    for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(std::string::npos, bytes.find(s)) << drivesvc::toHex(s);
    EXPECT_EQ(std::string::npos, bytes.find(upper)) << drivesvc::toHex(s);
  }
  std::string text = readAll(folder_ + "/credentials");
  // The line shows the account, the kind of password and the number of rounds. The space after
  // 200000 ends the number, so a longer one such as 2000000 would not match.
  EXPECT_NE(std::string::npos, text.find("verifier 10001 signin 200000 ")) << text;
}

TEST_F(CredentialsTest, ARememberedCredentialServesOnceAndLogOutRevokesIt) {
  ASSERT_EQ(0, service_->setPassword(kUin, PasswordKind::kSignIn, drivesvc::passwordDigest("pw")));
  Grant first = password("10001", "pw", true);
  ASSERT_EQ(0, first.code);
  // Gets a ticket but no token. The ticket is kept for the end of the test, where log-out has to
  // end it too.
  Grant forgotten = password("10001", "pw", false);
  ASSERT_EQ(0, forgotten.code);
  EXPECT_TRUE(forgotten.token.empty()) << "nothing remembered unless asked";

  // Signing in with a token uses it up and returns a new one, so a client has to store
  // second.token in place of first.token.
  Grant second = token(first.token);
  ASSERT_EQ(0, second.code);
  EXPECT_NE(first.token, second.token);
  EXPECT_EQ(drivesvc::kErrUnknownCredential, token(first.token).code) << "used once";
  EXPECT_EQ(drivesvc::kErrUnknownCredential, token(std::string(32, 'x')).code);
  EXPECT_EQ(drivesvc::kErrUnknownCredential, token("").code);

  // A fresh ticket needs a live one, which it ends.
  Grant renewed = wait(
      [&](drivesvc::GrantCallback cb) { service_->renewTicket(kUin, second.ticket, cb); });
  ASSERT_EQ(0, renewed.code);
  EXPECT_FALSE(service_->ticketIsLive(kUin, second.ticket));
  EXPECT_TRUE(service_->ticketIsLive(kUin, renewed.ticket));
  // The ticket ended by the first renewal cannot be renewed again, so one ticket yields one
  // successor.
  EXPECT_EQ(drivesvc::kErrUnknownCredential,
            wait([&](drivesvc::GrantCallback cb) {
              service_->renewTicket(kUin, second.ticket, cb);
            }).code);

  // One log-out ends the unused token, the renewed ticket and the ticket of the separate sign-in
  // that remembered nothing: it works on the whole account, not on one session.
  EXPECT_EQ(0, service_->logOut(kUin));
  EXPECT_EQ(drivesvc::kErrUnknownCredential, token(second.token).code) << "revoked at log-out";
  EXPECT_FALSE(service_->ticketIsLive(kUin, renewed.ticket)) << "tickets end at log-out";
  EXPECT_FALSE(service_->ticketIsLive(kUin, forgotten.ticket));
}

TEST_F(CredentialsTest, TheSecondPasswordAnswersNoneWrongAndRight) {
  // Goes through the request command rather than the service's own methods, so the codes checked
  // are those a client receives.
  auto verify = [&](const std::string& typed) {
    tavlen::ReqMsgBody req;
    req.MutableExtension(tavlen::PwdVerifyMsgReq_body)->set_pwd_md5(drivesvc::passwordDigest(typed));
    return call(*service_, 11005, req).code();
  };
  // Asks the user information command whether a second password is set; the flag has to turn true
  // as soon as setPassword has run.
  auto open = [&] {
    Answer a = call(*service_, drivesvc::kCmdUserInfoGet, tavlen::ReqMsgBody());
    return a.rsp.GetExtension(tavlen::DiskUserInfoGetMsgRsp_body).is_pwd_open();
  };
  EXPECT_FALSE(open());
  EXPECT_EQ(drivesvc::kErrNoPassword, verify("anything"));
  ASSERT_EQ(0, service_->setPassword(kUin, PasswordKind::kSecond, drivesvc::passwordDigest("2nd")));
  EXPECT_TRUE(open());
  EXPECT_EQ(drivesvc::kErrWrongPassword, verify("2ND"));
  EXPECT_EQ(0, verify("2nd"));
  // The configuration commands cannot reach it.
  tavlen::ReqMsgBody set;
  // The configuration command accepts the item and answers 0, yet verify("mine") still answers
  // wrong password: the stored item has no bearing on the verifier.
  auto* item = set.MutableExtension(tavlen::CloudConfigSetMsgReq_body)->add_item();
  item->set_key("second_password_md5");
  item->set_value(drivesvc::toHex(drivesvc::passwordDigest("mine")));
  ASSERT_EQ(0, call(*service_, 207002, set).code());
  EXPECT_EQ(drivesvc::kErrWrongPassword, verify("mine"));
}

TEST_F(CredentialsTest, TheChatLoginTicketIsRandomAndEndsAtLogOut) {
  // Returns the ticket as the client gets it, in hex. ticketIsLive takes raw bytes, hence the
  // fromHex in the calls below.
  auto ticket = [&](const std::string& openId) {
    tavlen::ReqMsgBody req;
    auto* q = req.MutableExtension(tavlen::KyxLoginTicketGetMsgReq_body);
    q->set_uin(kUin);
    q->set_openid(openId);
    Answer a = call(*service_, 243102, req);
    EXPECT_EQ(0, a.code());
    return a.rsp.GetExtension(tavlen::KyxLoginTicketGetMsgRsp_body).ticket();
  };
  std::string a = ticket("open-id"), b = ticket("open-id");
  EXPECT_NE(a, b) << "two tickets for the same facts differ";
  // A hash of the open id and the account number could be worked out by anyone who knows both, so
  // the ticket must not equal it.
  EXPECT_NE(drivesvc::toHex(drivesvc::sha1("open-id:10001")), a) << "not computable";
  // 64 hex digits stand for 32 bytes.
  ASSERT_EQ(64u, a.size());
  EXPECT_TRUE(service_->ticketIsLive(kUin, drivesvc::fromHex(a)));
  EXPECT_EQ(std::string::npos, folderBytes().find(a));
  EXPECT_EQ(std::string::npos, folderBytes().find(drivesvc::fromHex(a)));
  EXPECT_EQ(0, service_->logOut(kUin));
  EXPECT_FALSE(service_->ticketIsLive(kUin, drivesvc::fromHex(a)));
  EXPECT_FALSE(service_->ticketIsLive(kUin, drivesvc::fromHex(b)));
}

// A chat-app sign-in's open id and tokens: random tokens kept only as hashes, accepted together
// for their own account while live, refused when any of the three is wrong, and ended at log-out.
TEST_F(CredentialsTest, ChatAppTokensAreCheckedTogetherAndEndAtLogOut) {
  // The second account supplies tokens that are valid in themselves, so the refusals below that
  // use them come from the mismatch of accounts and not from a bad token.
  service_->addAccount(20002, "bob", "Bob");
  drivesvc::ChatTokens first, second, bobs;
  ASSERT_EQ(0, service_->issueChatTokens(kUin, &first));
  ASSERT_EQ(0, service_->issueChatTokens(kUin, &second));
  ASSERT_EQ(0, service_->issueChatTokens(20002, &bobs));
  drivesvc::ChatTokens none;
  // Account 30003 was never added. The call refuses and leaves the output untouched, as the empty
  // refresh token shows.
  EXPECT_EQ(drivesvc::kErrNotSignedIn, service_->issueChatTokens(30003, &none));
  EXPECT_TRUE(none.refreshToken.empty());
  ASSERT_EQ(64u, first.refreshToken.size());
  ASSERT_EQ(64u, first.accessToken.size());
  EXPECT_EQ(first.openId, second.openId) << "the account's open id";
  EXPECT_NE(first.openId, bobs.openId);
  EXPECT_NE(first.refreshToken, second.refreshToken);
  EXPECT_NE(first.accessToken, second.accessToken);
  EXPECT_NE(first.refreshToken, first.accessToken);
  for (const std::string& secret : {first.refreshToken, first.accessToken}) {
    EXPECT_EQ(std::string::npos, folderBytes().find(secret));
    EXPECT_EQ(std::string::npos, folderBytes().find(drivesvc::fromHex(secret)));
  }
  EXPECT_EQ(0, service_->checkChatTokens(kUin, first));
  // Issuing a second set does not end the first: both are accepted, and they share one open id.
  EXPECT_EQ(0, service_->checkChatTokens(kUin, second));
  EXPECT_EQ(0, service_->checkChatTokens(kUin, first)) << "a check does not use them up";
  EXPECT_EQ(0, service_->checkChatTokens(20002, bobs));

  // Changes one hex digit and keeps the length, so the result is still well formed and is refused
  // for its value alone. The string needs at least 11 characters.
  auto flip = [](std::string hex) {
    hex[10] = hex[10] == '0' ? '1' : '0';
    return hex;
  };
  // Most rows start from the accepted first set and spoil one part of it. The swapped row shows
  // that refresh and access tokens are not interchangeable, the cut row leaves 31 bytes of 32, and
  // the unknown account is the one row with a code of its own.
  const struct {
    const char* what;
    uint64_t uin;
    drivesvc::ChatTokens tokens;
    int32_t code;
  } refused[] = {
      {"wrong refresh token", kUin, {first.openId, flip(first.refreshToken), first.accessToken},
       drivesvc::kErrUnknownCredential},
      {"wrong access token", kUin, {first.openId, first.refreshToken, flip(first.accessToken)},
       drivesvc::kErrUnknownCredential},
      {"the tokens swapped", kUin, {first.openId, first.accessToken, first.refreshToken},
       drivesvc::kErrUnknownCredential},
      {"another account's open id", kUin, {bobs.openId, first.refreshToken, first.accessToken},
       drivesvc::kErrUnknownCredential},
      {"no open id", kUin, {"", first.refreshToken, first.accessToken},
       drivesvc::kErrUnknownCredential},
      {"another account's tokens", kUin, {first.openId, bobs.refreshToken, bobs.accessToken},
       drivesvc::kErrUnknownCredential},
      {"presented for another account", 20002, {bobs.openId, first.refreshToken, first.accessToken},
       drivesvc::kErrUnknownCredential},
      {"not hex", kUin, {first.openId, std::string(64, 'z'), first.accessToken},
       drivesvc::kErrUnknownCredential},
      {"cut short", kUin, {first.openId, first.refreshToken.substr(0, 62), first.accessToken},
       drivesvc::kErrUnknownCredential},
      {"no tokens", kUin, {first.openId, "", ""}, drivesvc::kErrUnknownCredential},
      {"unknown account", 30003, first, drivesvc::kErrNotSignedIn},
  };
  for (const auto& c : refused) EXPECT_EQ(c.code, service_->checkChatTokens(c.uin, c.tokens)) << c.what;

  EXPECT_EQ(0, service_->logOut(kUin));
  EXPECT_EQ(drivesvc::kErrUnknownCredential, service_->checkChatTokens(kUin, first));
  EXPECT_EQ(drivesvc::kErrUnknownCredential, service_->checkChatTokens(kUin, second));
  EXPECT_EQ(0, service_->checkChatTokens(20002, bobs)) << "another account's stay";
}

TEST_F(CredentialsTest, ADamagedCredentialsFileRefusesEveryCheckUntilTheNextChange) {
  const std::string digest = drivesvc::passwordDigest("pw");
  ASSERT_EQ(0, service_->setPassword(kUin, PasswordKind::kSignIn, digest));
  // At this point the file holds its header line and a single verifier line, so cutting at the
  // first line end gives both pieces, each with its own line end.
  const std::string sound = readAll(folder_ + "/credentials");
  const std::string verifierLine = sound.substr(sound.find('\n') + 1);
  const std::string header = sound.substr(0, sound.find('\n') + 1);
  std::string longLine = header + "token 10001 ticket " + std::string(300, 'a') + " 1\n";
  std::string hugeRounds = verifierLine;
  // The 8 replaced characters are the six digits and the space on either side. The two variants
  // put the round count above and below what the reader accepts, so a file can neither demand
  // endless work nor weaken the verifier.
  hugeRounds.replace(hugeRounds.find(" 200000 "), 8, " 99999999 ");
  std::string fewRounds = verifierLine;
  fewRounds.replace(fewRounds.find(" 200000 "), 8, " 99999 ");
  std::string shortSalt = verifierLine;
  // Removes the first two hex digits after the round count, which leaves a salt of 15 bytes where
  // the reader wants 16.
  shortSalt.erase(shortSalt.find(" 200000 ") + 8, 2);
  // Each text breaks one rule of the format, such as the version, the final line end, single
  // spaces, a nonzero account, a known kind or the line and file size; the header alone is the
  // sound exception. The text with a zero byte is built with an explicit length of 30, since
  // otherwise it would end before that byte.
  const std::string cases[] = {
      "garbage",
      header,  // cut before a record is fine only with its line end: this one is sound
      header.substr(0, header.size() - 1),
      "tavlen-credentials 2\n" + verifierLine,
      header + verifierLine.substr(0, verifierLine.size() - 1),
      header + hugeRounds,
      header + fewRounds,
      header + shortSalt,
      header + "verifier 10001 signin 200000\n",
      header + "verifier  10001 signin 200000 00 00\n",
      header + "verifier 0 signin 200000 " + std::string(32, '0') + " " + std::string(64, '0') + "\n",
      header + "verifier 10001 third 200000 " + std::string(32, '0') + " " + std::string(64, '0') + "\n",
      header + std::string("verifier 10001 signin 200000 \0", 30) + "\n",
      longLine,
      header + std::string(2u << 20, 'x') + "\n",
      std::string(4096, '\0'),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    writeCredentials(text);
    // A header without records is a valid empty store, so it answers that no password is set; the
    // other texts have to answer that the store cannot be read.
    bool isSound = text == header;
    EXPECT_EQ(isSound ? drivesvc::kErrNoPassword : drivesvc::kErrCredentialStore,
              password("10001", "pw").code)
        << "a damaged file never reads as no password";
    bool has = true;
    EXPECT_EQ(isSound ? 0 : drivesvc::kErrCredentialStore,
              service_->credentialStore().hasPassword(kUin, PasswordKind::kSignIn, &has));
    // A change that finds nothing to change leaves the damaged file in place.
    uint64_t uin = 0;
    // Taking an unknown token changes nothing, so nothing may be written. Had the damaged file
    // been replaced by a clean one here, the sign-in that follows would answer no password instead
    // of a store error.
    EXPECT_EQ(drivesvc::kErrUnknownCredential,
              service_->credentialStore().take(TokenKind::kQr, std::string(32, 'q'), 0, &uin));
    EXPECT_EQ(isSound ? drivesvc::kErrNoPassword : drivesvc::kErrCredentialStore,
              password("10001", "pw").code);
  }
  // The next change sets the damaged file aside and keeps the records that read.
  ASSERT_EQ(20002u, service_->addAccount(20002, "other", "Other").uin);
  // The verifier line is sound, but the token line after it has a hash that is not hex. This makes
  // the file damaged as a whole while one record in it can still be read.
  writeCredentials(header + verifierLine + "token 10001 remember zz 1\n");
  ASSERT_EQ(0, service_->setPassword(20002, PasswordKind::kSignIn, digest));
  // Account 10001 signs in with its old password although the change was made for 20002: its
  // verifier was carried over into the new file.
  EXPECT_EQ(0, password("10001", "pw").code);
  EXPECT_EQ(0, password("20002", "pw").code);
  struct stat st;
  // The damaged file set aside may still hold verifiers, so it needs the same narrow permissions
  // as the live one.
  ASSERT_EQ(0, stat((folder_ + "/credentials.damaged").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(CredentialsTest, TheReaderSurvivesMutatedFiles) {
  CredentialStore store(folder_);
  std::string t;
  ASSERT_EQ(0, store.setPassword(kUin, PasswordKind::kSignIn, drivesvc::passwordDigest("pw")));
  ASSERT_EQ(0, store.issue(kUin, TokenKind::kRemember, &t));
  ASSERT_EQ(0, store.issue(kUin, TokenKind::kTicket, &t));
  const std::string sound = readAll(store.path());
  std::vector<CredentialStore::Record> records;
  ASSERT_TRUE(CredentialStore::parse(sound, &records));
  // One verifier and two tokens, so the mutations below start from both kinds of record.
  ASSERT_EQ(3u, records.size());
  // The fixed seed makes each run produce the same edits, so a failing round can be repeated.
  std::mt19937 random(51);
  for (int round = 0; round < 3000; ++round) {
    std::string text = sound;
    int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      // The position may be one past the last character, which is valid for insert and erase;
      // overwriting is guarded separately. Four edits remove at most 4 * 39 = 156 characters,
      // fewer than the three records hold, so the text never becomes empty and the modulo by its
      // size is sound.
      size_t at = random() % (text.size() + 1);
      switch (random() % 4) {
        case 0: if (at < text.size()) text[at] = static_cast<char>(random()); break;
        case 1: text.insert(at, 1, static_cast<char>(random())); break;
        case 2: text.erase(at, random() % 40); break;
        default: text.insert(at, text.substr(random() % text.size(), random() % 80)); break;
      }
    }
    // A mutated text may be accepted or refused. What matters is that accepted records keep the
    // limits the rest of the store relies on, and that a refusal leaves the list empty although it
    // still held the records of an earlier round.
    if (CredentialStore::parse(text, &records)) {
      for (const auto& r : records) {
        EXPECT_NE(0u, r.uin);
        if (r.verifier) {
          EXPECT_GE(r.rounds, drivesvc::kMinRounds);
          EXPECT_LE(r.rounds, drivesvc::kMaxRounds);
          EXPECT_EQ(16u, r.salt.size());
        }
        EXPECT_EQ(32u, r.hash.size());
      }
    } else {
      EXPECT_TRUE(records.empty());
    }
  }
}

// Checks the derivation against fixed keys first and then against OpenSSL's PBKDF2 with SHA-256.
// The round counts here are small because deriveKey applies no lower limit; that limit belongs to
// the file's reader.
TEST(KeyDerivation, MatchesTheStandardsVectorsAndTheLibrary) {
  struct {
    std::string password, salt;
    int rounds;
    const char* key;
  } cases[] = {
      {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
      {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.key, drivesvc::toHex(CredentialStore::deriveKey(c.password, c.salt, c.rounds)));
  const std::string digest = drivesvc::passwordDigest("x"), salt(16, '\x5a');
  unsigned char out[32];
  // The digest is raw bytes and may contain a zero, so its length of 16 is given rather than
  // measured.
  ASSERT_EQ(1, PKCS5_PBKDF2_HMAC(digest.data(), 16, reinterpret_cast<const unsigned char*>(salt.data()),
                                 16, 1000, EVP_sha256(), 32, out));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 32), CredentialStore::deriveKey(digest, salt, 1000));
}

TEST_F(CredentialsTest, TokensOfOneAccountAreBounded) {
  CredentialStore store(folder_);
  std::vector<std::string> tokens(20);
  for (auto& t : tokens) ASSERT_EQ(0, store.issue(kUin, TokenKind::kRemember, &t));
  // Of 20 tokens, numbers 0 to 3 are gone and 4 to 19 remain, so an account keeps its newest 16 of
  // a kind. Testing 3 and 4 pins the limit from both sides.
  EXPECT_EQ(drivesvc::kErrUnknownCredential, store.check(kUin, TokenKind::kRemember, tokens[3], false))
      << "the oldest go";
  EXPECT_EQ(0, store.check(kUin, TokenKind::kRemember, tokens[4], false));
  EXPECT_EQ(0, store.check(kUin, TokenKind::kRemember, tokens[19], false));
  // The token was accepted for its own account just above, so the refusal is due to the account
  // alone, and in the next check to the kind alone.
  EXPECT_EQ(drivesvc::kErrUnknownCredential, store.check(20002, TokenKind::kRemember, tokens[19], false))
      << "another account's token";
  EXPECT_EQ(drivesvc::kErrUnknownCredential, store.check(kUin, TokenKind::kTicket, tokens[19], false))
      << "a token of another kind";
}

// The shared service's thread draws random bytes; the crypto library frees that thread's
// generator when the thread ends, but only before its own clean-up at exit.  A program that
// returns from main must see the service's thread end first (under the sanitizer the generator
// was left behind otherwise, and the program ended with 1).
TEST(SharedServiceExit, TheServicesThreadEndsBeforeTheCryptoLibraryCleansUp) {
  const std::string dir = makeTempDir();
  char self[4096];
  // readlink adds no terminating zero, so the string below is built from the returned length. The
  // child program is expected in the same directory as this test program.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  std::string program(self, static_cast<size_t>(n));
  program = program.substr(0, program.rfind('/')) + "/platform_drivesvc_shared_exit_child";
  const std::string folder = dir + "/service";
  int out[2];
  ASSERT_EQ(0, pipe(out));
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(program.c_str(), program.c_str(), folder.c_str(), nullptr);
    // Reached only when execl fails. _exit leaves without running the exit handlers copied from
    // the test process, and 127 then shows up as the child's status.
    _exit(127);
  }
  // The parent has to close its copy of the write end: while it stays open, the read loop would
  // never see the end of the output.
  close(out[1]);
  std::string said;
  char buf[256];
  ssize_t got;
  while ((got = read(out[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<size_t>(got));
  close(out[0]);
  int status = -1;
  // Waiting comes after the output is read to its end, so the child cannot get stuck on a full
  // pipe while the parent waits for it.
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_EQ("ended\n", said);
  // The exit status means something only if the child ended by itself, so an end by a signal is
  // ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  removeTree(dir);
}

}  // namespace
