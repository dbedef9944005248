#include "standin/fake_cloud.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdlib>
#include <ctime>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/base64.h"
#include "standin/ports.h"
#include "standin/test_ca.h"
#include "standin/wait.h"
#include "support/connect_proxy.h"
#include "support/temp_dir.h"

namespace zemlo::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using StringResponse = bhttp::response<bhttp::string_body>;

// Bounds one client operation or one wait for a script's promise, not a whole test.
constexpr std::chrono::milliseconds kOpLimit{5000};
constexpr const char* kAuthorization = "Bearer sk-test-not-real";
const std::string kTarget = std::string(kRealtimePath) + "?model=qwen3-asr-flash-realtime";

// For set-up inside helpers that return a value: gtest's ASSERT_ macros expand to a plain return
// and so fit void functions only. A throw still fails the test and names the step.
void ok(const error_code& ec, const std::string& what) {
  if (ec) throw std::runtime_error(what + ": " + ec.message());
}

bool isIpLiteral(const std::string& name) {
  error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

// A TLS client as zemlo builds one: verify_peer, host-name check, SNI, and
// trust in the given CA only (or, with caPem empty, the default paths, which
// honour SSL_CERT_FILE). Each operation runs under a time limit; one that
// runs out closes the socket and reports timed_out.
class Client {
 public:
  explicit Client(const std::string& caPem) : ctx_(makeContext(caPem)), ws_(ioc_, ctx_) {}

  // One connection is used at three depths: the bare socket for connecting and for talking to a
  // proxy, the TLS layer for the handshake and POST requests, the WebSocket layer after an
  // upgrade.
  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }
  ssl::stream<tcp::socket>& tls() { return ws_.next_layer(); }
  websocket::stream<ssl::stream<tcp::socket>>& ws() { return ws_; }

  // Complete before the stream exists: a stream copies the verify mode when made.
  static ssl::context makeContext(const std::string& caPem) {
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_peer);
    if (caPem.empty()) {
      ctx.set_default_verify_paths();
    } else {
      ctx.add_certificate_authority(asio::buffer(caPem));
    }
    return ctx;
  }

  // Makes an asynchronous operation blocking. start receives a completion handler and must pass it
  // to exactly one operation; the handler stores the error code, and the loop below runs the
  // io_context on the calling thread until that has happened or the limit is reached.
  template <class Start>
  error_code run(Start&& start, std::chrono::milliseconds limit = kOpLimit) {
    std::optional<error_code> result;
    // The trailing pack swallows extra arguments such as byte counts, so one handler fits
    // connects, handshakes, reads and writes.
    start([&result](error_code ec, auto&&...) { result = ec; });
    auto deadline = std::chrono::steady_clock::now() + limit;
    // An io_context that has run out of work stays stopped. Without the restart the second
    // operation on a client would get 0 from run_one_until at once and look like a timeout.
    ioc_.restart();
    // A composed operation such as a TLS handshake goes through several internal handlers, so one
    // turn is rarely enough; the last one sets result.
    while (!result && ioc_.run_one_until(deadline) > 0) {
    }
    if (result) return *result;
    error_code ignored;
    // The pending operation still refers to result and to the caller's buffers. Closing the socket
    // aborts it, and the run() below drains the aborted handler before those go out of scope. The
    // connection is gone afterwards, so a client that timed out has to be replaced.
    socket().close(ignored);
    ioc_.restart();
    ioc_.run();
    return asio::error::timed_out;
  }

  error_code connect(std::uint16_t port, const std::string& address = "127.0.0.1") {
    // address has to be an IP literal: make_address throws on a host name. The name to verify is
    // given separately, to startTls.
    tcp::endpoint ep(asio::ip::make_address(address), port);
    return run([&](auto h) { socket().async_connect(ep, h); });
  }

  error_code startTls(const std::string& name, std::chrono::milliseconds limit = kOpLimit) {
    // The server name extension carries DNS names, not addresses, so it is left out for a literal.
    // The verification callback takes both kinds and matches a literal against the certificate's
    // IP entries. Both settings must be in place before the handshake starts.
    if (!isIpLiteral(name)) SSL_set_tlsext_host_name(tls().native_handle(), name.c_str());
    tls().set_verify_callback(ssl::host_name_verification(name));
    return run([&](auto h) { tls().async_handshake(ssl::stream_base::client, h); }, limit);
  }

  long verifyResult() { return SSL_get_verify_result(tls().native_handle()); }

  error_code upgrade(const std::string& host, const std::string& target, StringResponse& res,
                     const HeaderList& headers = {}) {
    // The decorator is called while the handshake request is being built, so it has to be set
    // first. It stays on the stream after this call returns, which is why it owns a copy of
    // headers.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    // res is filled when the server declines as well, which lets a test read the status and body
    // of a refused upgrade.
    return run([&](auto h) { ws_.async_handshake(res, host, target, h); });
  }

  error_code upgrade(const std::string& host, const HeaderList& headers = {}) {
    StringResponse res;
    return upgrade(host, kTarget, res, headers);
  }

  error_code send(const std::string& data, bool binary = false) {
    // The text or binary choice sticks to the stream, so it is set again for every message;
    // otherwise a text after a binary message would go out as binary.
    ws_.binary(binary);
    return run([&](auto h) { ws_.async_write(asio::buffer(data), h); });
  }

  error_code receive(WsMessage& out, std::chrono::milliseconds limit = kOpLimit) {
    beast::flat_buffer buffer;
    auto ec = run([&](auto h) { ws_.async_read(buffer, h); }, limit);
    // out is overwritten on failure too, possibly with an empty or partial message, so look at the
    // error code before using it.
    out = WsMessage{ws_.got_binary(), beast::buffers_to_string(buffer.data())};
    return ec;
  }

  error_code close(int code, const std::string& reason) {
    websocket::close_reason cr(static_cast<std::uint16_t>(code));
    cr.reason = reason;
    // Completes after the closing handshake, so success means that the server's close frame has
    // arrived as well.
    return run([&](auto h) { ws_.async_close(cr, h); });
  }

  error_code request(bhttp::request<bhttp::string_body> req, StringResponse& res,
                     std::chrono::milliseconds limit = kOpLimit) {
    // Sets Content-Length from the body; callers that write a request without this method must do
    // it themselves.
    req.prepare_payload();
    // The write runs under the default limit. The caller's limit covers the reply alone, so a
    // short one measures how long the server holds back its answer.
    auto ec = run([&](auto h) { bhttp::async_write(tls(), req, h); });
    if (ec) return ec;
    res = {};
    // A read may take more bytes than one reply needs. Keeping the buffer in the client leaves
    // them for the next request on the same connection.
    return run([&](auto h) { bhttp::async_read(tls(), buffer_, res, h); }, limit);
  }

  // Asks the proxy this client is connected to for a tunnel.
  error_code requestTunnel(const std::string& authority, const HeaderList& headers,
                           StringResponse& res) {
    std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    auto ec = run([&](auto h) { asio::async_write(socket(), asio::buffer(head), h); });
    if (ec) return ec;
    // A 200 to CONNECT has no body: whatever follows the header belongs to the tunnel. So the
    // header is read alone first, and the same parser goes on to the body just for other statuses,
    // whose text the tests compare. Reading a body after 200 would wait for bytes that are not
    // coming.
    bhttp::response_parser<bhttp::string_body> parser;
    ec = run([&](auto h) { bhttp::async_read_header(socket(), buffer_, parser, h); });
    if (!ec && parser.get().result_int() != 200) {
      ec = run([&](auto h) { bhttp::async_read(socket(), buffer_, parser, h); });
    }
    res = parser.release();
    return ec;
  }

 private:
  // The order of these members matters: ws_ is built from ioc_ and ctx_ and refers to the
  // io_context, so it must come after them and is destroyed before them.
  asio::io_context ioc_;
  ssl::context ctx_;
  websocket::stream<ssl::stream<tcp::socket>> ws_;
  beast::flat_buffer buffer_;
};

