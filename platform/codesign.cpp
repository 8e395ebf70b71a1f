/*
 * Signs and verifies single files and bundle folders with detached CMS signatures. A signed file
 * is its content, then the DER signature, then a trailer of a 4-byte big-endian signature length
 * and kTrailerMagic. A bundle is signed through a manifest at kManifestPath that lists the SHA-256
 * of every other file, sorted by path, and carries the same signature and trailer. Verification
 * loads PEM anchors, checks the signature, the signing time against the signer's validity, the
 * chain at that time, the key usage and the common name. Validate then compares that name with the
 * one a requirement text names.
 */
#include "platform/codesign.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "foundation/dslog.h"
#include "platform/deployment.h"
#include "platform/text.h"

namespace tarvo::codesign {

namespace {

const char kModule[] = "platform/codesign";

// A CMS signature with a short chain is a few kilobytes; anything near this
// is not one of ours and is refused before allocating for it.
constexpr uint32_t kMaxSignatureLength = 1u << 20;
// A bundle manifest is read whole; this leaves room for some 600,000 files.
constexpr uint64_t kMaxManifestLength = 64u << 20;
// Four bytes of signature length, followed by the magic.
constexpr size_t kTrailerLength = 4 + kTrailerMagic.size();

using BioPtr = Owned<BIO, BIO_free_all>;
using X509Ptr = Owned<X509, X509_free>;
using KeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using CmsPtr = Owned<CMS_ContentInfo, CMS_ContentInfo_free>;
using StorePtr = Owned<X509_STORE, X509_STORE_free>;
using StoreCtxPtr = Owned<X509_STORE_CTX, X509_STORE_CTX_free>;
using MdCtxPtr = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using TimePtr = Owned<ASN1_TIME, ASN1_TIME_free>;

// Frees the stack together with the certificates it owns.
void FreeCertStack(STACK_OF(X509) * s) {
    sk_X509_pop_free(s, X509_free);
}
// Frees only the stack, for stacks whose certificates belong to another structure, such as the
// signer list a CMS structure returns.
void FreeStackOnly(STACK_OF(X509) * s) {
    sk_X509_free(s);
}
using CertsPtr = Owned<STACK_OF(X509), FreeCertStack>;
using CertRefsPtr = Owned<STACK_OF(X509), FreeStackOnly>;

// The most specific OpenSSL reason queued on this thread, and an empty queue
// afterwards so a later TLS call on the same thread does not see our errors.
std::string OpenSslError(const char* what) {
    // The queue is drained in full; only the last code is kept for the message.
    unsigned long last = 0;
    while (unsigned long e = ERR_get_error()) {
        last = e;
    }
    std::string out = what;
    if (last != 0) {
        char buf[256];
        ERR_error_string_n(last, buf, sizeof buf);
        out += " (";
        out += buf;
        out += ")";
    }
    return out;
}

std::string Errno(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Loops until len bytes are read at offset. A read that returns 0 (end of file before len) or
// fails with anything but EINTR is a failure. pread leaves the descriptor's file position
// unchanged.
bool PreadAll(int fd, void* buf, size_t len, uint64_t offset) {
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        const ssize_t n = pread(fd, p, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Loops over partial writes until everything is written; EINTR is retried and any other error or a
// zero write fails.
bool WriteAll(int fd, const void* buf, size_t len) {
    const auto* p = static_cast<const unsigned char*>(buf);
    while (len > 0) {
        const ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// ---------------------------------------------------------------------------
// A read-only BIO over the first `length` bytes of an open file, so that
// installers of any size are digested as they are read instead of being
// loaded into memory. A short read (the file shrank underneath us) is an
// error, never a silent end of data.

struct FileRange {
    // Borrowed: the BIO never closes it.
    int fd;
    // Absolute position of the next byte to read.
    uint64_t offset;
    // Bytes still to be handed out; 0 means end of data.
    uint64_t remaining;
    // Set by RangeRead on a read error or a file that ended early. Callers check it after the
    // OpenSSL call, because OpenSSL may report only a generic failure.
    bool failed;
};

// Hands out at most min(len, remaining) bytes and returns 0 at the end of the range. With 10 bytes
// remaining and len 4096, one call reads 10 and the next returns 0. A pread that returns 0 while
// bytes remain means the file shrank: failed is set and -1 returned.
int RangeRead(BIO* bio, char* out, int len) {
    auto* r = static_cast<FileRange*>(BIO_get_data(bio));
    if (r == nullptr || len <= 0) {
        return 0;
    }
    if (r->remaining == 0) {
        return 0;
    }
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(len), r->remaining));
    ssize_t n;
    do {
        n = pread(r->fd, out, want, static_cast<off_t>(r->offset));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        r->failed = true;
        return -1;
    }
    r->offset += static_cast<uint64_t>(n);
    r->remaining -= static_cast<uint64_t>(n);
    return static_cast<int>(n);
}

long RangeCtrl(BIO* bio, int cmd, long, void*) {
    auto* r = static_cast<FileRange*>(BIO_get_data(bio));
    switch (cmd) {
        // End of data is reported only once the whole range has been handed out.
        case BIO_CTRL_EOF:
            return r == nullptr || r->remaining == 0 ? 1 : 0;
        case BIO_CTRL_FLUSH:
            return 1;
        // Every other control returns 0.
        default:
            return 0;
    }
}

int RangeCreate(BIO* bio) {
    // Marked initialised at creation; RangeBio attaches the FileRange immediately after.
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* RangeMethod() {
    static BIO_METHOD* method = nullptr;
    static std::once_flag once;
    // std::call_once builds the method table once even when threads race here. If allocation
    // fails, the null result is kept and every later RangeBio returns null.
    std::call_once(once, [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "file range");
        if (m != nullptr) {
            BIO_meth_set_read(m, RangeRead);
            BIO_meth_set_ctrl(m, RangeCtrl);
            BIO_meth_set_create(m, RangeCreate);
        }
        method = m;
    });
    return method;
}

// The BIO does not own range. The caller keeps the FileRange alive for the BIO's whole life, as
// VerifyOpenFile and SignFile do with a local variable.
BioPtr RangeBio(FileRange* range) {
    const BIO_METHOD* m = RangeMethod();
    BioPtr bio(m == nullptr ? nullptr : BIO_new(m));
    if (bio) {
        BIO_set_data(bio.get(), range);
    }
    return bio;
}

// ---------------------------------------------------------------------------
// The trailer.

void EncodeTrailer(uint32_t sigLen, unsigned char* out) {
    // Big-endian: a 1234-byte signature (0x000004D2) gives the bytes 00 00 04 D2.
    out[0] = static_cast<unsigned char>(sigLen >> 24);
    out[1] = static_cast<unsigned char>(sigLen >> 16);
    out[2] = static_cast<unsigned char>(sigLen >> 8);
    out[3] = static_cast<unsigned char>(sigLen);
    std::memcpy(out + 4, kTrailerMagic.data(), kTrailerMagic.size());
}

// Where the signature of a file of `size` bytes ending in `trailer` lies; false
// when there is no well-formed trailer.
bool DecodeTrailer(const unsigned char* trailer, uint64_t size, uint64_t* contentLength,
                   uint32_t* sigLen, std::string* why) {
    // The size test comes first, so the subtraction below cannot wrap.
    if (size < kTrailerLength ||
        std::memcmp(trailer + 4, kTrailerMagic.data(), kTrailerMagic.size()) != 0) {
        *why = "no appended signature";
        return false;
    }
    const uint32_t len =
        (static_cast<uint32_t>(trailer[0]) << 24) | (static_cast<uint32_t>(trailer[1]) << 16) |
        (static_cast<uint32_t>(trailer[2]) << 8) | static_cast<uint32_t>(trailer[3]);
    // Zero, oversized, or larger than the bytes before the trailer are refused. For a 10,000-byte
    // file with a 2,000-byte signature, the content is the first 10,000 − kTrailerLength − 2,000
    // bytes.
    if (len == 0 || len > kMaxSignatureLength || len > size - kTrailerLength) {
        *why = "signature length in the trailer is out of range";
        return false;
    }
    *sigLen = len;
    *contentLength = size - kTrailerLength - len;
    return true;
}

// ---------------------------------------------------------------------------
// Keys and certificates.

int RefusePassphrase(char*, int, int, void*) {
    return -1;  // signing keys are read unattended; an encrypted one is an error, not a prompt
}

// Appends every PEM certificate of the file to out, which then owns them. At least one is
// required. Reaching the end of the file shows up as a "no start line" error, which is the only
// last error accepted as success.
bool ReadCertificates(const std::string& path, STACK_OF(X509) * out, std::string* why) {
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) {
        *why = OpenSslError(("cannot open " + path).c_str());
        return false;
    }
    int count = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, RefusePassphrase, nullptr)) {
        // The push failed, so the stack did not take the certificate and it is freed here.
        if (sk_X509_push(out, cert) <= 0) {
            X509_free(cert);
            *why = "out of memory";
            return false;
        }
        ++count;
    }
    // The loop ends on "no start line" at the end of the file; that is not an error.
    const unsigned long err = ERR_peek_last_error();
    if (count > 0 && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return true;
    }
    *why = OpenSslError(("no usable PEM certificate in " + path).c_str());
    return false;
}

// Reads the key first, then the certificate file, then checks that the first certificate matches
// the key. Chain files are appended after any extra certificates from the certificate file.
bool LoadSigner(const Signer& signer, KeyPtr* key, X509Ptr* cert, CertsPtr* chain,
                std::string* why) {
    BioPtr keyBio(BIO_new_file(signer.keyPath.c_str(), "r"));
    if (keyBio) {
        key->reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, RefusePassphrase, nullptr));
    }
    if (!*key) {
        *why = OpenSslError(("cannot read the private key " + signer.keyPath).c_str());
        return false;
    }
    CertsPtr certs(sk_X509_new_null());
    if (!certs || !ReadCertificates(signer.certificatePath, certs.get(), why)) {
        return false;
    }
    // The first certificate of the file is the signer's; any after it (a
    // "full chain" file) travel with the signature like --chain ones.
    cert->reset(sk_X509_shift(certs.get()));
    if (X509_check_private_key(cert->get(), key->get()) != 1) {
        *why = OpenSslError("the certificate does not belong to the private key");
        return false;
    }
    *chain = std::move(certs);
    for (const std::string& path : signer.chainPaths) {
        if (!ReadCertificates(path, chain->get(), why)) {
            return false;
        }
    }
    return true;
}

