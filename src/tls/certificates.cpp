// Certificates and private keys read from PEM files into OpenSSL contexts.
#include "tls/certificates.hpp"

#include <array>
#include <cerrno>
#include <cstddef>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gw::tls {
namespace {

// Larger than any certificate chain or root bundle (Debian's bundle is about 200 KiB): a
// file beyond it is the wrong file.
constexpr std::size_t maxFileSize = 16 * 1024 * 1024;

struct FreeBio {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};

using Bio = std::unique_ptr<BIO, FreeBio>;

// How the texts name a file: the setting and the path, quoted.
std::string named(const File& file) {
    return file.Setting + " \"" + file.Path + "\"";
}

Err fileErr(const File& file, std::string_view what) {
    return Err(named(file) + ": " + std::string(what));
}

// The whole file, with the system's reason when it cannot be had.
Result<std::string> readFile(const File& file) {
    if (file.Path.empty()) {
        return Err(file.Setting + " is not set");
    }
    const int fd = ::open(file.Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fileErr(file, std::error_code(errno, std::generic_category()).message());
    }
    std::string text;

    struct stat st {};

    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fileErr(file, "not a regular file");
    }
    if (static_cast<std::size_t>(st.st_size) > maxFileSize) {
        ::close(fd);
        return fileErr(file, "larger than 16 MiB: not a PEM file");
    }
    std::array<char, 16384> chunk{};
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int failure = errno;
            ::close(fd);
            return fileErr(file, std::error_code(failure, std::generic_category()).message());
        }
        if (n == 0 || text.size() + static_cast<std::size_t>(n) > maxFileSize) {
            break;
        }
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return Result<std::string>(boost::system::in_place_value, std::move(text));
}

// Never asks for a passphrase: the gateway has none to give, and the default would ask on
// the terminal.
int noPassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*userdata*/) {
    return -1;
}

// Whether the error queue's newest entry says the PEM reader found no (further) block.
bool noMorePem() {
    const unsigned long e = ERR_peek_last_error();
    return ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
}

// Whether `text` has a line "-----BEGIN ... PRIVATE KEY-----" (PKCS#8, encrypted or not,
// or a traditional EC or RSA key).
bool holdsPrivateKeyBlock(std::string_view text) {
    constexpr std::string_view begin = "-----BEGIN ";
    constexpr std::string_view end = "PRIVATE KEY-----";
    for (std::size_t at = text.find(begin); at != std::string_view::npos;
         at = text.find(begin, at + 1)) {
        const std::string_view line = text.substr(at, text.find('\n', at) - at);
        if (line.find(end) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

std::string timeText(const ASN1_TIME* t) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || ASN1_TIME_print(bio.get(), t) != 1) {
        return "an unreadable date";
    }
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return {data, static_cast<std::size_t>(n)};
}

std::string subjectText(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) < 0) {
        return "?";
    }
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return {data, static_cast<std::size_t>(n)};
}

}  // namespace

std::string OpenSslReason() {
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (e == 0) {
        return "unknown";
    }
    const char* reason = ERR_reason_error_string(e);
    return reason != nullptr ? reason : "error " + std::to_string(e);
}

Result<std::vector<Certificate>> ReadCertificates(const File& file) {
    auto text = readFile(file);
    if (!text) {
        return text.error();
    }
    Bio bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
    if (!bio) {
        return fileErr(file, "out of memory");
    }
    std::vector<Certificate> certs;
    ERR_clear_error();
    for (;;) {
        Certificate cert(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
        if (!cert) {
            break;
        }
        certs.push_back(std::move(cert));
    }
    // The reader stops at the end of the text, or at a block that does not decode.
    if (!noMorePem()) {
        return fileErr(file, "not a valid PEM certificate: " + OpenSslReason());
    }
    ERR_clear_error();
    if (certs.empty()) {
        return fileErr(file, "holds no PEM certificate");
    }
    return certs;
}

Result<PrivateKey> ReadPrivateKey(const File& file) {
    auto text = readFile(file);
    if (!text) {
        return text.error();
    }
    Bio bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
    if (!bio) {
        return fileErr(file, "out of memory");
    }
    // OpenSSL 3's key decoders do not say "no PEM block here" apart from other failures.
    if (!holdsPrivateKeyBlock(*text)) {
        return fileErr(file, "holds no PEM private key");
    }
    ERR_clear_error();
    PrivateKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    if (!key) {
        return fileErr(
            file, "not a usable PEM private key (one without a passphrase): " + OpenSslReason());
    }
    return key;
}

std::string ValidityWarning(const File& file, const std::vector<Certificate>& chain) {
    for (const Certificate& cert : chain) {
        if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) < 0) {
            return named(file) + ": the certificate " + subjectText(cert.get()) + " expired on " +
                   timeText(X509_get0_notAfter(cert.get()));
        }
        if (X509_cmp_current_time(X509_get0_notBefore(cert.get())) > 0) {
            return named(file) + ": the certificate " + subjectText(cert.get()) +
                   " is not valid before " + timeText(X509_get0_notBefore(cert.get()));
        }
    }
    return {};
}

Result<std::string> UseCertificateAndKey(SSL_CTX* ctx, const File& certFile, const File& keyFile) {
    auto chain = ReadCertificates(certFile);
    if (!chain) {
        return chain.error();
    }
    auto key = ReadPrivateKey(keyFile);
    if (!key) {
        return key.error();
    }
    X509* leaf = chain->front().get();
    ERR_clear_error();
    // A certificate and a key from different pairs would fail every handshake.
    if (X509_check_private_key(leaf, key->get()) != 1) {
        ERR_clear_error();
        return fileErr(keyFile, "the key does not match the certificate in " + named(certFile));
    }
    if (SSL_CTX_use_certificate(ctx, leaf) != 1) {
        return fileErr(certFile, "the certificate is refused: " + OpenSslReason());
    }
    // The intermediates go out with the leaf, so clients need only the root.
    SSL_CTX_clear_chain_certs(ctx);
    for (std::size_t i = 1; i < chain->size(); ++i) {
        if (SSL_CTX_add1_chain_cert(ctx, (*chain)[i].get()) != 1) {
            return fileErr(certFile, "an intermediate certificate is refused: " + OpenSslReason());
        }
    }
    if (SSL_CTX_use_PrivateKey(ctx, key->get()) != 1) {
        return fileErr(keyFile, "the key is refused: " + OpenSslReason());
    }
    return Result<std::string>(boost::system::in_place_value, ValidityWarning(certFile, *chain));
}

}  // namespace gw::tls