// A client past the TLS handshake with the stand-in, verified as name.
std::unique_ptr<Client> tlsClient(const TestCa& ca, std::uint16_t port, const std::string& name,
                                  const std::string& address = "127.0.0.1") {
  auto client = std::make_unique<Client>(ca.certPem());
  ok(client->connect(port, address), "connect");
  ok(client->startTls(name), "TLS handshake");
  return client;
}

std::unique_ptr<Client> wsClient(const TestCa& ca, const FakeCloud& cloud) {
  auto client = tlsClient(ca, cloud.port(), "localhost");
  ok(client->upgrade("localhost"), "upgrade");
  return client;
}

bhttp::request<bhttp::string_body> post(const std::string& target, const std::string& body,
                                        const HeaderList& headers = {}) {
  // 11 means HTTP/1.1, where connections stay open by default; one test sends several requests
  // over one client because of that. The Host header is the cloud's name, whatever name the TLS
  // handshake verified.
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, target, 11};
  req.set(bhttp::field::host, kCloudName);
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  return req;
}

bool isSslVerifyFailure(const error_code& ec) {
  // OpenSSL packs a library and a reason into one number, so the reason has to be extracted before
  // comparing. The category is checked first because the same number means something else in
  // another category.
  return ec.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

// ---------------------------------------------------------------------------
// TestCa, checked with OpenSSL's own verifier.

template <auto Free>
struct Deleter {
  // The release function is a template argument, so the deleter holds no state and one template
  // serves OpenSSL's differing free functions; a return value, as from BIO_free, is dropped.
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;

CertPtr parseCert(const std::string& pem) {
  // The memory BIO reads pem in place without copying it, so pem must stay alive while bio is in
  // use. The parsed certificate is independent of both.
  std::unique_ptr<BIO, Deleter<BIO_free>> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) throw std::runtime_error("not a PEM certificate");
  return cert;
}

// X509_V_OK when leaf chains to ca for a TLS server.
int verifyAgainst(const std::string& caPem, const std::string& leafPem) {
  auto ca = parseCert(caPem);
  auto leaf = parseCert(leafPem);
  std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>> store(X509_STORE_new());
  // The store takes its own reference to the certificate. It is the sole trust anchor, and no
  // intermediates are passed below, so a leaf passes only when this CA signed it directly.
  X509_STORE_add_cert(store.get(), ca.get());
  std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr);
  // Makes the verifier also demand that the leaf may be used for a TLS server, not merely that its
  // signature is right.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  // The return value says just pass or fail; the reason is read from the context afterwards, and
  // the tests compare that exact code.
  X509_verify_cert(ctx.get());
  return X509_STORE_CTX_get_error(ctx.get());
}