// DER of a detached CMS signature over everything `content` yields.
bool MakeSignature(const Signer& signer, BIO* content, std::string* der, std::string* why) {
    KeyPtr key;
    X509Ptr cert;
    CertsPtr chain;
    if (!LoadSigner(signer, &key, &cert, &chain, why)) {
        return false;
    }
    // Built in two steps so that the signing time is ours to set: verifiers
    // judge the chain at that time, and it must be there in every signature.
    const unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP;
    // CMS_PARTIAL leaves the structure open, so the signing-time attribute can be added before
    // CMS_final reads the content and signs.
    CmsPtr cms(CMS_sign(cert.get(), key.get(), chain.get(), nullptr, flags | CMS_PARTIAL));
    CMS_SignerInfo* si =
        cms ? sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0) : nullptr;
    // A signingTime of 0 in the Signer means the current time.
    const time_t when = signer.signingTime != 0 ? signer.signingTime : time(nullptr);
    TimePtr signingTime(ASN1_TIME_set(nullptr, when));
    if (si == nullptr || !signingTime ||
        CMS_signed_add1_attr_by_NID(si, NID_pkcs9_signingTime, signingTime->type, signingTime.get(),
                                    -1) != 1 ||
        CMS_final(cms.get(), content, nullptr, flags) != 1) {
        *why = OpenSslError("signing failed");
        return false;
    }
    unsigned char* buf = nullptr;
    const int len = i2d_CMS_ContentInfo(cms.get(), &buf);
    // Refused here because the trailer check on verification would reject a longer signature
    // anyway.
    if (len <= 0 || static_cast<uint32_t>(len) > kMaxSignatureLength) {
        OPENSSL_free(buf);
        *why = OpenSslError("cannot encode the signature");
        return false;
    }
    der->assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    OPENSSL_free(buf);
    return true;
}

