// The DES-with-key service over the VNC library's own DES.
#include <des_key.h>

#include <cstring>

extern "C" void rfbEncryptBytes(unsigned char* bytes, char* passwd);

void DesEncryptChallenge(BYTE challenge[kDesChallengeBytes], const char key[kDesKeyBytes]) {
    // The library reads the key as a C string.
    char text[kDesKeyBytes + 1] = {};
    std::memcpy(text, key, kDesKeyBytes);
    rfbEncryptBytes(challenge, text);
    volatile char* wipe = text;
    for (DWORD i = 0; i < sizeof(text); i++) wipe[i] = 0;
}