int keyIdOf(const std::string& keyPem) {
  std::unique_ptr<BIO, Deleter<BIO_free>> bio(
      BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // 0 for text that does not parse as a private key. It equals neither of the ids that keyId
  // returns, so a bad key fails the comparison.
  return key ? EVP_PKEY_get_base_id(key.get()) : 0;
}

int keyId(KeyType type) {
  return type == KeyType::kRsa2048 ? EVP_PKEY_RSA : EVP_PKEY_EC;
}

// Seconds from now to t (negative: in the past).
double secondsFromNow(const ASN1_TIME* t) {
  int days = 0, seconds = 0;
  // A null start time means now. Days and seconds come back with the same sign, so adding them
  // works in both directions: 25 hours ago gives -1 day and -3600 seconds, together -90000.
  ASN1_TIME_diff(&days, &seconds, nullptr, t);
  return days * 86400.0 + seconds;
}

TEST(TestCa, LeavesVerifyForTheirNamesAndAddressesOnly) {
  struct Case {
    KeyType caKey;
    KeyType leafKey;
  };
  // The four rows are every pairing of the two key types, so signing with one type over a key of
  // the other is covered in both directions.
  const Case cases[] = {{KeyType::kEcP256, KeyType::kEcP256},
                        {KeyType::kRsa2048, KeyType::kRsa2048},
                        {KeyType::kRsa2048, KeyType::kEcP256},
                        {KeyType::kEcP256, KeyType::kRsa2048}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "CA key " << static_cast<int>(c.caKey) << ", leaf key "
                                    << static_cast<int>(c.leafKey));
    TestCa ca(c.caKey);
    TestCert leaf = ca.issue({"localhost", "dashscope.test"}, {"127.0.0.1", "::1"}, c.leafKey);
    EXPECT_EQ(verifyAgainst(ca.certPem(), leaf.certPem), X509_V_OK);

    auto cert = parseCert(leaf.certPem);
    EXPECT_EQ(keyIdOf(leaf.keyPem), keyId(c.leafKey));
    // X509_get0_pubkey lends a pointer into the certificate. The temporary from parseCert lives
    // until the end of the full expression, which is just long enough to read the key's id.
    EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(parseCert(ca.certPem()).get())),
              keyId(c.caKey));
    // The exact value matters: 1 stands for a CA marked by its basic constraints, while other
    // nonzero results stand for weaker signs of a CA.
    EXPECT_EQ(X509_check_ca(parseCert(ca.certPem()).get()), 1);
    EXPECT_EQ(X509_check_ca(cert.get()), 0);
    EXPECT_EQ(X509_check_purpose(cert.get(), X509_PURPOSE_SSL_SERVER, 0), 1);

    for (const char* name : {"localhost", "dashscope.test"}) {
      EXPECT_EQ(X509_check_host(cert.get(), name, 0, 0, nullptr), 1) << name;
    }
    // A name and an address that were not asked for must fail; otherwise a certificate matching
    // everything would satisfy the loops.
    EXPECT_EQ(X509_check_host(cert.get(), "other.test", 0, 0, nullptr), 0);
    for (const char* ip : {"127.0.0.1", "::1"}) {
      EXPECT_EQ(X509_check_ip_asc(cert.get(), ip, 0), 1) << ip;
    }
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.2", 0), 0);

    // Both values are relative to now. A certificate dated one hour back gives -3600, which lies
    // inside the accepted range from -7200 to -3000.
    double notBefore = secondsFromNow(X509_get0_notBefore(cert.get()));
    double notAfter = secondsFromNow(X509_get0_notAfter(cert.get()));
    EXPECT_LE(notBefore, -50 * 60);  // a client clock running a little behind still accepts it
    EXPECT_GE(notBefore, -2 * 3600);
    EXPECT_GE(notAfter, 2 * 86400);
    EXPECT_LE(notAfter, 30 * 86400);
  }
}