// ---------------------------------------------------------------------------
// Verification of one signature.

bool LoadAnchors(const std::string& anchorsPath, StorePtr* store, std::string* why) {
    // An empty path is an explicit error, never an empty trust store. Each certificate of the file
    // becomes an anchor; the store takes its own reference, so certs can be freed on return.
    if (anchorsPath.empty()) {
        *why = "no code-signing anchors are configured";
        return false;
    }
    CertsPtr certs(sk_X509_new_null());
    if (!certs || !ReadCertificates(anchorsPath, certs.get(), why)) {
        return false;
    }
    store->reset(X509_STORE_new());
    if (!*store) {
        *why = "out of memory";
        return false;
    }
    for (int i = 0; i < sk_X509_num(certs.get()); ++i) {
        if (X509_STORE_add_cert(store->get(), sk_X509_value(certs.get(), i)) != 1) {
            *why = OpenSslError("cannot use the anchors");
            return false;
        }
    }
    return true;
}

bool LeafCommonName(X509* leaf, std::string* name, std::string* why) {
    X509_NAME* subject = X509_get_subject_name(leaf);
    const int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    // The second lookup starts after the first match; finding another means two common names,
    // which is refused.
    if (idx < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, idx) >= 0) {
        *why = "the signer's certificate does not have exactly one common name";
        return false;
    }
    unsigned char* utf8 = nullptr;
    const int len =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx)));
    if (len < 0) {
        *why = OpenSslError("unreadable common name");
        return false;
    }
    name->assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    // The name is kept at its full UTF-8 length, so an embedded NUL is visible here and refused.
    if (name->find('\0') != std::string::npos) {
        *why = "the signer's common name contains a NUL";
        return false;
    }
    return true;
}

