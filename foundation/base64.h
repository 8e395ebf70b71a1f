// Standard Base64 (alphabet A-Z a-z 0-9 + /, "=" padding, no line breaks).
//
// The buffer forms never write more than outSize bytes. The pool forms take
// their output from a DSUtilMemPool and always hand back a NUL-terminated text,
// empty when the work could not be done, so callers can test the length alone.
#pragma once

class DSUtilMemPool;

// Encoded length of n bytes plus the terminator; -1 when n is negative or the
// result would not fit an int.
int DSUtilEncode64Size(int n);

// Writes the encoding of n bytes and a terminating 0 to out. Returns 0, or -1
// (nothing written) when outSize < DSUtilEncode64Size(n) or n is out of range.
int DSUtilEncode64(const char* data, int n, char* out, int outSize);

// Pooled, terminated encoding; n == -1 means strlen(data). Never null: when the
// pool cannot supply the memory the result is a shared empty text (not to be
// written).
char* DSUtilEncode64(DSUtilMemPool* pool, const char* data, int n);

// Largest number of bytes n characters of Base64 can decode to.
int DSUtilDecode64Size(int n);

// Decodes n characters into out. Returns 0 on success, -1 on failure:
//  - n negative or not a multiple of 4, or outSize < DSUtilDecode64Size(n):
//    nothing is written and *outLen is left alone;
//  - a character outside the alphabet: decoding still runs to the end and
//    *outLen says how many bytes were written.
// A quartet padded with "=" ends the decoding; anything after it is ignored.
int DSUtilDecode64(const char* text, int n, char* out, int outSize, int* outLen);

// Pooled decoding followed by a 0 byte; n == -1 means strlen(text). On failure
// the result is empty and *outLen is 0. Never null (see DSUtilEncode64).
char* DSUtilDecode64(DSUtilMemPool* pool, const char* text, int n, int* outLen);
