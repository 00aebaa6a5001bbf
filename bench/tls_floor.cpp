// What a TLS relay could send per CPU-second on this machine at best: one
// sender that does nothing but encrypt room frames and write them to a
// loopback TCP peer (a child process that reads and decrypts them), with no
// event loop, no reading of its own and no bookkeeping. The relay's egress
// per CPU-second is measured against this, not only against the raw cipher:
// on loopback the sender's write also pays for the receiving side of TCP.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// One forwarded copy as the relay writes it: a 24-bit 48 kHz 20 ms frame
// (5,762 bytes) with the sender's id and a 4-byte WebSocket head.
constexpr size_t kCopyBytes = 5762 + 2 + 4;
// A room of 20 with 9 senders: what one receiver gets per 20 ms.
constexpr int kCopiesPerTurn = 9;
// One forwarding thread's egress per CPU-second before the relay was split.
constexpr double kBeforeBytes = 268e6;

double cpuSeconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "tls_floor: %s\n", what);
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

// Sender and reader each on a core of their own, as the relay and its
// clients would be on separate machines: where the scheduler puts them
// otherwise moves the figures by a factor of two between runs.
void pinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu % std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)), &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Bytes a second one core encrypts with `cipher` in 16 KiB blocks.
double rawCipherSpeed(const EVP_CIPHER* cipher) {
    std::vector<unsigned char> key(32, 7), iv(12, 1), in(16384, 3), out(16384 + 32);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data());
    const double start = cpuSeconds();
    size_t bytes = 0;
    while (cpuSeconds() - start < 1.0) {
        for (int i = 0; i < 64; ++i) {
            int len = 0;
            EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(), int(in.size()));
            bytes += in.size();
        }
    }
    return double(bytes) / (cpuSeconds() - start);
}

// A throwaway P-256 key and self-signed certificate for the server side.
SSL_CTX* serverContext() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) fail("cannot make a key");
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    if (!X509_sign(cert, key, EVP_sha256())) fail("cannot sign");
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!SSL_CTX_use_certificate(ctx, cert) || !SSL_CTX_use_PrivateKey(ctx, key))
        fail("cannot use the certificate");
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

enum class Mode { Plain, TlsEachCopy, TlsGathered };

struct Row {
    const char* label;
    Mode mode;
    const char* suite;  // TLS 1.3 suite, for the TLS modes
};

// Sends `total` bytes of copies to a reading child as `mode` says; returns
// the sender's bytes per CPU-second.
double measure(const Row& row, SSL_CTX* server, size_t total) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        fail("cannot listen on loopback");

    const pid_t child = fork();
    if (child == 0) {
        pinTo(1);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(1);
        std::vector<char> buf(1 << 18);
        if (row.mode == Mode::Plain) {
            while (read(fd, buf.data(), buf.size()) > 0) {
            }
            _exit(0);
        }
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) _exit(1);
        while (SSL_read(ssl, buf.data(), int(buf.size())) > 0) {
        }
        _exit(0);
    }
    const int fd = accept(listener, nullptr, nullptr);
    close(listener);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    SSL* ssl = nullptr;
    BIO* gathered = nullptr;
    if (row.mode != Mode::Plain) {
        if (!SSL_CTX_set_ciphersuites(server, row.suite)) fail("unknown suite");
        ssl = SSL_new(server);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) fail("handshake failed");
        if (row.mode == Mode::TlsGathered) {
            // Records are made into memory, and a turn's worth leaves in one write.
            gathered = BIO_new(BIO_s_mem());
            SSL_set0_wbio(ssl, gathered);
        }
    }

    const std::vector<char> copy(kCopyBytes, 0x5a);
    auto writeAll = [fd](const char* p, size_t n) {
        while (n > 0) {
            const ssize_t w = write(fd, p, n);
            if (w <= 0) fail("write failed");
            p += w;
            n -= size_t(w);
        }
    };
    const double start = cpuSeconds();
    size_t sent = 0;
    while (sent < total) {
        for (int i = 0; i < kCopiesPerTurn; ++i) {
            if (row.mode == Mode::Plain)
                writeAll(copy.data(), copy.size());
            else if (SSL_write(ssl, copy.data(), int(copy.size())) != int(copy.size()))
                fail("TLS write failed");
        }
        if (gathered) {
            char* data = nullptr;
            const long n = BIO_get_mem_data(gathered, &data);
            writeAll(data, size_t(n));
            (void)BIO_reset(gathered);
        }
        sent += kCopiesPerTurn * copy.size();
    }
    const double perCpu = double(sent) / (cpuSeconds() - start);
    if (ssl) SSL_free(ssl);  // frees the memory BIO too
    shutdown(fd, SHUT_WR);
    close(fd);
    waitpid(child, nullptr, 0);
    return perCpu;
}

}  // namespace

int main(int argc, char** argv) {
    const double gib = argc > 1 ? std::atof(argv[1]) : 0.5;
    const size_t total = size_t(std::max(0.05, gib) * double(1ull << 30));
    pinTo(0);
    const double aes128 = rawCipherSpeed(EVP_aes_128_gcm());
    const double aes256 = rawCipherSpeed(EVP_aes_256_gcm());
    std::printf(
        "raw cipher, one core, 16 KiB blocks: AES-128-GCM %.0f MB/s, AES-256-GCM %.0f MB/s\n",
        aes128 / 1e6, aes256 / 1e6);
    std::printf(
        "one sender to one loopback reader, %zu-byte copies, %d per turn, %.2f GiB per run, median "
        "of 5\n",
        kCopyBytes, kCopiesPerTurn, double(total) / double(1ull << 30));
    std::printf("%-44s %16s %10s %12s\n", "", "egress MB/CPU-s", "x before", "of AES-128");

    SSL_CTX* server = serverContext();
    const Row rows[] = {
        {"plain TCP, a write per copy", Mode::Plain, nullptr},
        {"TLS AES-256-GCM, a record and write per copy", Mode::TlsEachCopy,
         "TLS_AES_256_GCM_SHA384"},
        {"TLS AES-128-GCM, a record and write per copy", Mode::TlsEachCopy,
         "TLS_AES_128_GCM_SHA256"},
        {"TLS AES-256-GCM, a turn in one write", Mode::TlsGathered, "TLS_AES_256_GCM_SHA384"},
        {"TLS AES-128-GCM, a turn in one write", Mode::TlsGathered, "TLS_AES_128_GCM_SHA256"},
    };
    for (const Row& row : rows) {
        // The median of five: one run is at the mercy of the scheduler and
        // of the machine's neighbours.
        double runs[5];
        for (double& r : runs) r = measure(row, server, total);
        std::sort(std::begin(runs), std::end(runs));
        const double perCpu = runs[2];
        std::printf("%-44s %16.0f %9.2fx %11.1f%%\n", row.label, perCpu / 1e6,
                    perCpu / kBeforeBytes, 100 * perCpu / aes128);
        std::fflush(stdout);
    }
    SSL_CTX_free(server);
    return 0;
}
