// The listener's TLS context: what loading it refuses, and handshakes with openssl s_client.
#include "tls/listener_context.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tls/certs.hpp"
#include "tls/tls_peers.hpp"

namespace gw::tls {
namespace {

using test::runShell;
using test::TestCerts;

// Gives each test freshly made certificates and turns their names into the settings
// LoadListenerContext takes. The first test calls the loader alone and compares its texts; the
// others put the loaded context into an EchoServer and run openssl s_client against it over
// loopback, judging by exit status and output. GoogleTest builds a new fixture for each test, so
// files one test writes into the directory are not there for the next.
class ListenerContext : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so no test goes on with certificates
    // that were not made.
    void SetUp() override { ASSERT_TRUE(certs.Made()) << certs.Path("openssl.log"); }

    // Only joins the name to the directory, so it also serves for files that do not exist, such as
    // none.pem. The label is the setting's name, with which the expected errors begin.
    File cert(const std::string& name) const { return {"server.CertFile", certs.Path(name)}; }

    File key(const std::string& name) const { return {"server.KeyFile", certs.Path(name)}; }

    TestCerts certs;
};

TEST_F(ListenerContext, LoadsOrSaysWhatIsWrong) {
    // Has no PEM markers, so it is refused as holding no PEM block, whether it stands in for the
    // certificate or for the key.
    certs.dir.Write("garbage.pem", "hello, this is no certificate\n");
    // Has the markers around text that does not decode, so it gets as far as the decoding and
    // brings out a different error from garbage.pem.
    certs.dir.Write("broken.pem",
                    "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n");
    certs.dir.Mkdir("a-directory.pem");

    struct Row {
        std::string what;
        File cert;
        File key;
        std::string err;      // empty: it loads
        std::string warning;  // part of the warning; empty: none
    };

    const std::string q = "\"";
    // A failing row spoils one side and leaves the other in order, so the error can only be about
    // the spoilt one. In the last row both files are good by themselves and only their comparison
    // fails, which is why that error names both.
    const std::vector<Row> rows = {
        {"a good pair", cert("server.pem"), key("server.key"), "", ""},
        {"a chain with an intermediate", cert("chain.pem"), key("chain.key"), "", ""},
        {"expired: loads, with a warning", cert("expired.pem"), key("expired.key"), "",
         "server.CertFile " + q + certs.Path("expired.pem") + q +
             ": the certificate CN=expired expired on "},
        {"no certificate file set",
         {"server.CertFile", ""},
         key("server.key"),
         "server.CertFile is not set",
         ""},
        {"no key file set",
         cert("server.pem"),
         {"server.KeyFile", ""},
         "server.KeyFile is not set",
         ""},
        {"missing certificate file", cert("none.pem"), key("server.key"),
         "server.CertFile " + q + certs.Path("none.pem") + q + ": No such file or directory", ""},
        {"missing key file", cert("server.pem"), key("none.key"),
         "server.KeyFile " + q + certs.Path("none.key") + q + ": No such file or directory", ""},
        // Root reads any file, so "unreadable" is a directory in the file's place.
        {"unreadable certificate file", cert("a-directory.pem"), key("server.key"),
         "server.CertFile " + q + certs.Path("a-directory.pem") + q + ": not a regular file", ""},
        {"garbage for a certificate", cert("garbage.pem"), key("server.key"),
         "server.CertFile " + q + certs.Path("garbage.pem") + q + ": holds no PEM certificate", ""},
        {"a PEM block that does not decode", cert("broken.pem"), key("server.key"),
         "server.CertFile " + q + certs.Path("broken.pem") + q + ": not a valid PEM certificate: ",
         ""},
        {"a key for a certificate", cert("server.key"), key("server.key"),
         "server.CertFile " + q + certs.Path("server.key") + q + ": holds no PEM certificate", ""},
        {"a certificate for a key", cert("server.pem"), key("server.pem"),
         "server.KeyFile " + q + certs.Path("server.pem") + q + ": holds no PEM private key", ""},
        {"garbage for a key", cert("server.pem"), key("garbage.pem"),
         "server.KeyFile " + q + certs.Path("garbage.pem") + q + ": holds no PEM private key", ""},
        {"a key under a passphrase", cert("server.pem"), key("encrypted.key"),
         "server.KeyFile " + q + certs.Path("encrypted.key") + q +
             ": not a usable PEM private key (one without a passphrase): ",
         ""},
        {"the key of another certificate", cert("server.pem"), key("server2.key"),
         "server.KeyFile " + q + certs.Path("server2.key") + q +
             ": the key does not match the certificate in server.CertFile " + q +
             certs.Path("server.pem") + q,
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto loaded = LoadListenerContext(row.cert, row.key);
        if (row.err.empty()) {
            // Must be fatal: the lines below reach into the result, which holds no context when
            // loading failed.
            ASSERT_TRUE(loaded) << loaded.error().Error();
            EXPECT_NE(loaded->Context, nullptr);
            if (row.warning.empty()) {
                EXPECT_EQ(loaded->Warning, "");
            } else {
                // The date in the middle depends on when the certificates were made, so only the
                // two ends are compared: the text up to "expired on " and the closing " GMT".
                EXPECT_TRUE(loaded->Warning.starts_with(row.warning)) << loaded->Warning;
                EXPECT_TRUE(loaded->Warning.ends_with(" GMT")) << loaded->Warning;
            }
        } else {
            ASSERT_FALSE(loaded);
            // A text that ends in ": " goes on with OpenSSL's reason.
            if (row.err.ends_with(": ")) {
                EXPECT_TRUE(loaded.error().Error().starts_with(row.err)) << loaded.error().Error();
                // The prefix alone would also match an error with nothing after the colon; the
                // greater length shows that a reason follows.
                EXPECT_GT(loaded.error().Error().size(), row.err.size());
            } else {
                // Compared whole, so extra text after the expected error fails the row too.
                EXPECT_EQ(loaded.error().Error(), row.err);
            }
        }
    }
}

// openssl s_client against the context, in a table: the versions, ALPN, session tickets.
TEST_F(ListenerContext, HandshakesWithOpensslClient) {
    auto loaded = LoadListenerContext(cert("server.pem"), key("server.key"));
    ASSERT_TRUE(loaded) << loaded.error().Error();
    auto ctx = loaded->Context;
    // The lambda holds its own copy of the pointer, and each connection in this test uses the one
    // context behind it.
    test::EchoServer server([ctx]() -> boost::asio::ssl::context& { return *ctx; });

    struct Row {
        std::string what;
        std::string options;  // s_client's
        bool ok;
        std::vector<std::string> says;  // in s_client's output
        // The two ends word the same refusal differently: for TLS 1.1 the client reports the alert
        // it received, "alert protocol version", while the server records "unsupported protocol".
        std::string serverSays;         // the server's outcome, in part
    };

    // SECLEVEL=0 loosens the client's own limits, so that it really offers TLS 1.1 or the NULL
    // cipher and the refusal comes from the server. The row with h2 first shows that the server
    // picks http/1.1 whatever the client's order.
    const std::vector<Row> rows = {
        {"TLS 1.3 with ALPN",
         "-tls1_3 -alpn http/1.1",
         true,
         {"New, TLSv1.3", "ALPN protocol: http/1.1", "Verify return code: 0 (ok)"},
         "ok"},
        {"TLS 1.2, h2 offered first",
         "-tls1_2 -alpn h2,http/1.1",
         true,
         {"New, TLSv1.2", "ALPN protocol: http/1.1", "TLS session ticket lifetime hint"},
         "ok"},
        {"no ALPN at all", "", true, {"No ALPN negotiated", "New, TLSv1.3"}, "ok"},
        {"TLS 1.1 refused",
         "-tls1_1 -cipher DEFAULT@SECLEVEL=0",
         false,
         {"alert protocol version"},
         "unsupported protocol"},
        {"ALPN without http/1.1 refused",
         "-alpn h2",
         false,
         {"no application protocol"},
         "no application protocol"},
        {"TLS 1.2 with only a cipher that does not encrypt",
         "-tls1_2 -cipher ECDHE-ECDSA-NULL-SHA:@SECLEVEL=0",
         false,
         {"handshake failure"},
         "no shared cipher"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // One server takes all the rows and its list keeps growing, so the count is taken before
        // each handshake. In the third row it is 2, and 3 outcomes are expected afterwards.
        const std::size_t before = server.Outcomes().size();
        // With -verify_return_error a certificate that does not verify ends the handshake instead
        // of only being printed. The empty standard input makes s_client finish after the
        // handshake rather than wait for something to send.
        auto ran = runShell("openssl s_client -connect 127.0.0.1:" + std::to_string(server.Port()) +
                            " -servername localhost -CAfile " + certs.Path("ca.pem") +
                            " -verify_return_error " + row.options + " </dev/null");
        // Any status but 0 counts as a refusal, even the -1 from runShell when the command could
        // not be run, so a failing row also needs its texts to show that it failed for the
        // expected reason.
        EXPECT_EQ(ran.Status == 0, row.ok) << ran.Output;
        for (const std::string& text : row.says) {
            EXPECT_NE(ran.Output.find(text), std::string::npos) << text << " in\n" << ran.Output;
        }
        if (!row.serverSays.empty()) {
            const auto outcomes = server.Outcomes();
            ASSERT_EQ(outcomes.size(), before + 1);
            EXPECT_NE(outcomes.back().find(row.serverSays), std::string::npos) << outcomes.back();
        }
    }
}

// A chain file's intermediates go out with the leaf: a client that trusts only the root
// verifies it.
TEST_F(ListenerContext, SendsTheChainsIntermediates) {
    auto loaded = LoadListenerContext(cert("chain.pem"), key("chain.key"));
    ASSERT_TRUE(loaded) << loaded.error().Error();
    auto ctx = loaded->Context;
    test::EchoServer server([ctx]() -> boost::asio::ssl::context& { return *ctx; });
    // The client is given the root only, so the intermediate it needs to link the leaf to that
    // root has to come from the server.
    auto ran = runShell("openssl s_client -connect 127.0.0.1:" + std::to_string(server.Port()) +
                        " -CAfile " + certs.Path("ca.pem") + " -verify_return_error </dev/null");
    EXPECT_EQ(ran.Status, 0) << ran.Output;
    // s_client numbers the certificates it was sent from 0, the leaf, so entry 1 is the first one
    // after it.
    EXPECT_NE(ran.Output.find(" 1 s:CN = intermediate"), std::string::npos) << ran.Output;
    EXPECT_NE(ran.Output.find("Verify return code: 0 (ok)"), std::string::npos) << ran.Output;
}

// Resumption by the session ticket alone, as a table of versions: the server keeps no
// session of its own (no cache), and sends one TLS 1.3 ticket per connection.
TEST_F(ListenerContext, ResumesByTicket) {
    auto loaded = LoadListenerContext(cert("server.pem"), key("server.key"));
    ASSERT_TRUE(loaded) << loaded.error().Error();
    auto ctx = loaded->Context;
    // Both connections of a version must come to the same context, because OpenSSL by default
    // keeps the keys that protect tickets there; another context could not read the ticket.
    test::EchoServer server([ctx]() -> boost::asio::ssl::context& { return *ctx; });
    for (const std::string version : {"1_2", "1_3"}) {
        SCOPED_TRACE(version);
        // A file for each version, so the TLS 1.3 run does not offer the session saved by the TLS
        // 1.2 run.
        const std::string session = certs.Path("session-" + version);
        // stdin stays open a moment, so that s_client reads the ticket before it ends.
        const std::string connect =
            "sleep 0.3 | openssl s_client -connect 127.0.0.1:" + std::to_string(server.Port()) +
            " -CAfile " + certs.Path("ca.pem") + " -verify_return_error -tls" + version;
        auto first = runShell(connect + " -sess_out " + session);
        EXPECT_EQ(first.Status, 0) << first.Output;
        EXPECT_NE(first.Output.find("New, TLSv1"), std::string::npos) << first.Output;
        // Only TLS 1.3 sends tickets after the handshake; in TLS 1.2 the ticket is part of the
        // handshake, so this message is not looked for there.
        if (version == "1_3") {
            const std::string ticket = "Post-Handshake New Session Ticket arrived";
            const auto at = first.Output.find(ticket);
            EXPECT_NE(at, std::string::npos) << first.Output;
            // Searching on from just past the first match finds a second ticket if there is one.
            // If there was no first match, npos + 1 wraps to 0 and the search covers the whole
            // text again, finding nothing, so only the check above fails.
            EXPECT_EQ(first.Output.find(ticket, at + 1), std::string::npos) << first.Output;
        }
        auto second = runShell(connect + " -sess_in " + session);
        EXPECT_EQ(second.Status, 0) << second.Output;
        // "Reused" where the first run had "New" shows that the server accepted the ticket; a
        // ticket it turned down would lead to a full handshake, which still exits with 0.
        EXPECT_NE(second.Output.find("Reused, TLSv1"), std::string::npos) << second.Output;
    }
}

}  // namespace
}  // namespace gw::tls