TEST(TestCa, SelfSignedAndForeignLeavesAreNotTrusted) {
  TestCa ca;
  TestCa other;
  EXPECT_NE(ca.certPem(), other.certPem());
  // The two failures have different codes. A leaf from the other CA names an issuer that the store
  // lacks, while a self-signed leaf is its own issuer and stops the chain at depth zero.
  EXPECT_EQ(verifyAgainst(ca.certPem(), other.issue({"localhost"}).certPem),
            X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  TestCert selfSigned = TestCa::selfSigned({"localhost"}, {"127.0.0.1"});
  EXPECT_EQ(verifyAgainst(ca.certPem(), selfSigned.certPem),
            X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  // Its names are right: only the signer makes it untrusted.
  EXPECT_EQ(X509_check_host(parseCert(selfSigned.certPem).get(), "localhost", 0, 0, nullptr), 1);
}

TEST(TestCa, MalformedIpAddressIsRejected) {
  TestCa ca;
  // Covers a host name, an octet above 255 and no text at all. Issuing has to throw instead of
  // returning a certificate without the address, which would fail later as a puzzling handshake
  // error.
  for (const char* bad : {"localhost", "127.0.0.256", ""}) {
    EXPECT_THROW(ca.issue({"localhost"}, {bad}), std::runtime_error) << bad;
  }
}

TEST(TestCa, CaFileServesAsSslCertFile) {
  TestCa ca;
  FakeCloud cloud(cloudCert(ca));
  TempDir dir;
  std::string path = ca.writeCaFile(dir.path());
  const char* saved = std::getenv("SSL_CERT_FILE");
  // Copied at once, since setenv may invalidate the pointer that getenv returned. An unset
  // variable is kept apart from one set to an empty value, so that the process ends up exactly as
  // it was for later tests.
  std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("SSL_CERT_FILE", path.c_str(), 1);
  Client client("");  // default paths, read while SSL_CERT_FILE is set
  if (previous) {
    setenv("SSL_CERT_FILE", previous->c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  ok(client.connect(cloud.port()), "connect");
  EXPECT_FALSE(client.startTls("localhost"));
}

// ---------------------------------------------------------------------------
// FakeCloud: the realtime endpoint.

TEST(FakeCloud, RealtimeExchangeAcrossKeyTypesAndAddresses) {
  struct Case {
    KeyType caKey;
    KeyType leafKey;
    std::string address;  // where the client connects
    std::string name;     // what it verifies and sends as Host
  };
  std::vector<Case> cases = {{KeyType::kEcP256, KeyType::kEcP256, "127.0.0.1", "localhost"},
                             {KeyType::kRsa2048, KeyType::kRsa2048, "127.0.0.1", "127.0.0.1"},
                             {KeyType::kEcP256, KeyType::kRsa2048, "127.0.0.1", kCloudName}};
  if (hasIpv6Loopback()) cases.push_back({KeyType::kEcP256, KeyType::kEcP256, "::1", "localhost"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " as " + c.name);
    TestCa ca(c.caKey);
    // Declared before cloud and therefore destroyed after it: the script holds a reference to this
    // promise and may still be running when an assertion leaves the loop early.
    std::promise<bool> closed;
    FakeCloud cloud(cloudCert(ca, c.leafKey));
    cloud.setRealtimeScript([&closed](RealtimePeer& peer) {
      auto first = peer.receive();
      peer.sendText("echo:" + first.message.data);
      auto second = peer.receive();
      peer.sendBinary(second.message.data);
      closed.set_value(peer.closeWith(4001, "script done"));
    });

    auto client = tlsClient(ca, cloud.port(), c.name, c.address);
    StringResponse res;
    // %41 is an escaped "A". The recorded target has to keep it escaped, which shows that the raw
    // target is stored and not a decoded one.
    std::string target = kTarget + "&x=%41";
    ASSERT_FALSE(client->upgrade(
        c.name, target, res, {{"Authorization", kAuthorization}, {"OpenAI-Beta", "realtime=v1"}}));
    // The length is explicit because the first byte is NUL; built from a plain C string, the value
    // would be empty.
    const std::string bytes("\x00\x01\xff", 3);
    WsMessage got;
    ASSERT_FALSE(client->send("hello"));
    ASSERT_FALSE(client->receive(got));
    EXPECT_FALSE(got.binary);
    EXPECT_EQ(got.data, "echo:hello");
    ASSERT_FALSE(client->send(bytes, true));
    ASSERT_FALSE(client->receive(got));
    EXPECT_TRUE(got.binary);
    EXPECT_EQ(got.data, bytes);
    // The server's close frame reaches a reader as an error, not as a message; its code and reason
    // can be read from the stream afterwards.
    EXPECT_EQ(client->receive(got), websocket::error::closed);
    EXPECT_EQ(client->ws().reason().code, 4001);
    const auto& reason = client->ws().reason().reason;
    EXPECT_EQ(std::string(reason.data(), reason.size()), "script done");

    auto done = closed.get_future();
    // The client sees the close before the script has returned from closeWith, so the test waits
    // first for the script's result and then for the session's end before it reads the record.
    ASSERT_EQ(done.wait_for(kOpLimit), std::future_status::ready);
    EXPECT_TRUE(done.get());
    ASSERT_TRUE(cloud.waitForSessionEnd(0));
    auto session = cloud.realtimeSession(0);
    EXPECT_EQ(session.refusedStatus, 0);
    EXPECT_EQ(session.handshake.target, target);
    EXPECT_EQ(session.handshake.model, "qwen3-asr-flash-realtime");
    EXPECT_EQ(session.handshake.authorization, kAuthorization);
    EXPECT_EQ(session.handshake.openAiBeta, "realtime=v1");
    EXPECT_EQ(session.handshake.header("host"), c.name);
    EXPECT_TRUE(session.handshake.hasHeader("Sec-WebSocket-Key"));
    ASSERT_EQ(session.messages.size(), 2u);
    EXPECT_FALSE(session.messages[0].binary);
    EXPECT_EQ(session.messages[0].data, "hello");
    EXPECT_TRUE(session.messages[1].binary);
    EXPECT_EQ(session.messages[1].data, bytes);
    ASSERT_TRUE(session.clientClose.has_value());  // the client's answer to ours
    EXPECT_EQ(session.clientClose->code, 4001);
    EXPECT_EQ(session.scriptError, "");
  }
}

TEST(FakeCloud, ModelQueryValueIsDecoded) {
  struct Case {
    std::string query;
    std::string model;
  };
  // In the second row the first of two model keys wins, %2F becomes "/" and "+" a space, giving
  // "m/x y". Keys must match whole, so modelx and xmodel do not count, and the broken escapes
  // "%zz" and "%4" are kept as they stand.
  const Case cases[] = {{"model=qwen3-asr-flash-realtime", "qwen3-asr-flash-realtime"},
                        {"a=1&model=m%2Fx+y&model=second", "m/x y"},
                        {"modelx=1&xmodel=2", ""},
                        {"model=bad%zz%4", "bad%zz%4"},
                        {"model", ""}};
  TestCa ca;
  FakeCloud cloud(cloudCert(ca));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].query);
    auto client = tlsClient(ca, cloud.port(), "localhost");
    StringResponse res;
    ASSERT_FALSE(
        client->upgrade("localhost", std::string(kRealtimePath) + "?" + cases[i].query, res));
    // Each case opens one connection, so its session has index i; waiting for i + 1 sessions makes
    // sure that the record exists before it is read.
    ASSERT_TRUE(cloud.waitForRealtimeSessions(i + 1));
    EXPECT_EQ(cloud.realtimeSession(i).handshake.model, cases[i].model);
  }
}

TEST(FakeCloud, ScriptSeesTimeoutsMessagesAndTheClientCloseFrame) {
  TestCa ca;
  std::promise<std::vector<Received>> seen;
  FakeCloud cloud(cloudCert(ca));
  cloud.setRealtimeScript([&seen](RealtimePeer& peer) {
    std::vector<Received> out;
    // The client sends nothing until it has read "ready", so this receive is bound to time out.
    // The last two show that a close is reported again, with the same frame, when the script goes
    // on receiving.
    out.push_back(peer.receive(100ms));
    peer.sendText("ready");
    out.push_back(peer.receive());
    out.push_back(peer.receive());
    out.push_back(peer.receive(100ms));
    seen.set_value(out);
  });

  auto client = wsClient(ca, cloud);
  WsMessage got;
  ASSERT_FALSE(client->receive(got));
  EXPECT_EQ(got.data, "ready");
  ASSERT_FALSE(client->send("a"));
  EXPECT_FALSE(client->close(4000, "bye"));

  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(kOpLimit), std::future_status::ready);
  auto received = future.get();
  ASSERT_EQ(received.size(), 4u);
  EXPECT_TRUE(received[0].timedOut());
  ASSERT_TRUE(received[1].isMessage());
  EXPECT_EQ(received[1].message.data, "a");
  for (std::size_t i : {2u, 3u}) {
    ASSERT_TRUE(received[i].isClosed()) << i;
    ASSERT_TRUE(received[i].closeFrame.has_value()) << i;
    EXPECT_EQ(received[i].closeFrame->code, 4000);
    EXPECT_EQ(received[i].closeFrame->reason, "bye");
  }
  auto session = cloud.realtimeSession(0);
  EXPECT_TRUE(session.ended);
  ASSERT_EQ(session.messages.size(), 1u);
  ASSERT_TRUE(session.clientClose.has_value());
  EXPECT_EQ(session.clientClose->code, 4000);
  EXPECT_EQ(session.clientClose->reason, "bye");
}

