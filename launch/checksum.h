// The SHA-256 test of a downloaded file against the digest the gateway gave
// for it (the Java launcher jar, files fetched by the platform launcher).
#pragma once

#include "foundation/str.h"

// True when the SHA-256 of the file at path, written as 64 lower-case
// hexadecimal digits, equals expectedHex exactly. False after one log line for
// an empty path, an expected text that is not 64 characters long, a file that
// cannot be opened or read, or a different digest.
bool VerifyFileSHA256CheckSum(const DSStr& path, const DSStr& expectedHex);
