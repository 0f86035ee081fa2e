/*
 * Two steps prepare an outgoing TLS connection: a shared context holds the trust and protocol
 * rules, and each connection's handle is then told which peer to expect. The context turns
 * verification on, while the handle supplies the name or address that is compared with the
 * certificate. The second step has to come before the handshake, since SNI travels in the client's
 * first message.
 */
#include "net/tls_client.hpp"

#include <boost/asio/ip/address.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace quorvane::net {

namespace ssl = boost::asio::ssl;

std::expected<std::shared_ptr<ssl::context>, std::string> make_tls_client_context(std::string_view extra_roots_pem) {
  boost::system::error_code ec;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                       ec);
  // Each step runs only while ec is clear, because a later call that succeeds would reset it and
  // hide the earlier failure.
  if (!ec) {
    context->set_default_verify_paths(ec);
  }
  if (!ec && !extra_roots_pem.empty()) {
    context->add_certificate_authority(boost::asio::buffer(extra_roots_pem.data(), extra_roots_pem.size()), ec);
  }
  if (!ec) {
    context->set_verify_mode(ssl::verify_peer, ec);
  }
  if (ec) {
    return std::unexpected("tls setup failed: " + ec.message());
  }
  return context;
}

std::expected<void, std::string> set_tls_peer_name(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (!ec) {
    // An IP literal is checked against the certificate's IP entries; RFC 6066
    // forbids it as SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.to_string().c_str()) != 1) {
      return std::unexpected("tls setup failed: cannot check address " + host);
    }
    return {};
  }
  // The macro SSL_set_tlsext_host_name hides a C cast; this is its expansion.
  if (SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str())) != 1) {
    return std::unexpected("tls setup failed: cannot send server name " + host);
  }
  if (SSL_set1_host(ssl, host.c_str()) != 1) {
    return std::unexpected("tls setup failed: cannot check host name " + host);
  }
  return {};
}

}  // namespace quorvane::net