TEST(FakeCloud, DropTcpEndsTheSessionWithoutACloseFrame) {
  TestCa ca;
  std::promise<std::pair<bool, bool>> after;  // ended(), sendText() after the drop
  FakeCloud cloud(cloudCert(ca));
  cloud.setRealtimeScript([&after](RealtimePeer& peer) {
    peer.receive();
    peer.dropTcp();
    // Sending after the drop must return false within its limit instead of blocking the script.
    after.set_value({peer.ended(), peer.sendText("too late", 1s)});
  });

  auto client = wsClient(ca, cloud);
  ASSERT_FALSE(client->send("go"));
  WsMessage got;
  auto ec = client->receive(got);
  // Without a close frame the read may end as a plain end of stream, a truncated TLS stream or a
  // reset, so the exact error is left open. Excluded are an orderly close and a timeout, which
  // would mean that the drop went unnoticed.
  EXPECT_TRUE(ec && ec != websocket::error::closed && ec != asio::error::timed_out) << ec.message();

  auto future = after.get_future();
  ASSERT_EQ(future.wait_for(kOpLimit), std::future_status::ready);
  auto [ended, sent] = future.get();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(sent);
  auto session = cloud.realtimeSession(0);
  EXPECT_TRUE(session.ended);
  EXPECT_FALSE(session.clientClose.has_value());
}

TEST(FakeCloud, PausedReadingLeavesClientMessagesUnreadUntilResumed) {
  TestCa ca;
  std::promise<void> resume;
  FakeCloud cloud(cloudCert(ca));
  cloud.setRealtimeScript([&resume](RealtimePeer& peer) {
    peer.pauseReading();
    peer.sendText("paused");
    // The wait is bounded so that the script still ends when the test fails before it resumes
    // reading.
    resume.get_future().wait_for(kOpLimit);
    peer.resumeReading();
  });

  auto client = wsClient(ca, cloud);
  WsMessage got;
  ASSERT_FALSE(client->receive(got));
  // These sends succeed although the server is not reading: a few tiny frames fit into the socket
  // buffers. After the resume all five must turn up, so the pause delays messages without losing
  // them.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(client->send("m" + std::to_string(i)));
  // The read in flight when the pause began may take one message.
  EXPECT_FALSE(cloud.waitForMessages(0, 2, 300ms));
  resume.set_value();
  ASSERT_TRUE(cloud.waitForMessages(0, 5));
  EXPECT_EQ(cloud.realtimeSession(0).messages[4].data, "m4");
}

TEST(FakeCloud, SilentReturnsOnceTheClientLeaves) {
  TestCa ca;
  std::promise<bool> wentAway;
  FakeCloud cloud(cloudCert(ca));
  cloud.setRealtimeScript([&wentAway](RealtimePeer& peer) {
    // The client leaves only after it has read "waiting", so this first call has to run its full
    // 50 ms and return false. The second has no short limit and returns true when the client
    // closes.
    bool early = peer.silent(50ms);
    peer.sendText("waiting");
    wentAway.set_value(!early && peer.silent());
  });

  auto client = wsClient(ca, cloud);
  WsMessage got;
  ASSERT_FALSE(client->receive(got));
  EXPECT_FALSE(client->close(1000, ""));
  auto future = wentAway.get_future();
  ASSERT_EQ(future.wait_for(kOpLimit), std::future_status::ready);
  EXPECT_TRUE(future.get());
}

TEST(FakeCloud, RefusedUpgradesAnswerTheConfiguredStatus) {
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {{401, R"({"code":"InvalidApiKey","message":"Invalid API-key provided."})"},
                        {403, R"({"code":"AccessDenied"})"},
                        {429, R"({"code":"Throttling"})"},
                        {500, ""}};
  TestCa ca;
  FakeCloud cloud(cloudCert(ca));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].status);
    cloud.refuseRealtime(cases[i].status, cases[i].body);
    auto client = tlsClient(ca, cloud.port(), "localhost");
    StringResponse res;
    // Beast reports a reply other than a switch of protocols as upgrade_declined, whatever its
    // status, so the status and body are checked in res.
    EXPECT_EQ(client->upgrade("localhost", kTarget, res, {{"Authorization", kAuthorization}}),
              websocket::error::upgrade_declined);
    EXPECT_EQ(res.result_int(), static_cast<unsigned>(cases[i].status));
    EXPECT_EQ(res.body(), cases[i].body);
    auto session = cloud.realtimeSession(i);
    EXPECT_EQ(session.refusedStatus, cases[i].status);
    EXPECT_TRUE(session.ended);
    EXPECT_EQ(session.handshake.authorization, kAuthorization);
  }
  cloud.acceptRealtime();
  auto client = tlsClient(ca, cloud.port(), "localhost");
  EXPECT_FALSE(client->upgrade("localhost"));
  // Refused upgrades are recorded as sessions too. The four refusals took indexes 0 to 3, so the
  // accepted one is at 4.
  EXPECT_EQ(cloud.realtimeSession(std::size(cases)).refusedStatus, 0);
}

