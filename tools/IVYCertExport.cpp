// IVYCertExport: prints the HTTPS endpoint's embedded certificate as PEM, for administrators
// who add it to a trust store. The private key is never printed.

#include "http/HttpServer.h"
#include "http/TlsBundle.h"
#include "http/TlsStream.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* const USAGE =
    "Usage: IVYCertExport [--help]\n"
    "Prints the certificate of the local HTTPS endpoint (https://127.0.0.1) as PEM on\n"
    "standard output, for adding it to a trust store, for example:\n"
    "  IVYCertExport > ivyclienthost.crt\n";

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (argc != 1) {
        std::fprintf(stderr, "IVYCertExport: unexpected argument \"%s\"\n%s", argv[1], USAGE);
        return 2;
    }

    X509* rawCert = nullptr;
    EVP_PKEY* rawKey = nullptr;
    std::wstring error;
    int parsed = CHttpServer::ParseCert(g_embeddedCertBase64, EMBEDDED_CERT_PASSWORD, &rawCert, &rawKey, error);
    X509Ptr cert(rawCert);
    PkeyPtr key(rawKey);
    if (parsed != 0 || !cert) {
        std::fputs("IVYCertExport: the embedded certificate bundle cannot be opened\n", stderr);
        return 1;
    }
    BioPtr out(BIO_new(BIO_s_mem()));
    std::string pem;
    if (out && PEM_write_bio_X509(out.get(), cert.get()) == 1) {
        char* data = nullptr;
        long length = BIO_get_mem_data(out.get(), &data);
        if (length > 0)
            pem.assign(data, static_cast<size_t>(length));
    }
    if (pem.empty()) {
        std::fputs("IVYCertExport: the certificate cannot be written as PEM\n", stderr);
        return 1;
    }
    if (std::fwrite(pem.data(), 1, pem.size(), stdout) != pem.size() || std::fflush(stdout) != 0)
        return 1;
    return 0;
}
