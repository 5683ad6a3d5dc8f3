// The DES-with-key service: a remote framebuffer challenge encrypted in place
// under a password, as its authentication does (two DES blocks, each byte of
// the key taken with its bits mirrored).
#pragma once

#include "wintypes.h"

constexpr DWORD kDesChallengeBytes = 16;
constexpr DWORD kDesKeyBytes = 8;

// `key` holds the password's first kDesKeyBytes bytes, zeros after a shorter
// one.
void DesEncryptChallenge(BYTE challenge[kDesChallengeBytes], const char key[kDesKeyBytes]);
