// IVYCertExport: prints this installation's HTTPS certificate as PEM, for administrators
// who add it to a trust store. Only the certificate's public part is ever printed.

#include "http/TlsBundle.h"
#include "http/TlsKeyStore.h"
#include "platform/WholeFile.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

const char* const USAGE =
    "Usage: IVYCertExport [--help]\n"
    "Prints the certificate of this installation's local HTTPS endpoint (https://127.0.0.1)\n"
    "as PEM on standard output, for adding it to a trust store, for example:\n"
    "  IVYCertExport > ivyclienthost.crt\n"
    "The service makes the certificate on its first start, under\n"
    "$IVYCLIENTHOST_ROOT/var/lib/IVYClientHost/tls (IVYCLIENTHOST_ROOT defaults to /).\n";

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

    const std::string path = InstallationCertificatePath();
    const std::optional<std::string> text = ReadWholeFile(path);
    if (!text) {
        std::fprintf(stderr, "IVYCertExport: %s cannot be read; has the service run once?\n", path.c_str());
        return 1;
    }
    // Re-encoded from the parsed certificate: whatever else the file holds is never printed.
    const std::string pem = NormalizeCertificatePem(*text);
    if (pem.empty()) {
        std::fprintf(stderr, "IVYCertExport: %s holds no certificate\n", path.c_str());
        return 1;
    }
    if (std::fwrite(pem.data(), 1, pem.size(), stdout) != pem.size() || std::fflush(stdout) != 0)
        return 1;
    return 0;
}
