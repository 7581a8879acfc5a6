/*
 * Makes a throwaway TLS setup and an HTTPS responder on the loopback interface.
 * TestCertificateAuthority creates a self-signed P-256 authority and signs leaf certificates with
 * its key. RedfishServer loads one leaf into an SSL_CTX, binds a kernel-chosen loopback port and
 * serves from a background thread. That thread polls the listener and a stop pipe, answers one
 * accepted connection at a time with the reply the test set under mutex_, and records each
 * complete request. The destructor wakes and joins the thread before closing the descriptors the
 * thread polls.
 */
#include "tests/sim/redfish/RedfishServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "tests/sim/OwnDescriptors.h"

namespace ztk_sim {

namespace {

void Check(bool ok, const char* what)
{
    // Every setup failure here becomes a runtime_error; main catches it, prints it and exits with
    // status 1.
    if (!ok) {
        throw std::runtime_error(std::string("redfish server: ") + what);
    }
}

EVP_PKEY* NewKey()
{
    // Each call makes a fresh key pair, so the authority and every issued certificate each have
    // their own key.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    Check(key != nullptr, "key");
    return key;
}

std::string Pem(X509* certificate)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, so the string has to be copied out before
    // BIO_free releases it.
    long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(size));
    BIO_free(bio);
    return text;
}

std::string Pem(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    // Written without a cipher or passphrase, so the server constructor can read it back with no
    // password callback.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(size));
    BIO_free(bio);
    return text;
}

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    // The issuer supplies the authority key identifier: "keyid" copies the issuer's subject key
    // identifier, so the authority has to carry its "hash" identifier before Issue runs.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    Check(extension != nullptr, "extension");
    // X509_add_ext keeps its own copy, which is why the local extension is freed right after.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

X509* NewCertificate(EVP_PKEY* key, const std::string& commonName, long serial)
{
    X509* certificate = X509_new();
    // Version value 2 means X.509 v3, the version that can carry extensions.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    // Valid from an hour ago, so a client clock slightly behind still accepts it, to 30 days ahead
    // (3600 × 24 × 30 = 2,592,000 seconds).
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600L * 24 * 30);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    // Only the common name is set here; the caller sets the issuer name (the authority's own
    // subject, or the authority's subject for a leaf).
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    return certificate;
}

bool IsIpAddress(const std::string& name)
{
    in_addr address{};
    return inet_pton(AF_INET, name.c_str(), &address) == 1;
}

// Shared by all authorities in the process; the atomic post-increment hands out distinct serials
// even when certificates are issued from several threads.
std::atomic<long> gSerial{1};

std::string UnicodeEscape(unsigned char c)
{
    char code[8];
    std::snprintf(code, sizeof(code), "\\u%04x", c);
    return code;
}

