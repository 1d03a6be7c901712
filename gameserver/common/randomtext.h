#ifndef RANDOMTEXT_H
#define RANDOMTEXT_H

#include <QString>

// Texts drawn from the system's cryptographic generator, for secrets and claims that must not be
// guessed.
namespace randomtext {

// `length` characters, each uniform over `alphabet` (at most 256 characters). Empty when the
// generator fails, which callers treat as an error.
QString draw(const char *alphabet, int length);
// Letters and digits: safe in cookies, headers and URLs as they stand.
constexpr const char *alphanumericAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A winner's claim: 8 characters without look-alikes (no 0/O/Q, 1/I/L, 2/Z, 5/S, 8/B), so that
// it can be read out and typed at the organiser's desk.
constexpr const char *claimAlphabet = "ACDEFGHJKMNPRTUVWXY34679";
constexpr int claimLength = 8;
QString drawClaim();
// What an organiser typed, in the claim's form: upper case, spaces and dashes dropped. Empty when
// it cannot be a claim.
QString normalizedClaim(const QString &typed);

} // namespace randomtext

#endif