bool AllowsCodeSigning(X509* leaf, std::string* why) {
    // Without a key-usage extension the key is unrestricted; with one it must
    // allow signatures. Malformed extensions read as no usage at all.
    if ((X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE) == 0) {
        *why = "the signer's key usage does not allow digital signatures";
        return false;
    }
    // The extended key usage is checked only when the extension is present; when it is present, it
    // must list code signing.
    if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) != 0 &&
        (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0) {
        *why = "the signer's extended key usage does not include code signing";
        return false;
    }
    return true;
}

// The signature's signing time, a signed attribute (so CMS_verify has
// authenticated it): exactly one, with one UTCTime or GeneralizedTime value, not
// later than now, and within the signer's validity. Stored in v->signingTime.
bool SigningTimeWithinValidity(CMS_SignerInfo* si, X509* leaf, Verification* v) {
    const int idx = CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1);
    X509_ATTRIBUTE* attr = idx >= 0 ? CMS_signed_get_attr(si, idx) : nullptr;
    if (attr == nullptr) {
        v->reason = "the signature has no signing time";
        return false;
    }
    ASN1_TYPE* value =
        X509_ATTRIBUTE_count(attr) == 1 ? X509_ATTRIBUTE_get0_type(attr, 0) : nullptr;
    struct tm tm {};
    // The second lookup starts after idx and catches a repeated attribute. Both time types are
    // read through the same union member, since both are ASN1_STRING underneath.
    if (CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, idx) >= 0 || value == nullptr ||
        (value->type != V_ASN1_UTCTIME && value->type != V_ASN1_GENERALIZEDTIME) ||
        ASN1_TIME_to_tm(value->value.generalizedtime, &tm) != 1) {
        ERR_clear_error();
        v->reason = "the signature's signing time is malformed";
        return false;
    }
    // timegm reads the broken-down time as UTC, as ASN.1 times are.
    const time_t when = timegm(&tm);
    // Stored before the checks below, so a rejected signature still reports the time it carried.
    v->signingTime = when;
    if (when > time(nullptr)) {
        v->reason = "the signing time lies in the future";
        return false;
    }
    time_t t = when;
    // X509_cmp_time is positive when the certificate's time is later than t: a notBefore after the
    // signing time, or a notAfter before it, fails.
    if (X509_cmp_time(X509_get0_notBefore(leaf), &t) > 0 ||
        X509_cmp_time(X509_get0_notAfter(leaf), &t) < 0) {
        ERR_clear_error();
        v->reason = "the signing time lies outside the signer's validity";
        return false;
    }
    return true;
}