TEST(FakeCloud, UntrustedOrMismatchedCertificatesFailVerification) {
  TestCa ca;
  TestCa otherCa;
  struct Case {
    std::string what;
    TestCert cert;
    std::string name;      // verified by the client, and failing
    std::string goodName;  // the same certificate passes under this name ("": under none)
  };
  const Case cases[] = {
      {"self-signed", TestCa::selfSigned({"localhost"}, {"127.0.0.1"}), "localhost", ""},
      {"another CA", otherCa.issue({"localhost"}, {"127.0.0.1"}), "localhost", ""},
      {"other name", ca.issue({"other.test"}), "localhost", "other.test"},
      {"other IP", ca.issue({}, {"127.0.0.2"}), "127.0.0.1", "127.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh server per case, because the certificate is fixed at construction.
    FakeCloud cloud(c.cert);
    Client client(ca.certPem());
    ok(client.connect(cloud.port()), "connect");
    auto ec = client.startTls(c.name);
    EXPECT_TRUE(isSslVerifyFailure(ec)) << ec.message();
    EXPECT_NE(client.verifyResult(), X509_V_OK);
    // Shows that the name alone caused the failure: the same certificate passes for a second
    // client that verifies the name it was issued for. The first two rows have no such name, as
    // their signer is not trusted.
    if (!c.goodName.empty()) {
      Client good(ca.certPem());
      ok(good.connect(cloud.port()), "connect");
      EXPECT_FALSE(good.startTls(c.goodName));
    }
  }
}

TEST(FakeCloud, SilentListenerAcceptsTcpButNeverAnswersTls) {
  TestCa ca;
  FakeCloud cloud(cloudCert(ca));
  EXPECT_EQ(cloud.silentHost(), "127.0.0.1:" + std::to_string(cloud.silentPort()));
  EXPECT_NE(cloud.silentPort(), cloud.port());
  Client client(ca.certPem());
  ASSERT_FALSE(client.connect(cloud.silentPort()));
  // The TCP connect succeeded, so the timeout comes from the handshake; this is how a server that
  // hangs looks to a client. The short limit is waited out in full.
  EXPECT_EQ(client.startTls("localhost", 300ms), asio::error::timed_out);
  EXPECT_EQ(cloud.silentConnections(), 1u);
}

// ---------------------------------------------------------------------------
// FakeCloud: the POST endpoints.

TEST(FakeCloud, RecordsRequestsAndAnswersPerPath) {
  TestCa ca;
  FakeCloud cloud(cloudCert(ca));
  HttpReply generation(200, R"({"output":{"text":"hi"}})");
  generation.headers = {{"X-Request-Id", "r1"}};
  cloud.setReply(kGenerationPath, generation);
  cloud.setReply(kChatPath, HttpReply{429, R"({"error":"slow down"})"});

  struct Case {
    std::string target;
    std::string body;
    unsigned status;
    std::string replyBody;
  };
  // The second row shows that a reply is chosen by path without the query, although the recorded
  // target keeps the query. A path with no reply set gets 404.
  const Case cases[] = {
      {std::string(kGenerationPath), R"({"input":"x"})", 200, generation.body},
      {std::string(kChatPath) + "?stream=false", R"({"messages":[]})", 429,
       R"({"error":"slow down"})"},
      {"/api/v1/other", "{}", 404, "404 page not found\n"},
  };
  // One kept-alive connection carries every request.
  auto client = tlsClient(ca, cloud.port(), kCloudName);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    StringResponse res;
    ASSERT_FALSE(client->request(
        post(c.target, c.body, {{"Authorization", kAuthorization}, {"X-DashScope-SSE", "disable"}}),
        res));
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.replyBody);
  }
  StringResponse first;
  ASSERT_FALSE(client->request(post(std::string(kGenerationPath), "again"), first));
  // The reply set one header of its own, so the content type was supplied by the server.
  EXPECT_EQ(first[bhttp::field::content_type], "application/json");
  EXPECT_EQ(first["X-Request-Id"], "r1");

  auto records = cloud.requests();
  ASSERT_EQ(records.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(records[i].method, "POST");
    EXPECT_EQ(records[i].target, cases[i].target);
    EXPECT_EQ(records[i].body, cases[i].body);
    EXPECT_EQ(records[i].header("authorization"), kAuthorization);
    EXPECT_EQ(records[i].header("X-DashScope-SSE"), "disable");
    EXPECT_EQ(records[i].header("Content-Length"), std::to_string(cases[i].body.size()));
  }
  // The extra request after the loop is the fourth, at index 3. It was sent without headers, so
  // nothing may have carried over from earlier requests on the connection.
  EXPECT_FALSE(records[3].hasHeader("Authorization"));
}

TEST(FakeCloud, RepliesCanBeDelayedWithheldOrDropped) {
  TestCa ca;
  FakeCloud cloud(cloudCert(ca));
  struct Case {
    std::string what;
    HttpReply reply;
    std::chrono::milliseconds limit;
    bool answered;
    bool timesOut;
  };
  HttpReply delayed{200, "late"};
  delayed.delay = 400ms;
  HttpReply never;
  never.neverReply = true;
  HttpReply dropped;
  dropped.dropConnection = true;
  // "never" gets a short limit because the test has to wait it out, while "drop" keeps the long
  // one: it must fail with an error other than a timeout, which shows that the connection really
  // was cut.
  const Case cases[] = {{"delay", delayed, kOpLimit, true, false},
                        {"never", never, 400ms, false, true},
                        {"drop", dropped, kOpLimit, false, false}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    cloud.setReply(kGenerationPath, c.reply);
    // A new client per case, since a timeout or a drop leaves the old connection unusable.
    auto client = tlsClient(ca, cloud.port(), "localhost");
    StringResponse res;
    auto start = std::chrono::steady_clock::now();
    auto ec = client->request(post(std::string(kGenerationPath), "{}"), res, c.limit);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(!ec, c.answered) << ec.message();
    EXPECT_EQ(ec == asio::error::timed_out, c.timesOut) << ec.message();
    if (c.answered) {
      // start was taken before the request was written, so the measured time includes the whole
      // 400 ms delay.
      EXPECT_GE(took, c.reply.delay);
      EXPECT_EQ(res.body(), "late");
    }
    EXPECT_EQ(cloud.requests().size(), i + 1);  // recorded before the reply
  }
}

// ---------------------------------------------------------------------------
// FakeCloud: shutting down.

