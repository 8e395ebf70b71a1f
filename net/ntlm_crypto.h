// The two legacy primitives NTLM version 1 needs: the MD4 digest and one block
// of single DES. The TLS library offers both only through its legacy provider,
// which this program never loads, so they live here in plain portable code.
// Neither is fit for anything but talking to peers that still require them.
#pragma once

#include <cstddef>

constexpr int DS_MD4_DIGEST_LENGTH = 16;
constexpr int DS_DES_BLOCK_LENGTH = 8;

// MD4 digest of len bytes (data may be null when len is 0).
void dsMD4(const void* data, std::size_t len, unsigned char digest[DS_MD4_DIGEST_LENGTH]);

// Encrypts one 8-byte block with single DES in ECB mode. The key is the usual
// 8 bytes whose lowest bits (the parity bits) are ignored. in and out may be
// the same buffer.
void dsDESEncryptBlock(const unsigned char key[DS_DES_BLOCK_LENGTH],
                       const unsigned char in[DS_DES_BLOCK_LENGTH],
                       unsigned char out[DS_DES_BLOCK_LENGTH]);