// Verifies the DER signature over `content` and the signer's chain against
// `store`; fills the signer's name on success.
bool VerifySignatureOver(const std::string& der, BIO* content, X509_STORE* store, Verification* v) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    // p must stop exactly at the end of der, so trailing bytes after the DER structure are
    // refused.
    if (!cms || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        v->reason = OpenSslError("the appended signature is not a DER CMS structure");
        return false;
    }
    // Only detached signed-data is accepted, so the signed bytes always come from content and
    // never from inside the signature.
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
        CMS_is_detached(cms.get()) != 1) {
        ERR_clear_error();
        v->reason = "the appended signature is not a detached signed-data structure";
        return false;
    }
    if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) {
        v->reason = "the appended signature does not have exactly one signer";
        return false;
    }
    // The chain is checked below with code-signing rules; the CMS default
    // would apply e-mail signing rules to the signer.
    if (CMS_verify(cms.get(), nullptr, nullptr, content, nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        v->reason = OpenSslError("the signature does not match the content");
        return false;
    }
    // Called after CMS_verify, which finds the signer's certificate among those carried. The
    // certificates stay owned by cms, hence the stack-only deleter.
    CertRefsPtr signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) != 1) {
        v->reason = OpenSslError("the signer's certificate is missing");
        return false;
    }
    X509* leaf = sk_X509_value(signers.get(), 0);
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    if (!SigningTimeWithinValidity(si, leaf, v)) {
        return false;
    }
    // The carried certificates serve as untrusted intermediates when building the chain up to an
    // anchor in store.
    CertsPtr carried(CMS_get1_certs(cms.get()));
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, carried.get()) != 1) {
        v->reason = OpenSslError("cannot set up chain verification");
        return false;
    }
    // A file signed while its certificate was valid stays valid after the
    // certificate expires, as code signatures do everywhere: the whole chain
    // is judged at the moment of signing.
    X509_STORE_CTX_set_time(ctx.get(), 0, v->signingTime);
    // The reason names OpenSSL's chain error, for example an expired or unknown issuer as of the
    // signing time.
    if (X509_verify_cert(ctx.get()) != 1) {
        v->reason = std::string("the signer's chain is not trusted: ") +
                    X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
        ERR_clear_error();
        return false;
    }
    // Usage and name are checked only once the chain is trusted. On failure the name is cleared,
    // so a rejected Verification never carries a signer name.
    if (!AllowsCodeSigning(leaf, &v->reason) ||
        !LeafCommonName(leaf, &v->signerCommonName, &v->reason)) {
        v->signerCommonName.clear();
        return false;
    }
    return true;
}

// Verifies a signed file; when `content` is given, the signed bytes are also
// returned (read once, then verified from memory, so what is returned is what
// was verified).
Verification VerifyOpenFile(int fd, const std::string& path, X509_STORE* store,
                            std::string* content) {
    Verification v;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        v.reason = Errno("cannot open", path);
        return v;
    }
    if (!S_ISREG(st.st_mode)) {
        v.reason = "not a regular file";
        return v;
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    unsigned char trailer[kTrailerLength];
    uint64_t contentLength = 0;
    uint32_t sigLen = 0;
    // Checked before computing the trailer's offset, which would otherwise wrap below zero.
    if (size < kTrailerLength) {
        v.reason = "no appended signature";
        return v;
    }
    if (!PreadAll(fd, trailer, sizeof trailer, size - kTrailerLength)) {
        v.reason = Errno("cannot read", path);
        return v;
    }
    if (!DecodeTrailer(trailer, size, &contentLength, &sigLen, &v.reason)) {
        return v;
    }
    // DecodeTrailer has bounded sigLen by kMaxSignatureLength, so this allocation is at most 1
    // MiB.
    std::string der(sigLen, '\0');
    if (!PreadAll(fd, der.data(), sigLen, contentLength)) {
        v.reason = Errno("cannot read the signature of", path);
        return v;
    }
    if (content != nullptr) {
        // Content is brought into memory only up to kMaxManifestLength (64 MiB); larger signed
        // content can be verified only without content.
        if (contentLength > kMaxManifestLength) {
            v.reason = "the signed content is too large";
            return v;
        }
        content->assign(static_cast<size_t>(contentLength), '\0');
        if (!PreadAll(fd, content->data(), content->size(), 0)) {
            v.reason = Errno("cannot read", path);
            return v;
        }
        BioPtr mem(BIO_new_mem_buf(content->data(), static_cast<int>(content->size())));
        v.valid = mem && VerifySignatureOver(der, mem.get(), store, &v);
        return v;
    }
    // Without content, the bytes are digested straight from the file through the range BIO,
    // however large the file is.
    FileRange range{fd, 0, contentLength, false};
    BioPtr bio(RangeBio(&range));
    if (!bio) {
        v.reason = OpenSslError("out of memory");
        return v;
    }
    v.valid = VerifySignatureOver(der, bio.get(), store, &v);
    // A read failure overrides CMS_verify's verdict, since the digest then covered fewer bytes
    // than the trailer promised.
    if (range.failed) {
        v.valid = false;
        v.reason = Errno("cannot read the content of", path);
    }
    return v;
}

Verification VerifyFile(const std::string& path, X509_STORE* store, std::string* content) {
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        Verification v;
        v.reason = Errno("cannot open", path);
        return v;
    }
    return VerifyOpenFile(fd.get(), path, store, content);
}

// ---------------------------------------------------------------------------
// Bundle manifests.

