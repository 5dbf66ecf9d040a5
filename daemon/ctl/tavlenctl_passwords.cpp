// tavlenctl-passwords: the controller's password verbs, in a program of their own.
//
//   tavlenctl-passwords passwd [UIN]
//   tavlenctl-passwords qr-confirm CODE UIN
//
// tavlenctl hands these two verbs over to this program (it lies beside tavlenctl) with the same
// arguments, so that only they load the drive service's credential store and its libraries;
// every other verb starts without them.  Exit status as tavlenctl's.
#include <stdio.h>
#include <string.h>

#include "daemon/ctl/CtlPasswords.h"

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "passwd") == 0) return tavlenctl::Passwd(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "qr-confirm") == 0) return tavlenctl::QrConfirm(argc, argv);
  fputs("usage: tavlenctl-passwords passwd [UIN] | qr-confirm CODE UIN\n", stderr);
  return 2;
}