std::string JsonString(const std::string& text)
{
    std::string quoted = "\"";
    for (unsigned char c : text) {
        if (c < 0x20) {
            quoted += UnicodeEscape(c);
        } else {
            quoted += (c == '"' || c == '\\' ? "\\" : "") + std::string(1, static_cast<char>(c));
        }
    }
    return quoted + "\"";
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority()
{
    EVP_PKEY* key = NewKey();
    X509* certificate = NewCertificate(key, "ZTK test certificate authority", gSerial++);
    // Self-issued: its issuer is its own subject, and it is signed below with its own key.
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    AddExtension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(certificate, certificate, NID_subject_key_identifier, "hash");
    // Signing comes after every extension is added, since the signature covers them.
    Check(X509_sign(certificate, key, EVP_sha256()) > 0, "sign CA");
    // Members are set only once signing succeeded; a throw before this leaves no object whose
    // destructor would run.
    key_ = key;
    certificate_ = certificate;
}

TestCertificateAuthority::~TestCertificateAuthority()
{
    // The header stores both as void*, so they are cast back to their OpenSSL types to free them.
    X509_free(static_cast<X509*>(certificate_));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

std::string TestCertificateAuthority::CertificatePem() const
{
    return Pem(static_cast<X509*>(certificate_));
}

TestCertificateAuthority::Issued TestCertificateAuthority::Issue(const std::string& serverName) const
{
    auto* caCertificate = static_cast<X509*>(certificate_);
    EVP_PKEY* key = NewKey();
    X509* certificate = NewCertificate(key, serverName, gSerial++);
    X509_set_issuer_name(certificate, X509_get_subject_name(caCertificate));
    AddExtension(certificate, caCertificate, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(certificate, caCertificate, NID_ext_key_usage, "serverAuth");
    AddExtension(certificate, caCertificate, NID_authority_key_identifier, "keyid");
    // The subject alternative name's type follows the form of the name, as IsIpAddress decides.
    std::string alternative = (IsIpAddress(serverName) ? "IP:" : "DNS:") + serverName;
    AddExtension(certificate, caCertificate, NID_subject_alt_name, alternative.c_str());
    // Signed with the authority's key_, while the certificate carries the public half of the new
    // key.
    Check(X509_sign(certificate, static_cast<EVP_PKEY*>(key_), EVP_sha256()) > 0, "sign");
    // Both are returned as PEM text, so the X509 and the key can be freed before returning.
    Issued issued{Pem(certificate), Pem(key)};
    X509_free(certificate);
    EVP_PKEY_free(key);
    return issued;
}

RedfishServer::RedfishServer(const TestCertificateAuthority& ca, const std::string& certificateName)
{
    // A client that hangs up before the answer is written must not end the
    // test process.
    signal(SIGPIPE, SIG_IGN);
    // Each server gets a freshly issued certificate, passed as PEM and parsed back into objects
    // below.
    TestCertificateAuthority::Issued issued = ca.Issue(certificateName);
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    Check(context != nullptr, "context");
    context_ = context;
    BIO* certificateBio = BIO_new_mem_buf(issued.certificatePem.data(), static_cast<int>(issued.certificatePem.size()));
    X509* certificate = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
    BIO_free(certificateBio);
    BIO* keyBio = BIO_new_mem_buf(issued.keyPem.data(), static_cast<int>(issued.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    Check(certificate && key && SSL_CTX_use_certificate(context, certificate) == 1 &&
              SSL_CTX_use_PrivateKey(context, key) == 1,
          "server certificate");
    // The context holds its own references, so these local ones are released.
    X509_free(certificate);
    EVP_PKEY_free(key);

    // The zeroed port lets the kernel pick one; getsockname reads it back into port_ for
    // Address().
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(listener_ >= 0, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0, "bind");
    Check(listen(listener_, 16) == 0, "listen");
    socklen_t length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Serve polls the read end; the destructor writes to the write end to stop it.
    Check(pipe2(stopPipe_, O_CLOEXEC) == 0, "pipe");
    // The service runs from a descriptor table of its own (see
    // OwnDescriptors.h): its connections are never among a test's
    // descriptors.
    auto separated = std::make_shared<std::promise<void>>();
    // The promise is shared so it outlives whichever side finishes first; waiting on the future
    // makes the constructor return only after KeepOnlyDescriptors has run in the thread.
    std::future<void> ready = separated->get_future();
    thread_ = std::thread([this, separated] {
        KeepOnlyDescriptors({listener_, stopPipe_[0]});
        separated->set_value();
        Serve();
    });
    ready.wait();
}

RedfishServer::~RedfishServer()
{
    // One byte makes the read end readable, so Serve's poll returns with fds[1] set and the loop
    // breaks.
    if (write(stopPipe_[1], "x", 1) != 1) {
        // the thread also ends when the pipe closes
    }
    close(stopPipe_[1]);
    // The listener and the read end are closed only after the join, because the thread polls both
    // until it returns.
    thread_.join();
    close(stopPipe_[0]);
    close(listener_);
    // Freed last, once no thread can create SSL objects from it.
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void RedfishServer::SetInventory(Reply reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Answer copies reply_ under this same lock, so the new reply applies from the next complete
    // request on.
    reply_ = std::move(reply);
}

std::string RedfishServer::Address() const
{
    return "127.0.0.1:" + std::to_string(port_);
}

std::vector<RedfishServer::Request> RedfishServer::Requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy, so the test can read it while the serving thread appends.
    return requests_;
}

std::string RedfishServer::Inventory(const std::vector<std::string>& memberIds)
{
    std::string text = "{\"@odata.id\": \"/redfish/v1/UpdateService/FirmwareInventory\", \"Name\": \"Firmware "
                       "Inventory Collection\", \"Members@odata.count\": " +
                       std::to_string(memberIds.size()) + ", \"Members\": [";
    for (size_t i = 0; i < memberIds.size(); ++i) {
        text += (i ? ", " : "") + std::string("{\"@odata.id\": ") + JsonString(memberIds[i]) + "}";
    }
    return text + "]}";
}

std::string RedfishServer::UnicodeEscaped(const std::string& text)
{
    std::string escaped;
    for (unsigned char c : text) {
        escaped += UnicodeEscape(c);
    }
    return escaped;
}

void RedfishServer::Serve()
{
    // Connections are answered one after another on this thread, so a slow client delays later
    // ones until Answer returns. A failed poll is simply retried.
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            continue;
        }
        // The stop pipe is checked before accepting, so a connection pending when the service
        // stops is not answered.
        if (fds[1].revents != 0) {
            break;
        }
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            Answer(client);
        }
    }
    // held_ is touched only on this thread, so it needs no lock.
    for (int fd : held_) {
        close(fd);
    }
}

void RedfishServer::Answer(int client)
{
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
    SSL_set_fd(ssl, client);
    timeval timeout{5, 0};
    // The 5 s receive timeout bounds both the handshake and the reads: a client that sends nothing
    // makes SSL_accept or SSL_read fail, and the connection closes unanswered and unrecorded.
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string received;
    bool complete = false;
    if (SSL_accept(ssl) == 1) {
        char buffer[4096];
        while (!complete) {
            int n = SSL_read(ssl, buffer, sizeof(buffer));
            if (n <= 0) {
                break;
            }
            received.append(buffer, static_cast<size_t>(n));
            // Only the header block is awaited; any request body is not read. The whole buffer is
            // searched again each time, so a terminator split across two reads is still found.
            complete = received.find("\r\n\r\n") != std::string::npos;
        }
    }
    Reply reply;
    if (complete) {
        Request request;
        std::istringstream lines(received.substr(0, received.find("\r\n\r\n")));
        std::string line;
        std::getline(lines, line);
        std::istringstream first(line);
        first >> request.method >> request.path;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                // Names are lower-cased so tests look up "host" whatever case the client used; a
                // repeated header keeps its last value.
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
                size_t value = line.find_first_not_of(' ', colon + 1);
                request.headers[name] = value == std::string::npos ? "" : line.substr(value);
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // An exact string match: the path without its trailing slash, or with a query, gets the
        // 404 reply.
        reply = request.path == kInventoryPath ? reply_ : Reply{404, "{}", "", false};
        requests_.push_back(std::move(request));
    }
    if (complete && reply.silent) {
        // The connection stays open, unanswered, until the service goes away.
        held_.push_back(client);
        // SSL_set_fd leaves the descriptor open when the SSL object is freed, so the held
        // connection stays up until Serve closes it.
        SSL_free(ssl);
        return;
    }
    if (complete && reply.endless) {
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                           " Status\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
        char size[32];
        // The chunk size is hex: a 20-byte body is sent as "14\r\n", the body, and "\r\n",
        // repeated until a write fails. An empty body sends only the head.
        std::snprintf(size, sizeof(size), "%zx\r\n", reply.body.size());
        const std::string chunk = size + reply.body + "\r\n";
        bool open = SSL_write(ssl, head.data(), static_cast<int>(head.size())) > 0;
        while (open && !reply.body.empty()) {
            open = SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size())) > 0;
            if (open) {
                // Only body bytes are counted, not the head or the chunk framing.
                bodyBytesSent_ += reply.body.size();
            }
        }
    } else if (complete) {
        // The reason phrase is always "Status"; "Connection: close" matches the connection being
        // closed right after this one reply.
        std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\nContent-Type: application/json\r\n";
        if (!reply.location.empty()) {
            response += "Location: " + reply.location + "\r\n";
        }
        response += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
        if (SSL_write(ssl, response.data(), static_cast<int>(response.size())) > 0) {
            bodyBytesSent_ += reply.body.size();
        }
        SSL_shutdown(ssl);
    }
    // An incomplete request gets nothing written, records nothing, and its connection is just
    // closed.
    SSL_free(ssl);
    close(client);
}

}  // namespace ztk_sim
