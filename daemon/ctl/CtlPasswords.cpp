/*
 * Sets an account's sign-in password or confirms a QR code through the drive service. Both verbs
 * take the same path: check the arguments, open the service, read the password, turn it into a
 * digest and hand only that digest to the credential service. Prompts and errors go to standard
 * error, so standard output carries only notices and results. The exit status is 2 for wrong
 * usage, 1 for a failure and 0 when the work is done or, with --if-unset, not needed.
 */
#include "daemon/ctl/CtlPasswords.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include <openssl/crypto.h>

#include "platform/drivesvc/Credentials.h"
#include "platform/drivesvc/LocalDriveService.h"

namespace tavlenctl {
namespace {

const uint64_t kLocalAccount = 10001;
const size_t kMaxPasswordBytes = 1024;

// A secret that is wiped when it goes.
struct Secret {
  std::string text;
  ~Secret() {
    // OPENSSL_cleanse is used because a plain memset just before the string is freed may be
    // optimised away. The check keeps &text[0] to strings that have bytes to wipe.
    if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
  }
};

// One line of at most kMaxPasswordBytes from standard input, echo off on a terminal.
bool ReadLine(const char* prompt, Secret* out) {
  const bool terminal = isatty(STDIN_FILENO);
  termios saved{};
  if (terminal) {
    fprintf(stderr, "%s", prompt);
    fflush(stderr);
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return false;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // With ECHO off the Enter key would not show either; ECHONL still echoes the newline, so the
    // next message starts on its own line.
    quiet.c_lflag |= ECHONL;
    // TCSAFLUSH also discards what was typed before the prompt, so stray keys do not become part
    // of the password.
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return false;
  }
  out->text.clear();
  bool ended = false, tooLong = false;
  char c;
  // Reading byte by byte, without stdio's buffer, leaves whatever follows the newline in the input
  // for the next read.
  while (read(STDIN_FILENO, &c, 1) == 1) {
    if (c == '\n') {
      ended = true;
      break;
    }
    // An overlong line is still read to its end, so its tail is not left over as the next input;
    // the refusal waits until the terminal is restored.
    if (out->text.size() >= kMaxPasswordBytes) {
      tooLong = true;
      continue;
    }
    out->text.push_back(c);
  }
  if (terminal) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (!out->text.empty() && out->text.back() == '\r') out->text.pop_back();
  if (tooLong) {
    fprintf(stderr, "tavlenctl: the password is longer than %zu bytes\n", kMaxPasswordBytes);
    return false;
  }
  // An empty line counts as read, so a caller that needs a password must check for one. End of
  // input counts only if some text came before it.
  return ended || !out->text.empty();
}

bool ParseUin(const char* text, uint64_t* uin) {
  // Nineteen digits at most keep strtoull from overflowing: 9999999999999999999 is still below
  // 2^64. The digit check also refuses signs and spaces, which strtoull would accept.
  if (!text || !*text || strlen(text) > 19 || strspn(text, "0123456789") != strlen(text))
    return false;
  *uin = strtoull(text, nullptr, 10);
  return *uin != 0;
}

std::shared_ptr<drivesvc::CredentialService> Service() {
  std::string why;
  auto creds = drivesvc::sharedCredentials(&why);
  if (!creds) fprintf(stderr, "tavlenctl: the drive service cannot be opened: %s\n", why.c_str());
  return creds;
}

int Refused(const char* what, int32_t code) {
  const char* why = code == drivesvc::kErrWrongPassword ? "wrong password"
                    : code == drivesvc::kErrNoPassword  ? "the account has no password (tavlenctl passwd)"
                    : code == drivesvc::kErrNotSignedIn ? "no such account"
                                                        : "the credential store failed";
  fprintf(stderr, "tavlenctl: %s failed: %d %s\n", what, code, why);
  return 1;
}

// Whether the account has a sign-in password; false with a message when the store fails.
bool HasSignInPassword(uint64_t uin, bool* has) {
  std::string why;
  auto svc = std::dynamic_pointer_cast<drivesvc::LocalDriveService>(drivesvc::sharedService(&why));
  if (!svc) {
    fprintf(stderr, "tavlenctl: the drive service cannot be opened: %s\n", why.c_str());
    return false;
  }
  // Whatever non-zero result the store gives is reported as kErrCredentialStore; its own number is
  // not shown.
  if (svc->credentialStore().hasPassword(uin, drivesvc::PasswordKind::kSignIn, has) != 0) {
    Refused("passwd", drivesvc::kErrCredentialStore);
    return false;
  }
  return true;
}

}  // namespace

int Passwd(int argc, char** argv) {
  uint64_t uin = kLocalAccount;
  // --if-unset: only an account without a password is given one (a first start's set-up).
  const bool ifUnset = argc >= 3 && strcmp(argv[2], "--if-unset") == 0;
  // The UIN is optional and comes last: argv[2] without the flag, argv[3] with it. Left out,
  // kLocalAccount stands.
  const int uinAt = ifUnset ? 3 : 2;
  if (argc > uinAt + 1 || (argc == uinAt + 1 && !ParseUin(argv[uinAt], &uin))) {
    fprintf(stderr, "usage: tavlenctl passwd [--if-unset] [UIN]\n");
    return 2;
  }
  if (ifUnset) {
    bool has = false;
    if (!HasSignInPassword(uin, &has)) return 1;
    // A password already set is success, so a set-up script can run this again without being
    // prompted.
    if (has) return 0;
  }
  // A drive that cannot be opened is said before anyone is asked for a password.
  auto creds = Service();
  if (!creds) return 1;
  if (ifUnset) {
    printf(
        "Account %llu of the local drive has no password yet: choose the one you sign in "
        "with.\n",
        static_cast<unsigned long long>(uin));
    fflush(stdout);
  }
  Secret first, again;
  if (!ReadLine("New password: ", &first)) return 1;
  if (first.text.empty()) {
    fprintf(stderr, "tavlenctl: the password is empty\n");
    return 1;
  }
  // Only a terminal is asked twice, since a typing slip cannot be seen there; piped input supplies
  // a single line.
  if (isatty(STDIN_FILENO)) {
    if (!ReadLine("Again: ", &again)) return 1;
    if (again.text != first.text) {
      fprintf(stderr, "tavlenctl: the passwords differ\n");
      return 1;
    }
  }
  Secret digest;
  digest.text = drivesvc::passwordDigest(first.text);
  int32_t code = creds->setPassword(uin, drivesvc::PasswordKind::kSignIn, digest.text);
  if (code != 0) return Refused("passwd", code);
  printf("password set for %llu\n", static_cast<unsigned long long>(uin));
  return 0;
}

int QrConfirm(int argc, char** argv) {
  uint64_t uin = 0;
  const char* code = argc == 4 ? argv[2] : nullptr;
  if (!code || strlen(code) != 32 || strspn(code, "0123456789abcdefABCDEF") != 32 ||
      !ParseUin(argv[3], &uin)) {
    fprintf(stderr, "usage: tavlenctl qr-confirm CODE UIN   (CODE: the 32 hexadecimal digits shown)\n");
    return 2;
  }
  auto creds = Service();
  if (!creds) return 1;
  Secret password;
  if (!ReadLine("Password: ", &password)) return 1;
  std::string lower(code);
  // The code is accepted in either case but passed on in lower case: "AB12..." goes out as
  // "ab12...".
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  Secret digest;
  digest.text = drivesvc::passwordDigest(password.text);
  int32_t refused = creds->confirmQrCode(lower, std::to_string(uin), digest.text);
  if (refused != 0) return Refused("qr-confirm", refused);
  printf("confirmed for %llu\n", static_cast<unsigned long long>(uin));
  return 0;
}

}  // namespace tavlenctl
