// tavlenctl-passwords: the controller's password verbs, in a program of their own.
//
//   tavlenctl-passwords passwd [--if-unset] [UIN]
//   tavlenctl-passwords qr-confirm CODE UIN
//
// tavlenctl hands these two verbs over to this program (it lies beside tavlenctl) with the same
// arguments, so that only they load the drive service's credential store and its libraries;
// every other verb starts without them.  Exit status as tavlenctl's.
#include <stdio.h>
#include <string.h>

#include "base/ProgramOptions.h"
#include "daemon/ctl/CtlPasswords.h"
#include "platform/win/special_folders.h"

namespace {

const char kUsage[] =
    "usage: tavlenctl-passwords passwd [--if-unset] [UIN] | qr-confirm CODE UIN\n"
    "       tavlenctl-passwords --help | --version\n"
    "tavlenctl's password verbs; run them as tavlenctl passwd and tavlenctl qr-confirm.\n"
    "passwd sets the account's sign-in password (default account 10001); with --if-unset\n"
    "only when the account has none yet.\n";

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  if (VurUrar::AnswerProgramOption(argc, argv, "tavlenctl-passwords", kUsage, &code)) return code;
  if (winplat::RefuseUnusableHome("tavlenctl-passwords")) return 1;
  if (argc >= 2 && strcmp(argv[1], "passwd") == 0) return tavlenctl::Passwd(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "qr-confirm") == 0) return tavlenctl::QrConfirm(argc, argv);
  fputs(kUsage, stderr);
  return 2;
}
