#pragma once

// A BMC's Redfish service as a client meets it: HTTPS on 127.0.0.1 with a
// certificate issued by a certificate authority the test makes, answering
// GET requests of the firmware inventory with what the test set (a status,
// a body, a redirect, or silence), and recording the requests it got.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ztk_sim {

// A certificate authority of its own, and certificates it issues.
class TestCertificateAuthority {
public:
    TestCertificateAuthority();
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    // The CA certificate, PEM, as a trust store holds it.
    std::string CertificatePem() const;

    struct Issued {
        std::string certificatePem;
        std::string keyPem;
    };
    // A server certificate for one name: an IP address ("127.0.0.1") or a DNS name.
    Issued Issue(const std::string& name) const;

private:
    void* key_ = nullptr;         // EVP_PKEY
    void* certificate_ = nullptr; // X509
};

class RedfishServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        std::string location; // a Location header (for redirects)
        bool silent = false;  // accept, read the request, never answer
        // Answer in chunks without end (each chunk the body) until the
        // client goes away.
        bool endless = false;
    };
    struct Request {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers; // names in lower case
    };

    // Serves with a certificate for certificateName issued by ca.
    RedfishServer(const TestCertificateAuthority& ca, const std::string& certificateName = "127.0.0.1");
    ~RedfishServer();
    RedfishServer(const RedfishServer&) = delete;
    RedfishServer& operator=(const RedfishServer&) = delete;

    static constexpr const char* kInventoryPath = "/redfish/v1/UpdateService/FirmwareInventory/";

    // The answer to the inventory; other paths answer 404.
    void SetInventory(Reply reply);
    // "127.0.0.1:<port>"
    std::string Address() const;
    std::vector<Request> Requests() const;
    // Bytes of reply bodies sent so far (an endless reply counts up to where
    // the client stopped taking them).
    size_t BodyBytesSent() const { return bodyBytesSent_.load(); }

    // A firmware inventory holding these member ids, each written as a JSON
    // string (control characters, quotes and backslashes escaped).
    static std::string Inventory(const std::vector<std::string>& memberIds);
    // text with every byte written as a JSON \u escape, as a service may
    // write any string (bytes from 0x80 stand for the characters U+0080 to
    // U+00FF).
    static std::string UnicodeEscaped(const std::string& text);

private:
    void Serve();
    void Answer(int client);

    void* context_ = nullptr; // SSL_CTX
    int listener_ = -1;
    int stopPipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    Reply reply_;
    std::vector<Request> requests_;
    std::vector<int> held_; // connections of a silent service, closed at the end
    std::atomic<size_t> bodyBytesSent_{0};
};

}  // namespace ztk_sim
