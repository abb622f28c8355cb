#pragma once

#include <filesystem>
#include <string>

namespace vanto::fakes {

// A throwaway certificate authority made at test time and one server certificate it signed
// for 127.0.0.1 and localhost, written as PEM files into a fresh temporary folder that is
// removed again when the value goes away.
class TestCertificates {
public:
    TestCertificates();
    ~TestCertificates();
    TestCertificates(TestCertificates const&) = delete;
    TestCertificates& operator=(TestCertificates const&) = delete;

    std::string ca_file() const { return (m_folder / "ca.pem").string(); }
    std::string certificate_file() const { return (m_folder / "server-cert.pem").string(); }
    std::string key_file() const { return (m_folder / "server-key.pem").string(); }
    // A second CA that signed nothing: a client trusting only it must refuse the server.
    std::string unrelated_ca_file() const { return (m_folder / "other-ca.pem").string(); }

private:
    std::filesystem::path m_folder;
};

}