bool HashFile(const std::string& path, std::string* hex, std::string* why) {
    // O_NOFOLLOW makes opening a symbolic link fail. The result is the SHA-256 of the whole file
    // as lowercase hex.
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        *why = Errno("cannot open", path);
        return false;
    }
    MdCtxPtr md(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
        *why = OpenSslError("cannot start a digest");
        return false;
    }
    unsigned char buf[64 * 1024];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *why = Errno("cannot read", path);
            return false;
        }
        if (n == 0) {
            break;
        }
        EVP_DigestUpdate(md.get(), buf, static_cast<size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md.get(), digest, &len);
    *hex = text::LowerHex(digest, len);
    return true;
}

// The manifest text the bundle's current files call for.
std::string WithoutTrailingSlashes(std::string path) {
    // A lone "/" is kept, so the root does not become an empty path.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

bool BuildManifest(const std::string& bundlePath, std::string* text, std::string* why) {
    namespace fs = std::filesystem;
    // Lists the bundle without following symbolic links and writes one line per regular file,
    // "<hex digest>  <relative path>", sorted. Folders leave no line, so an empty folder is not
    // covered. The manifest file itself is skipped, so re-signing is not affected by an old
    // manifest.
    const std::string bundle = WithoutTrailingSlashes(bundlePath);
    std::vector<std::pair<std::string, std::string>> entries;  // relative path, digest
    std::error_code ec;
    fs::recursive_directory_iterator it(bundle, fs::directory_options::none, ec);
    // The loop stops at the end or on the first error; ec is checked after the loop for both
    // listing and status errors.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::file_status st = it->symlink_status(ec);
        if (ec) {
            break;
        }
        if (fs::is_directory(st)) {
            continue;
        }
        // Relative to the bundle, with '/' separators, so the same tree gives the same text.
        const std::string rel = it->path().lexically_relative(bundle).generic_string();
        // symlink_status classifies a link as a link, so links, devices, FIFOs and sockets
        // anywhere in the bundle fail the whole manifest.
        if (!fs::is_regular_file(st)) {
            *why = "the bundle holds something other than files and folders: " + rel;
            return false;
        }
        if (rel == kManifestPath) {
            continue;
        }
        // Each entry is one line, so a name with a line break could add text that reads as a
        // further entry; such names are refused.
        if (rel.find('\n') != std::string::npos || rel.find('\r') != std::string::npos) {
            *why = "a file name in the bundle contains a line break";
            return false;
        }
        std::string hex;
        if (!HashFile(it->path().string(), &hex, why)) {
            return false;
        }
        entries.emplace_back(rel, std::move(hex));
    }
    if (ec) {
        *why = "cannot list the bundle " + bundle + ": " + ec.message();
        return false;
    }
    // Sorting makes the text independent of directory listing order, so signing and verifying
    // build the same bytes from the same files.
    std::sort(entries.begin(), entries.end());
    text->clear();
    for (const auto& [rel, hex] : entries) {
        *text += hex;
        *text += "  ";
        *text += rel;
        *text += '\n';
    }
    return true;
}

std::string ManifestOf(const std::string& bundle) {
    return WithoutTrailingSlashes(bundle) + "/" + std::string(kManifestPath);
}

