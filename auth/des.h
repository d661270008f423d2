// des.h: single-block DES as NTLM's LM hash and v1 responses use it.
#pragma once

// Encrypts the 8-byte `block` with DES in ECB mode under a 56-bit key given
// as 7 bytes. The key is spread to 8 bytes, 7 key bits each with odd parity
// in the lowest bit, before it is set. False (with `out` zeroed) only when
// the DES primitive refuses the key or the block, which the software
// implementation never does.
bool ntlm_des_encrypt(const unsigned char key[7], const unsigned char block[8],
                      unsigned char out[8]);