TEST(FakeCloud, StopsPromptlyWithBlockedScriptsAndOpenConnections) {
  TestCa ca;
  auto cloud = std::make_unique<FakeCloud>(cloudCert(ca));
  std::promise<Received> scriptSaw;
  cloud->setRealtimeScript(
      [&scriptSaw](RealtimePeer& peer) { scriptSaw.set_value(peer.receive(60s)); });
  HttpReply never;
  never.neverReply = true;
  cloud->setReply(kChatPath, never);

  auto ws = wsClient(ca, *cloud);
  auto withheld = tlsClient(ca, cloud->port(), "localhost");
  auto req = post(std::string(kChatPath), "{}");
  req.prepare_payload();
  // Writes the request without reading a reply. Client::request would go on to wait for an answer
  // that is being withheld.
  ASSERT_FALSE(withheld->run([&](auto h) { bhttp::async_write(withheld->tls(), req, h); }));
  ASSERT_TRUE(cloud->waitForRequests(1));
  Client silent(ca.certPem());
  ASSERT_FALSE(silent.connect(cloud->silentPort()));
  // A completed TCP connect does not mean that the listener has already counted it, so the count
  // is polled.
  ASSERT_TRUE(eventually([&] { return cloud->silentConnections() == 1; }));

  auto start = std::chrono::steady_clock::now();
  // At this point a script sits in a 60 s receive, a reply is withheld and a silent connection is
  // open. Destruction has to end all three without waiting for the script's own limit.
  cloud.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto saw = scriptSaw.get_future();
  // A wait of zero: the destructor may not return before the script has finished, so its result
  // must already be there. It has to be a close, not a timeout.
  ASSERT_EQ(saw.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(saw.get().isClosed());
  WsMessage got;
  auto ec = ws->receive(got, 2s);
  EXPECT_TRUE(ec && ec != asio::error::timed_out) << ec.message();
}

// ---------------------------------------------------------------------------
// ConnectProxy

TEST(ConnectProxy, TunnelsToTheCloudUnderTheRequestedName) {
  TestCa ca;
  FakeCloud cloud(cloudCert(ca));
  cloud.setRealtimeScript([](RealtimePeer& peer) {
    auto m = peer.receive();
    peer.sendText("via proxy: " + m.message.data);
    // Keeps the session open until the client closes, so the tunnel count of 1 below is stable.
    peer.silent();
  });
  ConnectProxy proxy(cloud.port());
  EXPECT_EQ(proxy.url(), "http://127.0.0.1:" + std::to_string(proxy.port()));

  // The proxy was given the cloud's port and connects there whatever authority is asked for, so
  // this name never has to resolve. It is recorded as the request's target.
  const std::string authority = std::string(kCloudName) + ":443";
  Client client(ca.certPem());
  ASSERT_FALSE(client.connect(proxy.port()));
  StringResponse res;
  ASSERT_FALSE(client.requestTunnel(authority, {}, res));
  ASSERT_EQ(res.result_int(), 200u);
  ASSERT_FALSE(client.startTls(kCloudName));
  ASSERT_FALSE(client.upgrade(kCloudName));
  ASSERT_FALSE(client.send("ping"));
  WsMessage got;
  ASSERT_FALSE(client.receive(got));
  EXPECT_EQ(got.data, "via proxy: ping");
  EXPECT_EQ(proxy.openTunnels(), 1u);

  auto records = proxy.requests();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].method, "CONNECT");
  EXPECT_EQ(records[0].target, authority);
  EXPECT_FALSE(records[0].hasProxyAuthorization);
  EXPECT_EQ(records[0].status, 200);
  EXPECT_EQ(cloud.realtimeSession(0).handshake.header("Host"), kCloudName);

  EXPECT_FALSE(client.close(1000, ""));
  // The client's close travels through the proxy, which may notice it a little after the client is
  // done.
  EXPECT_TRUE(eventually([&] { return proxy.openTunnels() == 0; }));
}

