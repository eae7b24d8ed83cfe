#pragma once
// A certificate authority made on the fly for loopback HTTPS: one CA per instance, and server
// certificates for 127.0.0.1, ::1 and localhost signed by it. Keys never leave memory except
// where a caller writes them.

#include <string>
#include <vector>

namespace corvalet::testing {

struct TlsIdentity {
    std::string certificatePem;  // the server certificate followed by nothing else
    std::string privateKeyPem;
};

class TestPki {
public:
    // A new CA named commonName. Throws std::runtime_error when OpenSSL fails.
    explicit TestPki(const std::string& commonName = "Corvalet Test CA");

    const std::string& caPem() const { return caCertPem_; }
    // A server certificate for the loopback names, signed by this CA; extraNames adds host names
    // (a stand-in that answers for a named host on loopback).
    TlsIdentity issueServer(const std::string& commonName = "127.0.0.1",
                            const std::vector<std::string>& extraNames = {}) const;

private:
    std::string caCertPem_;
    std::string caKeyPem_;
};

}  // namespace corvalet::testing