Verification VerifyBundle(const std::string& bundle, X509_STORE* store) {
    std::string signedManifest;
    // The signed manifest is verified first and kept. It is then compared byte for byte with a
    // freshly built one, so any added, removed or changed file changes the text.
    Verification v = VerifyFile(ManifestOf(bundle), store, &signedManifest);
    if (!v.valid) {
        v.reason = "bundle manifest: " + v.reason;
        return v;
    }
    std::string current;
    if (!BuildManifest(bundle, &current, &v.reason)) {
        v.valid = false;
    } else if (current != signedManifest) {
        v.valid = false;
        v.reason = "the bundle's files do not match its signed manifest";
    }
    if (!v.valid) {
        v.signerCommonName.clear();
    }
    return v;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---------------------------------------------------------------------------
// Requirement texts.

enum class TokenKind { Word, Quoted, Bracket, Equals };
struct Token {
    TokenKind kind;
    std::string text;
};

bool IsWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

bool Tokenize(const std::string& text, std::vector<Token>* out) {
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
        } else if (c == '=') {
            out->push_back({TokenKind::Equals, "="});
            ++i;
        } else if (c == '[') {
            const size_t close = text.find(']', i);
            if (close == std::string::npos) {
                return false;
            }
            out->push_back({TokenKind::Bracket, text.substr(i, close + 1 - i)});
            i = close + 1;
        } else if (c == '"') {
            std::string s;
            ++i;
            for (;;) {
                if (i >= text.size()) {
                    return false;  // unterminated
                }
                const char d = text[i++];
                if (d == '"') {
                    break;
                }
                if (d == '\\') {
                    if (i >= text.size() || (text[i] != '"' && text[i] != '\\')) {
                        return false;
                    }
                    s.push_back(text[i++]);
                } else {
                    s.push_back(d);
                }
            }
            out->push_back({TokenKind::Quoted, s});
        } else if (IsWordChar(c)) {
            const size_t start = i;
            while (i < text.size() && IsWordChar(text[i])) {
                ++i;
            }
            out->push_back({TokenKind::Word, text.substr(start, i - start)});
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

// Accepts exactly one form: certificate leaf [subject.CN] = "<name>" and anchor trusted, with any
// whitespace between tokens. The bracket must be written without inner spaces, because it is
// compared whole. The name must not be empty and is returned unescaped.
bool ParseRequirement(const std::string& text, std::string* commonName) {
    std::vector<Token> t;
    if (text.find('\0') != std::string::npos || !Tokenize(text, &t) || t.size() != 8) {
        return false;
    }
    auto word = [&](size_t i, const char* w) {
        return t[i].kind == TokenKind::Word && t[i].text == w;
    };
    if (!word(0, "certificate") || !word(1, "leaf") || t[2].kind != TokenKind::Bracket ||
        t[2].text != "[subject.CN]" || t[3].kind != TokenKind::Equals ||
        t[4].kind != TokenKind::Quoted || t[4].text.empty() || !word(5, "and") ||
        !word(6, "anchor") || !word(7, "trusted")) {
        return false;
    }
    *commonName = t[4].text;
    return true;
}

Verification Verify(const std::string& path, const std::string& anchorsPath) {
    Verification v;
    StorePtr store;
    if (!LoadAnchors(anchorsPath, &store, &v.reason)) {
        return v;
    }
    // A folder is verified as a bundle through its manifest; anything else as a file with an
    // appended signature.
    return IsDirectory(path) ? VerifyBundle(path, store.get())
                             : VerifyFile(path, store.get(), nullptr);
}

// Verifies through the descriptor held since construction, so the bytes checked are those of the
// file opened then. A failed open is reported with its saved errno.
Verification Verify(const OpenedFile& file, const std::string& anchorsPath) {
    Verification v;
    if (!file.isOpen()) {
        v.reason = "cannot open " + file.path() + ": " + std::strerror(file.openError());
        return v;
    }
    StorePtr store;
    if (!LoadAnchors(anchorsPath, &store, &v.reason)) {
        return v;
    }
    return VerifyOpenFile(file.fd(), file.path(), store.get(), nullptr);
}

namespace {

// The requirement check shared by both forms of Validate: `verify` checks the
// signature against the anchors it is given.
template <typename VerifyFn>
int ValidateWith(const std::string& path, const std::string& requirement, VerifyFn verify) {
    // Returns 0 when the requirement parses, the signature is valid and the signer's common name
    // equals the required one. Otherwise it logs the cause and returns -3. The anchors path comes
    // from the deployment configuration.
    std::string wanted;
    if (!ParseRequirement(requirement, &wanted)) {
        DSLOG(DSLOG_ERROR, kModule, "Unsupported code requirement for %s: %s", path.c_str(),
              requirement.c_str());
        return -3;
    }
    const Verification v =
        verify(deployment::Get(deployment::kCodeSigningSection, deployment::kAnchorsKey));
    if (!v.valid) {
        DSLOG(DSLOG_ERROR, kModule, "Invalid code signature on %s: %s", path.c_str(),
              v.reason.c_str());
        return -3;
    }
    // An exact byte comparison, so case and spacing must match.
    if (v.signerCommonName != wanted) {
        DSLOG(DSLOG_ERROR, kModule, "%s is signed by \"%s\", not by \"%s\"", path.c_str(),
              v.signerCommonName.c_str(), wanted.c_str());
        return -3;
    }
    return 0;
}

}  // namespace

int Validate(const std::string& path, const std::string& requirement) {
    return ValidateWith(path, requirement,
                        [&](const std::string& anchors) { return Verify(path, anchors); });
}

int Validate(const OpenedFile& file, const std::string& requirement) {
    return ValidateWith(file.path(), requirement,
                        [&](const std::string& anchors) { return Verify(file, anchors); });
}

// m_error captures errno right after open, before anything else can change it; it is 0 when open
// succeeded.
OpenedFile::OpenedFile(const std::string& path)
    : m_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)),
      m_error(m_fd.valid() ? 0 : errno),
      m_path(path) {}