// A plain TCP peer that reads until the other side half-closes, then sends
// everything back and closes.
class EchoAfterEof {
 public:
  EchoAfterEof() {
    acceptor_.open(tcp::v4());
    // Port 0 lets the system pick a free port; port() reads back the one chosen.
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    // Started before the thread, because run() returns at once when there is no work. One
    // connection is accepted; once it is served, run() ends by itself.
    acceptor_.async_accept(socket_, [this](error_code ec) {
      if (!ec) readAll();
    });
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~EchoAfterEof() {
    // Needed when nobody connected or the peer never finished: run() would not return, and the
    // join would hang.
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void readAll() {
    // With no size or condition given, the read goes on until an error. End of stream is therefore
    // the expected outcome and triggers the reply; another error ends the exchange without one.
    asio::async_read(socket_, asio::dynamic_buffer(data_), [this](error_code ec, std::size_t) {
      if (ec != asio::error::eof) return;
      asio::async_write(socket_, asio::buffer(data_),
                        [this](error_code, std::size_t) { socket_.close(); });
    });
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  tcp::socket socket_{ioc_};
  std::string data_;
  std::thread thread_;
};

TEST(ConnectProxy, RelaysBytesSentWithTheRequestAndPassesOnHalfCloses) {
  EchoAfterEof echo;
  ConnectProxy proxy(echo.port());
  // TLS is never started in this test, so the trust settings play no part; the client merely
  // supplies sockets and time limits.
  Client client("");
  ASSERT_FALSE(client.connect(proxy.port()));
  const std::string head = "CONNECT echo.test:7 HTTP/1.1\r\nHost: echo.test:7\r\n\r\n";
  const std::string early = "early bytes|";
  // Sent in one write, so the proxy may read the early bytes together with the request header. It
  // has to forward them to the target instead of dropping them with the header.
  std::string first = head + early;
  ASSERT_FALSE(
      client.run([&](auto h) { asio::async_write(client.socket(), asio::buffer(first), h); }));
  std::string reply;
  auto read = [&] {
    return client.run([&](auto h) {
      asio::async_read_until(client.socket(), asio::dynamic_buffer(reply), "\r\n\r\n", h);
    });
  };
  ASSERT_FALSE(read());
  ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  // read_until may read past the blank line. Removing just the header keeps such bytes, and the
  // later read appends to them.
  reply.erase(0, reply.find("\r\n\r\n") + 4);

  const std::string late = "late bytes";
  ASSERT_FALSE(
      client.run([&](auto h) { asio::async_write(client.socket(), asio::buffer(late), h); }));
  // Closes the sending side alone. The echo peer answers after it has seen the end of the stream,
  // so the proxy must pass the half-close on and keep the other direction open; otherwise the read
  // below would time out.
  client.socket().shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(client.run(
                [&](auto h) { asio::async_read(client.socket(), asio::dynamic_buffer(reply), h); }),
            asio::error::eof);
  EXPECT_EQ(reply, early + late);
  EXPECT_EQ(proxy.requests().at(0).target, "echo.test:7");
}

TEST(ConnectProxy, RequiresTheConfiguredCredentials) {
  TestCa ca;
  FakeCloud cloud(cloudCert(ca));
  cloud.setReply(kChatPath, HttpReply{200, "{}"});
  ConnectProxy proxy(cloud.port());
  proxy.requireCredentials("zemlo", "s3cret");
  // Basic credentials are the base64 form of user, colon and password.
  const std::string good = "Basic " + platform::base64Encode("zemlo:s3cret");
  struct Case {
    std::string what;
    HeaderList headers;
    unsigned status;
  };
  // The "other scheme" row carries the right user and password, so its 407 shows that the scheme
  // is checked as well.
  const Case cases[] = {
      {"none", {}, 407},
      {"wrong password",
       {{"Proxy-Authorization", "Basic " + platform::base64Encode("zemlo:x")}},
       407},
      {"other scheme",
       {{"Proxy-Authorization", "Bearer " + platform::base64Encode("zemlo:s3cret")}},
       407},
      {"right", {{"Proxy-Authorization", good}}, 200},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    Client client(ca.certPem());
    ASSERT_FALSE(client.connect(proxy.port()));
    StringResponse res;
    // No error here means that the proxy answered, not that it agreed; the status tells which.
    ASSERT_FALSE(client.requestTunnel("dashscope.test:443", c.headers, res));
    EXPECT_EQ(res.result_int(), c.status);
    if (c.status == 407) {
      EXPECT_EQ(res[bhttp::field::proxy_authenticate], "Basic realm=\"zemlo-test\"");
    } else {
      ASSERT_FALSE(client.startTls(kCloudName));
      StringResponse reply;
      ASSERT_FALSE(client.request(post(std::string(kChatPath), "through"), reply));
      EXPECT_EQ(reply.result_int(), 200u);
      // The accepted case comes last, so a count of 1 also shows that the three refused ones never
      // reached the cloud.
      ASSERT_EQ(cloud.requests().size(), 1u);
      EXPECT_EQ(cloud.requests()[0].body, "through");
    }
    auto record = proxy.requests().at(i);
    EXPECT_EQ(record.status, static_cast<int>(c.status));
    EXPECT_EQ(record.hasProxyAuthorization, !c.headers.empty());
    EXPECT_EQ(record.proxyAuthorization, c.headers.empty() ? "" : c.headers[0].second);
  }
}

TEST(ConnectProxy, RefusesWhatItDoesNotTunnel) {
  TestCa ca;
  FakeCloud cloud(cloudCert(ca));
  ConnectProxy proxy(cloud.port());
  // Aimed at a free port where nothing should be listening, so the proxy accepts the client but
  // fails to reach its target, hence the 502 below.
  ConnectProxy toNowhere(freeLoopbackPort());

  Client plain(ca.certPem());
  ASSERT_FALSE(plain.connect(proxy.port()));
  StringResponse res;
  // A full URL in the request line is how a client asks a proxy to fetch a plain HTTP page. This
  // proxy handles CONNECT alone and answers 405.
  bhttp::request<bhttp::string_body> get{bhttp::verb::get, "http://dashscope.test/", 11};
  get.set(bhttp::field::host, kCloudName);
  EXPECT_FALSE(plain.run([&](auto h) { bhttp::async_write(plain.socket(), get, h); }));
  beast::flat_buffer buffer;
  EXPECT_FALSE(plain.run([&](auto h) { bhttp::async_read(plain.socket(), buffer, res, h); }));
  EXPECT_EQ(res.result_int(), 405u);

  Client unreachable(ca.certPem());
  ASSERT_FALSE(unreachable.connect(toNowhere.port()));
  ASSERT_FALSE(unreachable.requestTunnel("dashscope.test:443", {}, res));
  EXPECT_EQ(res.result_int(), 502u);

  proxy.refuseWith(403, "blocked by policy");
  Client refused(ca.certPem());
  ASSERT_FALSE(refused.connect(proxy.port()));
  ASSERT_FALSE(refused.requestTunnel("dashscope.test:443", {}, res));
  EXPECT_EQ(res.result_int(), 403u);
  EXPECT_EQ(res.body(), "blocked by policy");
  // The GET and the refused CONNECT; the unreachable case went through the other proxy. Refused
  // requests are thus recorded too.
  ASSERT_EQ(proxy.requests().size(), 2u);
  EXPECT_EQ(proxy.requests()[1].status, 403);
  EXPECT_TRUE(cloud.requests().empty());
}

TEST(ConnectProxy, UrlWithCredentialsEncodesThem) {
  ConnectProxy proxy(freeLoopbackPort());
  const std::string at = "@127.0.0.1:" + std::to_string(proxy.port());
  EXPECT_EQ(proxy.urlWithCredentials("zemlo", "s3cret"), "http://zemlo:s3cret" + at);
  // Left as they are, "@", ":" and "/" would be taken for separators of the URL. Encoded, "p:w/d
  // %" becomes "p%3Aw%2Fd%20%25", with the percent sign itself escaped as %25.
  EXPECT_EQ(proxy.urlWithCredentials("u@x", "p:w/d %"), "http://u%40x:p%3Aw%2Fd%20%25" + at);
}

}  // namespace
}  // namespace zemlo::test
