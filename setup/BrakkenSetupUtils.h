// Setup utilities shared by the callers of the setup client: signature checks
// with yes/no answers and the version comparison behind upgrade decisions.
#pragma once

namespace tarvo::codesign {
class OpenedFile;
}

// True when the file is signed by an accepted signer (DSVerifyHelper::
// verifySignature returns 0). `flag` is passed through and not used.
bool dsVerifyFileSignature(const char* path, bool flag);

// dsVerifyFileSignature for a file the caller has opened and then loads or
// runs through the same descriptor, so a file swapped in after the check is
// never the one used.
bool dsVerifyFileSignature(const tarvo::codesign::OpenedFile& file, bool flag);

// True when the file is signed by a Developer-ID signer.
bool dsVerifyFileAppleSignature(const char* path);

// Compares two versions made of decimal numbers separated by spaces, commas or
// full stops ("22.7.30227", "1,2 3"), component by component as numbers.
// Returns 1 when client is newer or server is empty, 0 when they are equal, and
// -1 when client is older or empty, or when the two have different numbers of
// components (all shared ones being equal). Any other character reads as an
// empty component (0) and is not passed; when both texts stop on such
// characters the comparison ends with -1.
int dsCompareVersion(const char* client, const char* server);