// A path that reopens the file behind the held descriptor, not whatever now sits at m_path. It is
// meaningful only within this process while the descriptor stays open.
std::string OpenedFile::descriptorPath() const {
    return "/proc/self/fd/" + std::to_string(m_fd.get());
}

bool SignFile(const std::string& path, const Signer& signer, std::string* error) {
    std::string why;
    auto fail = [&](const std::string& reason) {
        DSLOG(DSLOG_ERROR, kModule, "Cannot sign %s: %s", path.c_str(), reason.c_str());
        if (error != nullptr) {
            *error = reason;
        }
        return false;
    };
    Fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
        return fail(Errno("cannot open", path));
    }
    if (!S_ISREG(st.st_mode)) {
        return fail("not a regular file");
    }
    // Re-signing replaces the old signature instead of signing over it.
    uint64_t contentLength = static_cast<uint64_t>(st.st_size);
    unsigned char trailer[kTrailerLength];
    uint32_t oldLen = 0;
    uint64_t oldContent = 0;
    std::string ignored;
    // When the file already ends in a well-formed trailer, only the content before the old
    // signature is signed, and the old signature is replaced below.
    if (contentLength >= kTrailerLength &&
        PreadAll(fd.get(), trailer, sizeof trailer, contentLength - kTrailerLength) &&
        DecodeTrailer(trailer, contentLength, &oldContent, &oldLen, &ignored)) {
        contentLength = oldContent;
    }
    FileRange range{fd.get(), 0, contentLength, false};
    BioPtr bio(RangeBio(&range));
    std::string der;
    if (!bio) {
        return fail(OpenSslError("out of memory"));
    }
    if (!MakeSignature(signer, bio.get(), &der, &why)) {
        return fail(why);
    }
    // Checked after signing because OpenSSL may report a read failure of the range BIO only
    // generically.
    if (range.failed) {
        return fail(Errno("cannot read", path));
    }
    // The tail is the DER signature followed by its trailer, written as one block.
    std::string tail = der;
    tail.resize(der.size() + kTrailerLength);
    EncodeTrailer(static_cast<uint32_t>(der.size()),
                  reinterpret_cast<unsigned char*>(tail.data()) + der.size());
    // The file is changed in place: it is cut back to its content, dropping any old signature, and
    // the new tail is written at that offset.
    if (ftruncate(fd.get(), static_cast<off_t>(contentLength)) != 0 ||
        lseek(fd.get(), static_cast<off_t>(contentLength), SEEK_SET) < 0 ||
        !WriteAll(fd.get(), tail.data(), tail.size())) {
        return fail(Errno("cannot write the signature to", path));
    }
    return true;
}

bool SignBundle(const std::string& bundlePath, const Signer& signer, std::string* error) {
    std::string why;
    auto fail = [&](const std::string& reason) {
        DSLOG(DSLOG_ERROR, kModule, "Cannot sign the bundle %s: %s", bundlePath.c_str(),
              reason.c_str());
        if (error != nullptr) {
            *error = reason;
        }
        return false;
    };
    if (!IsDirectory(bundlePath)) {
        return fail("not a directory");
    }
    std::string manifest;
    // The manifest is built before the old one is touched, and BuildManifest skips the manifest
    // file, so an existing one does not enter the new text.
    if (!BuildManifest(bundlePath, &manifest, &why)) {
        return fail(why);
    }
    BioPtr mem(BIO_new_mem_buf(manifest.data(), static_cast<int>(manifest.size())));
    std::string der;
    if (!mem) {
        return fail(OpenSslError("out of memory"));
    }
    if (!MakeSignature(signer, mem.get(), &der, &why)) {
        return fail(why);
    }
    const std::string path = ManifestOf(bundlePath);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (ec) {
        return fail("cannot create the folder of " + path + ": " + ec.message());
    }
    // Layout: manifest text, DER signature, trailer. VerifyOpenFile splits it back so that the
    // signed content is exactly the manifest text.
    std::string file = manifest + der;
    file.resize(file.size() + kTrailerLength);
    EncodeTrailer(static_cast<uint32_t>(der.size()),
                  reinterpret_cast<unsigned char*>(file.data()) + manifest.size() + der.size());
    // O_TRUNC replaces an old manifest; O_NOFOLLOW refuses a symbolic link placed at the manifest
    // path.
    Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0 || !WriteAll(fd.get(), file.data(), file.size())) {
        return fail(Errno("cannot write", path));
    }
    return true;
}

}  // namespace tarvo::codesign
