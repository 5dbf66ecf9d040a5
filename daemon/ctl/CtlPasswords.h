#pragma once
// The controller's verbs that talk to the drive service itself rather than to the daemon:
//
//   tavlenctl passwd [UIN]               set the account's sign-in password
//   tavlenctl passwd --if-unset [UIN]    the same only when the account has none yet
//   tavlenctl qr-confirm CODE UIN        confirm a QR code shown by the sign-in window
//
// The password is read from the terminal without echo (twice for passwd), or as one line from
// standard input when that is not a terminal (scripts and tests).  Nothing of it is printed,
// logged or kept beyond the digest handed to the service.  Exit status as tavlenctl's.
namespace tavlenctl {

int Passwd(int argc, char** argv);
int QrConfirm(int argc, char** argv);

}  // namespace tavlenctl
